#include "engine/engine_object.hpp"

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bus/events.hpp"
#include "bus/names.hpp"
#include "engine/guarded_skeleton.hpp"
#include "engine/sentences.hpp"
#include "presence/status.hpp"
#include "support/strict_json.hpp"

namespace orvalo::engine {
namespace {

using nlohmann::json;

// Answers one method call exactly once, from any thread: with the record's text as the method's
// one result, or with the sentence as the interface's error. The call's handler hands over its
// reference to the invocation, and answering gives it back: a reference of its own would keep
// every call and its message alive for the engine's whole life.
class InvocationSink final : public ReplySink {
public:
    InvocationSink(GDBusMethodInvocation* invocation, bool hides_token)
        : invocation_(invocation), hides_token_(hides_token) {}
    InvocationSink(const InvocationSink&) = delete;
    InvocationSink& operator=(const InvocationSink&) = delete;
    ~InvocationSink() override {
        if (invocation_) {
            reject(std::string(sentences::no_result));
        }
    }

    void resolve(std::string json_text) override {
        if (GDBusMethodInvocation* invocation = std::exchange(invocation_, nullptr)) {
            if (hides_token_) {
                json_text = without_device_token(std::move(json_text));
            }
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(s)", json_text.c_str()));
        }
    }
    void reject(std::string sentence) override {
        if (GDBusMethodInvocation* invocation = std::exchange(invocation_, nullptr)) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, std::string(bus::failed_error).c_str(), sentence.c_str());
        }
    }

private:
    GDBusMethodInvocation* invocation_; // the reference handed over with the answer
    bool hides_token_;
};

// The sink that completes `invocation`; hides_token: the record may hold the device token.
std::shared_ptr<ReplySink> answer(GDBusMethodInvocation* invocation, bool hides_token = false) {
    return std::make_shared<InvocationSink>(invocation, hides_token);
}

// The sign-in's events, as the interface's signals.
class SignalEvents final : public EventEmitter {
public:
    explicit SignalEvents(OrvaloBusEngine* skeleton)
        : skeleton_(ORVALO_BUS_ENGINE(g_object_ref(skeleton))) {}
    bool emit(std::string_view event, std::string payload_json) override {
        if (event == bus::oauth_result_event) {
            orvalo_bus_engine_emit_sign_in_result(
                skeleton_.get(), without_device_token(std::move(payload_json)).c_str());
            return true;
        }
        if (event == bus::callback_accepted_event) {
            orvalo_bus_engine_emit_callback_accepted(skeleton_.get(), payload_json.c_str());
            return true;
        }
        return false;
    }

private:
    GObjectPtr<OrvaloBusEngine> skeleton_;
};

} // namespace

std::string without_device_token(std::string json_text) {
    auto parsed = strict_json::parse(json_text);
    if (!parsed || !parsed->is_object()) {
        return json_text;
    }
    nlohmann::json& record = *parsed;
    if (!record.is_object()) {
        return json_text;
    }
    const auto token = record.find("deviceToken");
    if (token == record.end() || (token->is_string() && token->get<std::string>().empty())) {
        return json_text;
    }
    *token = std::string(bus::device_token_marker);
    return record.dump();
}

namespace {

// The interface's method handlers: each hands its typed arguments to the command, which
// completes the call with the record or the sentence.
gboolean on_presence_status(OrvaloBusEngine*, GDBusMethodInvocation* invocation, gpointer self) {
    if (const EngineCommands* commands = static_cast<EngineObject*>(self)->serving(invocation)) {
        commands->presence_status(answer(invocation));
    }
    return TRUE;
}

gboolean on_set_presence_enabled(OrvaloBusEngine*, GDBusMethodInvocation* invocation,
                                 gboolean enabled, gpointer self) {
    if (const EngineCommands* commands = static_cast<EngineObject*>(self)->serving(invocation)) {
        commands->set_presence_enabled(enabled != FALSE, answer(invocation));
    }
    return TRUE;
}

gboolean on_restore_presence_device(OrvaloBusEngine*, GDBusMethodInvocation* invocation,
                                    const gchar* device_token, gpointer self) {
    if (const EngineCommands* commands = static_cast<EngineObject*>(self)->serving(invocation)) {
        commands->restore_presence_device(device_token, answer(invocation));
    }
    return TRUE;
}

gboolean on_unlink_presence(OrvaloBusEngine*, GDBusMethodInvocation* invocation, gpointer self) {
    if (const EngineCommands* commands = static_cast<EngineObject*>(self)->serving(invocation)) {
        commands->unlink_presence(answer(invocation));
    }
    return TRUE;
}

gboolean on_start_discord_oauth(OrvaloBusEngine*, GDBusMethodInvocation* invocation,
                                gpointer self) {
    if (const EngineCommands* commands = static_cast<EngineObject*>(self)->serving(invocation)) {
        commands->start_discord_oauth(answer(invocation));
    }
    return TRUE;
}

gboolean on_pair_presence(OrvaloBusEngine*, GDBusMethodInvocation* invocation, const gchar* code,
                          gpointer self) {
    if (const EngineCommands* commands = static_cast<EngineObject*>(self)->serving(invocation)) {
        commands->pair_presence(code, answer(invocation, /*hides_token=*/true));
    }
    return TRUE;
}

gboolean on_get_audio_ticket(OrvaloBusEngine*, GDBusMethodInvocation* invocation, gpointer self) {
    if (const EngineCommands* commands = static_cast<EngineObject*>(self)->serving(invocation)) {
        commands->get_audio_ticket(answer(invocation));
    }
    return TRUE;
}

gboolean on_presence_link_place(OrvaloBusEngine*, GDBusMethodInvocation* invocation,
                                gpointer self) {
    if (const EngineCommands* commands = static_cast<EngineObject*>(self)->serving(invocation)) {
        commands->presence_link_place(answer(invocation));
    }
    return TRUE;
}

gboolean on_presence_card(OrvaloBusEngine*, GDBusMethodInvocation* invocation, gpointer self) {
    if (const EngineCommands* commands = static_cast<EngineObject*>(self)->serving(invocation)) {
        commands->presence_card(answer(invocation));
    }
    return TRUE;
}

gboolean on_deliver_callbacks(OrvaloBusEngine*, GDBusMethodInvocation* invocation,
                              const gchar* urls, gpointer self) {
    static_cast<EngineObject*>(self)->deliver_callbacks(invocation, urls);
    return TRUE;
}

gboolean on_quit_call(OrvaloBusEngine*, GDBusMethodInvocation* invocation, gpointer self) {
    static_cast<EngineObject*>(self)->quit(invocation);
    return TRUE;
}

gboolean on_get_settings(OrvaloBusEngine*, GDBusMethodInvocation* invocation, gpointer self) {
    static_cast<EngineObject*>(self)->get_settings(invocation);
    return TRUE;
}

gboolean on_set_setting(OrvaloBusEngine*, GDBusMethodInvocation* invocation, const gchar* key,
                        const gchar* value, gpointer self) {
    static_cast<EngineObject*>(self)->set_setting(invocation, key, value);
    return TRUE;
}

// A writable property's value as the settings' record writes it. The types come from the
// interface: the switches are booleans, the card's choices the settings file's words, the hide
// list an array of texts and the private session's end a signed integer.
json setting_value(GVariant* value) {
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
        return g_variant_get_boolean(value) != FALSE;
    }
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT64)) {
        return static_cast<std::int64_t>(g_variant_get_int64(value));
    }
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY)) {
        json texts = json::array();
        GVariantIter iter;
        g_variant_iter_init(&iter, value);
        const gchar* text = nullptr;
        while (g_variant_iter_next(&iter, "&s", &text)) {
            texts.push_back(std::string(text));
        }
        return texts;
    }
    return std::string(g_variant_get_string(value, nullptr));
}

// How far a track's reported place may stray from where the clock says it has played to before
// the change is worth announcing: well under the page's one-second clock.
constexpr std::uint64_t played_on_tolerance_ms = 750;

// Whether `next` tells a client nothing that `shown` does not: the same status, its playing track
// only sampled again where the clock says it would have got to. The page works the place out
// from the sample it has, so the announcement (a message to the bus every poll) is left out.
bool only_played_on(const presence::PresenceStatus& shown, const presence::PresenceStatus& next) {
    if (!shown.now_playing || !next.now_playing || shown.now_playing->playback_state != "playing") {
        return false;
    }
    const presence::NowPlayingTrack& before = *shown.now_playing;
    const presence::NowPlayingTrack& after = *next.now_playing;
    if (after.sampled_at_ms < before.sampled_at_ms) {
        return false;
    }
    presence::PresenceStatus resampled = next;
    resampled.now_playing->position_ms = before.position_ms;
    resampled.now_playing->sampled_at_ms = before.sampled_at_ms;
    if (!(resampled == shown)) {
        return false;
    }
    const std::uint64_t expected =
        before.position_ms + (after.sampled_at_ms - before.sampled_at_ms);
    const std::uint64_t drift =
        after.position_ms > expected ? after.position_ms - expected : expected - after.position_ms;
    return drift <= played_on_tolerance_ms;
}

// The status as the interface's properties. Setting an unchanged value queues no change.
void set_properties(OrvaloBusEngine* skeleton, const presence::PresenceStatus& status) {
    const nlohmann::ordered_json record = presence::to_json(status);
    const std::string state(presence::state_name(status.state));
    const nlohmann::ordered_json& track = record["nowPlaying"];
    const std::string now_playing = track.is_null() ? std::string() : track.dump();
    orvalo_bus_engine_set_state(skeleton, state.c_str());
    orvalo_bus_engine_set_message(skeleton, status.message.c_str());
    orvalo_bus_engine_set_enabled(skeleton, status.enabled);
    orvalo_bus_engine_set_paired(skeleton, status.paired);
    orvalo_bus_engine_set_now_playing(skeleton, now_playing.c_str());
    orvalo_bus_engine_set_status(
        skeleton, record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

} // namespace

EngineObject::EngineObject()
    : skeleton_(guarded_engine_skeleton_new(
          [this](const char* name, GVariant* value) -> std::expected<bool, std::string> {
              for (const auto& [property, key] : bus::setting_properties) {
                  if (property == name) {
                      if (auto changed = change_setting(key, setting_value(value)); !changed) {
                          return std::unexpected(changed.error());
                      }
                      return true;
                  }
              }
              return false;
          })),
      context_(g_main_context_default()) {
    OrvaloBusEngine* skeleton = skeleton_.get();
    g_signal_connect(skeleton, "handle-presence-status", G_CALLBACK(on_presence_status), this);
    g_signal_connect(skeleton, "handle-set-presence-enabled", G_CALLBACK(on_set_presence_enabled),
                     this);
    g_signal_connect(skeleton, "handle-restore-presence-device",
                     G_CALLBACK(on_restore_presence_device), this);
    g_signal_connect(skeleton, "handle-unlink-presence", G_CALLBACK(on_unlink_presence), this);
    g_signal_connect(skeleton, "handle-start-discord-oauth", G_CALLBACK(on_start_discord_oauth),
                     this);
    g_signal_connect(skeleton, "handle-pair-presence", G_CALLBACK(on_pair_presence), this);
    g_signal_connect(skeleton, "handle-get-audio-ticket", G_CALLBACK(on_get_audio_ticket), this);
    g_signal_connect(skeleton, "handle-presence-link-place", G_CALLBACK(on_presence_link_place),
                     this);
    g_signal_connect(skeleton, "handle-presence-card", G_CALLBACK(on_presence_card), this);
    g_signal_connect(skeleton, "handle-deliver-callbacks", G_CALLBACK(on_deliver_callbacks), this);
    g_signal_connect(skeleton, "handle-quit", G_CALLBACK(on_quit_call), this);
    g_signal_connect(skeleton, "handle-get-settings", G_CALLBACK(on_get_settings), this);
    g_signal_connect(skeleton, "handle-set-setting", G_CALLBACK(on_set_setting), this);
    set_properties(skeleton, presence::PresenceStatus{});
}

std::expected<void, std::string> EngineObject::export_on(GDBusConnection* connection) {
    GErrorPtr error;
    if (!g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(skeleton_.get()), connection,
                                          std::string(bus::engine_path).c_str(),
                                          GErrorOut(error))) {
        return std::unexpected(error_text(error, "the object could not be exported"));
    }
    return {};
}

void EngineObject::serve(std::shared_ptr<presence::PresenceController> controller,
                         std::shared_ptr<TaskRunner> tasks, std::shared_ptr<UrlOpener> opener,
                         std::string discord_client_id) {
    {
        std::lock_guard lock(shown_mutex_);
        controller_ = controller;
    }
    commands_ = std::make_unique<const EngineCommands>(controller, tasks, std::move(opener));
    auto events = std::make_shared<SignalEvents>(skeleton_.get());
    callbacks_ = std::make_shared<OAuthCallbackHandler>(
        events, controller, std::move(tasks), std::move(discord_client_id),
        [events](std::size_t completions) {
            events->emit(bus::callback_accepted_event, callback_accepted_payload(completions));
        });
    // The card's saved choices are in force from the first publish.
    if (settings_) {
        show_settings(settings_->read());
    }
    publish_status();
}

const EngineCommands* EngineObject::serving(GDBusMethodInvocation* invocation) const {
    if (!commands_) {
        g_dbus_method_invocation_return_dbus_error(invocation,
                                                   std::string(bus::failed_error).c_str(),
                                                   std::string(sentences::engine_starting).c_str());
    }
    return commands_.get();
}

void EngineObject::deliver_callbacks(GDBusMethodInvocation* invocation, std::string_view urls) {
    if (!callbacks_) {
        g_dbus_method_invocation_return_dbus_error(invocation,
                                                   std::string(bus::failed_error).c_str(),
                                                   std::string(sentences::engine_starting).c_str());
        return;
    }
    callbacks_->handle(urls);
    orvalo_bus_engine_complete_deliver_callbacks(skeleton_.get(), invocation);
}

void EngineObject::quit(GDBusMethodInvocation* invocation) {
    orvalo_bus_engine_complete_quit(skeleton_.get(), invocation);
    end();
}

void EngineObject::end() {
    orvalo_bus_engine_emit_quitting(skeleton_.get());
    if (on_quit) {
        on_quit();
    }
}

void EngineObject::keep_settings(std::unique_ptr<presence::PresenceSettingsKeeper> keeper) {
    settings_ = std::move(keeper);
    show_settings(settings_->read());
}

void EngineObject::settings_file_changed() {
    if (settings_) {
        show_settings(settings_->read());
    }
}

bool EngineObject::keep_running() const {
    return settings_ && settings_->read().settings.keep_running;
}

void EngineObject::get_settings(GDBusMethodInvocation* invocation) {
    InvocationSink sink(invocation, /*hides_token=*/false);
    if (!settings_) {
        sink.reject(std::string(sentences::engine_starting));
        return;
    }
    // Read afresh: the desktop's own tools may have changed the login entry meanwhile.
    const presence::SettingsRecord record = settings_->read();
    show_settings(record);
    sink.resolve(
        presence::to_json(record).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void EngineObject::set_setting(GDBusMethodInvocation* invocation, std::string_view key,
                               std::string_view value_json) {
    InvocationSink sink(invocation, /*hides_token=*/false);
    // Not JSON at all (or nested past the reader's limit) reads as no value, which every setting
    // refuses with what it takes.
    auto value = strict_json::parse(value_json);
    auto changed = change_setting(key, value ? *value : json());
    if (!changed) {
        sink.reject(changed.error());
        return;
    }
    sink.resolve(
        presence::to_json(*changed).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::expected<presence::SettingsRecord, std::string>
EngineObject::change_setting(std::string_view key, const nlohmann::json& value) {
    if (!settings_) {
        return std::unexpected(std::string(sentences::engine_starting));
    }
    auto changed = settings_->set(key, value);
    if (changed) {
        show_settings(*changed);
    }
    return changed;
}

void EngineObject::show_settings(const presence::SettingsRecord& record) {
    orvalo_bus_engine_set_start_at_login(skeleton_.get(), record.settings.start_at_login);
    orvalo_bus_engine_set_keep_running(skeleton_.get(), record.settings.keep_running);
    orvalo_bus_engine_set_tray_with_window(skeleton_.get(), record.settings.tray_with_window);
    orvalo_bus_engine_set_member_list_shows(
        skeleton_.get(),
        std::string(presence::member_list_shows_name(record.settings.member_list_shows)).c_str());
    orvalo_bus_engine_set_when_paused(
        skeleton_.get(),
        std::string(presence::when_paused_name(record.settings.when_paused)).c_str());
    {
        std::vector<const gchar*> texts;
        for (const std::string& text : record.settings.hidden_texts) {
            texts.push_back(text.c_str());
        }
        texts.push_back(nullptr);
        orvalo_bus_engine_set_hidden_texts(skeleton_.get(), texts.data());
    }
    orvalo_bus_engine_set_private_until(skeleton_.get(), record.settings.private_until);
    // The card's choices are in force as soon as they are kept: the worker republishes at once.
    if (controller_) {
        controller_->set_card_options({.member_list_shows = record.settings.member_list_shows,
                                       .when_paused = record.settings.when_paused,
                                       .hidden_texts = record.settings.hidden_texts,
                                       .private_until = record.settings.private_until});
    }
    g_dbus_interface_skeleton_flush(G_DBUS_INTERFACE_SKELETON(skeleton_.get()));
}

void EngineObject::status_changed() {
    // On the main loop's thread (a command changed it) the properties change at once, so their
    // change goes out before the command's answer. From other threads, one update is queued at a
    // time and reads the newest status when it runs.
    if (g_main_context_is_owner(context_)) {
        publish_status();
        return;
    }
    // A poll that only saw the track play on leaves the main loop asleep: its properties would
    // not change.
    if (!status_is_news()) {
        return;
    }
    if (!publish_pending_.exchange(true)) {
        g_main_context_invoke(
            context_,
            [](gpointer self) -> gboolean {
                auto* engine = static_cast<EngineObject*>(self);
                engine->publish_pending_.store(false);
                engine->publish_status();
                return G_SOURCE_REMOVE;
            },
            this);
    }
}

bool EngineObject::status_is_news() {
    std::lock_guard lock(shown_mutex_);
    return !controller_ || !shown_ || !only_played_on(*shown_, controller_->status());
}

void EngineObject::publish_status() {
    presence::PresenceStatus status;
    {
        // Read and recorded in one step, so that a thread that finds nothing new in a later
        // status compares it with what the properties will say.
        std::lock_guard lock(shown_mutex_);
        if (!controller_) {
            return;
        }
        status = controller_->status();
        if (shown_ && only_played_on(*shown_, status)) {
            return;
        }
        shown_ = status;
    }
    set_properties(skeleton_.get(), status);
    g_dbus_interface_skeleton_flush(G_DBUS_INTERFACE_SKELETON(skeleton_.get()));
}

} // namespace orvalo::engine
