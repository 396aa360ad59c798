#include "presence/pairing_code.hpp"

#include <nlohmann/json.hpp>

#include "presence/common/utf8.hpp"
#include "presence/controller.hpp"
#include "presence/link/device_token.hpp"
#include "presence/messages.hpp"
#include "presence/orvalo/call_service.hpp"
#include "presence/orvalo/http_client.hpp"
#include "presence/orvalo/service_responses.hpp"
#include "presence/orvalo/service_url.hpp"

namespace presence {

namespace {

constexpr std::pair<std::string_view, std::string_view> pairing_refusals[] = {
    {"invalid_code", messages::code_not_valid},
    {"expired_or_used_code", messages::code_used},
};

constexpr ServiceSentences pairing_sentences{
    .unreachable = messages::pairing_unreachable,
    .invalid = messages::pairing_invalid_response,
    .reasons = pairing_refusals,
    .refused = messages::pairing_refused,
};

} // namespace

std::optional<std::string> normalize_pairing_code(std::string_view typed) {
    std::string without_dashes;
    without_dashes.reserve(typed.size());
    for (char c : typed) {
        if (c != '-') {
            without_dashes += c;
        }
    }
    std::string code(utf8::trim_white_space(without_dashes));
    for (char& c : code) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    if (code.size() != 12) {
        return std::nullopt;
    }
    for (char c : code) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return std::nullopt;
        }
    }
    return code;
}

std::expected<PairingResult, std::string> PresenceController::pair(std::string_view typed) {
    end_no_link_note();
    const auto code = normalize_pairing_code(typed);
    if (!code) {
        return fail(messages::code_format);
    }

    HttpRequest request;
    request.method = "POST";
    request.url = service_url(base_url(), "pair");
    request.content_type = "application/json";
    request.body = nlohmann::json{{"code", *code}}.dump();
    auto answer = call_service(client(), request, decode_pair_response, pairing_sentences);
    if (!answer) {
        return std::unexpected(std::move(answer.error()));
    }
    if (!answer->device_token || !is_valid_device_token(*answer->device_token)) {
        return fail(messages::invalid_device_token);
    }
    if (!answer->guild_id ||
        answer->guild_id->find_first_not_of("0123456789") != std::string::npos) {
        return fail(messages::invalid_server);
    }
    if (!answer->expires_at) {
        return fail(messages::invalid_device_expiry);
    }
    auto restored = restore_device_token(*answer->device_token);
    if (!restored) {
        return std::unexpected(restored.error());
    }
    return PairingResult{std::move(*answer->guild_id), std::move(*answer->expires_at)};
}

// Undoing a pairing: this program forgets the device at once, then tells the service, which
// may take as long as the client's time limits.
PresenceStatus PresenceController::unlink() {
    const std::optional<std::string> token = current_device_token();
    clear_device_token();
    const std::uint64_t notes_ended = no_link_notes_ended();
    PresenceStatus next;
    next.state = PresenceState::NeedsDiscordToken;
    next.message = std::string(messages::connect_discord);
    next.enabled = true;
    next.paired = false;
    // Switched off, the status stays as the worker writes it while off: the switch shows off.
    if (!enabled()) {
        PresenceStatus off = next;
        off.state = PresenceState::Disabled;
        off.message = std::string(messages::presence_off);
        off.enabled = false;
        update_status(std::move(off));
    } else {
        update_status(next);
    }
    notify_worker();
    if (!token) {
        return status();
    }
    HttpRequest request;
    request.method = "DELETE";
    request.url = service_url(base_url(), "device");
    request.bearer_token = *token;
    request.read_body = BodyPolicy::Never;
    const HttpResult answer = client().send(request);
    // Whatever it answers, the service has heard of the unlink; only a request that got no
    // answer at all leaves the link alive there.
    const bool told = answer || answer.error().kind != HttpFailure::NoResponse;
    if (told) {
        return status();
    }
    next.message = std::string(messages::unlinked_here_only);
    // A link begun meanwhile is newer than this unlink; its status stays. Switched off, the note
    // waits for the link screen.
    if (!leave_no_link_note(notes_ended, next) || !enabled()) {
        return status();
    }
    return next;
}

} // namespace presence
