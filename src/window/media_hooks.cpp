/*
 * Wraps the window's shell hooks so the desktop media player starts with the page and follows its
 * state. MediaParts is shared by the two wrapped hooks and held only weakly by the player's switch
 * callback. The wrapped setup stores the event emitter, starts the player, then runs the inner
 * setup. The wrapped call answers only the page's media_player_state command and passes every
 * other message on to the inner call.
 */
#include "window/media_hooks.hpp"

#include <gio/gio.h>

#include <memory>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/event_emitter.hpp"
#include "support/reply.hpp"
#include "support/strict_json.hpp"
#include "window/media_player.hpp"

namespace orvalo {
namespace {

constexpr std::string_view state_command = "media_player_state";
constexpr std::string_view control_event = "media-control";

struct MediaParts {
    std::shared_ptr<EventEmitter> events;
    std::unique_ptr<MediaPlayer> player;
};

} // namespace

shell::ShellHooks with_media_player(shell::ShellHooks hooks, std::string app_id) {
    auto parts = std::make_shared<MediaParts>();
    // The player's callback holds only a weak pointer, because parts owns the player; a strong one
    // would keep parts alive through its own member.
    std::weak_ptr<MediaParts> weak = parts;
    parts->player = std::make_unique<MediaPlayer>(MediaPlayer::Options{
        .app_id = std::move(app_id),
        .switch_player =
            [weak](bool play) {
                // Until setup stores the emitter, events is null and a desktop Play is dropped.
                if (auto parts = weak.lock(); parts && parts->events) {
                    parts->events->emit(control_event, nlohmann::json{{"play", play}}.dump());
                }
            },
        .raise =
            [] {
                if (GApplication* app = g_application_get_default()) {
                    g_application_activate(app);
                }
            }});
    hooks.setup = [setup = std::move(hooks.setup),
                   parts](std::shared_ptr<EventEmitter> events,
                          std::shared_ptr<shell::PageStorage> storage) -> shell::UrlHandler {
        parts->events = events;
        parts->player->start();
        return setup ? setup(std::move(events), std::move(storage)) : shell::UrlHandler();
    };
    hooks.call = [call = std::move(hooks.call), parts](std::string_view message,
                                                       std::shared_ptr<ReplySink> reply) {
        // Only the page's own report is the window's to answer; the rest goes on unparsed.
        if (message.find(state_command) == std::string_view::npos) {
            call(message, std::move(reply));
            return;
        }
        // The substring test above spares most messages a parse; a message that only mentions the
        // name, e.g. inside an argument, is parsed here and then passed on.
        const auto parsed = strict_json::parse(message);
        if (!parsed || !parsed->is_object() ||
            parsed->value("command", nlohmann::json()) != state_command) {
            call(message, std::move(reply));
            return;
        }
        const nlohmann::json args = parsed->value("args", nlohmann::json());
        const nlohmann::json playing =
            args.is_object() ? args.value("playing", nlohmann::json()) : nlohmann::json();
        // A missing playing, or one that is not a boolean such as 1, refuses the report; track may
        // be anything, since show treats a non-object as no track.
        if (!playing.is_boolean()) {
            reply->reject("Invalid arguments for media_player_state: playing is true or false");
            return;
        }
        parts->player->show(playing.get<bool>(), args.value("track", nlohmann::json()));
        reply->resolve("null");
    };
    return hooks;
}

} // namespace orvalo
