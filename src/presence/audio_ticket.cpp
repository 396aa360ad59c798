#include "presence/controller.hpp"
#include "presence/messages.hpp"
#include "presence/orvalo/call_service.hpp"
#include "presence/orvalo/http_client.hpp"
#include "presence/orvalo/service_responses.hpp"
#include "presence/orvalo/service_url.hpp"

namespace presence {

namespace {

// Pairs each refusal reason the service may name with the sentence shown for it.
constexpr std::pair<std::string_view, std::string_view> ticket_refusals[] = {
    {"not_playing", messages::join_to_stream},
    // This refusal changes nothing here: the worker finds an expired link itself.
    {"unauthorized", messages::link_expired},
    {"relay_unavailable", messages::relay_unavailable},
};

// Passed to call_service, which words a failed call from it: no answer, an unreadable answer, a
// listed reason, or any other refusal.
constexpr ServiceSentences ticket_sentences{
    .unreachable = messages::relay_unreachable,
    .invalid = messages::relay_invalid_response,
    .reasons = ticket_refusals,
    .refused = messages::relay_refused,
};

} // namespace

std::expected<AudioTicket, std::string> PresenceController::fetch_audio_ticket() {
    auto token = current_device_token();
    // Without a device token no request is made.
    if (!token) {
        return fail(messages::connect_first);
    }

    HttpRequest request;
    request.method = "GET";
    request.url = service_url(base_url(), "audio-ticket");
    request.bearer_token = std::move(*token);
    auto answer = call_service(client(), request, decode_audio_ticket_response, ticket_sentences);
    if (!answer) {
        return std::unexpected(std::move(answer.error()));
    }
    if (!answer->socket_url || answer->socket_url->size() < 6 ||
        !answer->socket_url->starts_with("wss://")) {
        return fail(messages::invalid_relay_address);
    }
    // A ticket without an expiry is refused just as one without an address is.
    if (!answer->expires_at) {
        return fail(messages::invalid_relay_expiry);
    }
    return AudioTicket{std::move(*answer->socket_url), *answer->expires_at};
}

} // namespace presence
