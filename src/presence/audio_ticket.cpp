#include "presence/controller.hpp"
#include "presence/http_client.hpp"
#include "presence/service_responses.hpp"
#include "presence/service_url.hpp"

namespace presence {

std::expected<AudioTicket, std::string> PresenceController::fetch_audio_ticket() {
    auto token = current_device_token();
    if (!token)
        return std::unexpected(std::string("Connect your Discord account first."));

    HttpRequest request;
    request.method = "GET";
    request.url = service_url(base_url(), "audio-ticket");
    request.bearer_token = std::move(*token);
    auto sent = client().send(request);
    if (!sent) {
        if (sent.error().kind == HttpFailure::NoResponse)
            return std::unexpected(
                std::string("Orvalo could not reach the audio relay right now."));
        return std::unexpected(std::string("Orvalo returned an invalid audio relay response."));
    }
    auto answer = decode_audio_ticket_response(sent->body);
    if (!answer)
        return std::unexpected(std::string("Orvalo returned an invalid audio relay response."));

    if (sent->status >= 200 && sent->status <= 299 && answer->ok) {
        if (!answer->socket_url || answer->socket_url->size() < 6 ||
            !answer->socket_url->starts_with("wss://"))
            return std::unexpected(std::string("Orvalo returned an invalid relay address."));
        if (!answer->expires_at)
            return std::unexpected(std::string("Orvalo returned an invalid relay expiry."));
        return AudioTicket{std::move(*answer->socket_url), *answer->expires_at};
    }

    // An "unauthorized" refusal changes nothing here: the worker finds an expired link itself.
    const std::string reason = answer->error.value_or("");
    if (reason == "not_playing")
        return std::unexpected(std::string("Join a Orvalo session to stream audio."));
    if (reason == "unauthorized")
        return std::unexpected(std::string("This account link expired. Connect Discord again."));
    if (reason == "relay_unavailable")
        return std::unexpected(
            std::string("High-quality audio isn't available on this server yet."));
    return std::unexpected(std::string("Orvalo could not start the audio relay right now."));
}

} // namespace presence
