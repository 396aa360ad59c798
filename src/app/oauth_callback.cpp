/*
 * Runs sign-in completions for each desktop delivery of callback URLs and turns their outcomes
 * into page events. handle parses the delivery against the client ID and drops it whole when it is
 * unreadable. It then reports the callback count through the on-accepted function and spawns one
 * blocking task per callback. Each task calls the controller's completion and emits the outcome as
 * a JSON result event.
 */
#include "app/oauth_callback.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "app/callback_url.hpp"

namespace orvalo {

std::string
oauth_result_payload(const std::expected<presence::OAuthLinkResult, std::string>& result) {
    nlohmann::json payload; // sorts its keys
    if (result) {
        payload["deviceToken"] = result->device_token;
        payload["expiresAt"] = result->expires_at;
        payload["ok"] = true;
    } else {
        payload["error"] = result.error();
        payload["ok"] = false;
    }
    return payload.dump();
}

std::string callback_accepted_payload(std::size_t completions) {
    // For example, three callbacks give {"completions":3}.
    return nlohmann::json{{"completions", completions}}.dump();
}

OAuthCallbackHandler::OAuthCallbackHandler(std::shared_ptr<EventEmitter> events,
                                           std::shared_ptr<presence::PresenceController> controller,
                                           std::shared_ptr<TaskRunner> tasks,
                                           std::string discord_client_id,
                                           std::function<void(std::size_t)> on_accepted)
    : events_(std::move(events)), controller_(std::move(controller)), tasks_(std::move(tasks)),
      client_id_(std::move(discord_client_id)), on_accepted_(std::move(on_accepted)) {}

void OAuthCallbackHandler::handle(std::string_view payload) const {
    auto callbacks = parse_callback_delivery(payload, client_id_);
    if (!callbacks) {
        return;
    }
    // A valid array with no matching callbacks announces nothing and starts no task.
    if (!callbacks->empty() && on_accepted_) {
        on_accepted_(callbacks->size());
    }
    for (CallbackParams& params : *callbacks) {
        // Each task holds its own copies of the emitter and controller pointers, so it does not
        // depend on the handler staying alive; if spawn refuses, that callback is dropped unrun.
        tasks_->spawn([events = events_, controller = controller_, params = std::move(params)]() {
            std::string event_payload;
            try {
                event_payload = oauth_result_payload(
                    controller->complete_discord_oauth(params.code, params.state));
            } catch (...) {
                return; // a completion that yields no outcome reports nothing
            }
            events->emit(oauth_result_event, std::move(event_payload)); // failure is ignored
        });
    }
}

} // namespace orvalo
