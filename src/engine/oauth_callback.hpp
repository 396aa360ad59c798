#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/ports.hpp"
#include "presence/controller.hpp"

namespace orvalo {

// The accepted event's payload: {"completions":n}, the number of result events that follow.
std::string callback_accepted_payload(std::size_t completions);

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
                         std::function<void(std::size_t completions)> on_accepted = {});

    // payload: a JSON array of URL strings. on_accepted runs once, before any completion
    // starts, with the number of completions, when the delivery holds at least one callback.
    void handle(std::string_view payload) const;

private:
    std::shared_ptr<EventEmitter> events_;
    std::shared_ptr<presence::PresenceController> controller_;
    std::shared_ptr<TaskRunner> tasks_;
    std::string client_id_;
    std::function<void(std::size_t)> on_accepted_;
};

} // namespace orvalo
