#include "engine/oauth_callback.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "bus/events.hpp"
#include "engine/callback_url.hpp"
#include "engine/sentences.hpp"

namespace orvalo {

std::string
oauth_result_payload(const std::expected<presence::OAuthLinkResult, std::string>& result) {
    if (!result) {
        return bus::oauth_failure_payload(result.error());
    }
    nlohmann::json payload;                              // sorts its keys
    payload["deviceToken"] = presence::link_made_marker; // the page never sees the token
    payload["expiresAt"] = result->expires_at;
    payload["ok"] = true;
    return payload.dump();
}

std::string callback_accepted_payload(std::size_t completions) {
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
    CallbackDelivery delivery = parse_callback_delivery(payload, client_id_);
    if (delivery.problem) {
        // The page would otherwise wait minutes for a result that never comes. Nothing is
        // completed, so the pending sign-in stays for a genuine callback that may still follow.
        const std::string_view sentence = *delivery.problem == CallbackProblem::Declined
                                              ? sentences::sign_in_cancelled
                                              : sentences::callback_unreadable;
        events_->emit(bus::oauth_result_event,
                      oauth_result_payload(std::unexpected(std::string(sentence))));
        return;
    }
    if (!delivery.callbacks.empty() && on_accepted_) {
        on_accepted_(delivery.callbacks.size());
    }
    for (CallbackParams& params : delivery.callbacks) {
        const bool started = tasks_->spawn_reserved([events = events_, controller = controller_,
                                                     params = std::move(params)]() {
            std::string event_payload;
            try {
                event_payload = oauth_result_payload(
                    controller->complete_discord_oauth(params.code, params.state));
            } catch (...) {
                return; // a completion that yields no outcome reports nothing
            }
            events->emit(bus::oauth_result_event, std::move(event_payload)); // failure is ignored
        });
        if (!started) {
            // The blocking tasks are all taken: the page hears so rather than waiting in vain.
            // The pending sign-in was not touched.
            events_->emit(
                bus::oauth_result_event,
                oauth_result_payload(std::unexpected(std::string(sentences::sign_in_not_started))));
        }
    }
}

} // namespace orvalo
