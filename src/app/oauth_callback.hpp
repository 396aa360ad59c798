#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/ports.hpp"
#include "presence/controller.hpp"

namespace orvalo {

inline constexpr std::string_view oauth_result_event = "discord-oauth-result";
// Sent, with an empty object, when a delivery starts at least one completion: the page keeps
// waiting for the result however long the completion's exchanges take.
inline constexpr std::string_view callback_accepted_event = "discord-callback-accepted";

// The event payload, keys in ascending order: {"deviceToken","expiresAt","ok":true} or
// {"error","ok":false}. "deviceToken" carries a marker of success, never the token.
std::string
oauth_result_payload(const std::expected<presence::OAuthLinkResult, std::string>& result);

// Receives the URLs the desktop opened with the sign-in scheme and starts one sign-in
// completion per callback on a blocking task. Returns at once; outcomes arrive as events. A
// delivery that brings a declined or unreadable callback and nothing to complete is answered at
// once with a failure event, so the page stops waiting; the pending sign-in stays.
class OAuthCallbackHandler {
public:
    OAuthCallbackHandler(std::shared_ptr<EventEmitter> events,
                         std::shared_ptr<presence::PresenceController> controller,
                         std::shared_ptr<TaskRunner> tasks, std::string discord_client_id,
                         std::function<void()> on_accepted = {});

    // payload: a JSON array of URL strings. on_accepted runs once, before any completion
    // starts, when the delivery holds at least one callback.
    void handle(std::string_view payload) const;

private:
    std::shared_ptr<EventEmitter> events_;
    std::shared_ptr<presence::PresenceController> controller_;
    std::shared_ptr<TaskRunner> tasks_;
    std::string client_id_;
    std::function<void()> on_accepted_;
};

} // namespace orvalo
