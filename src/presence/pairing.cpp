#include <cstdint>

#include <nlohmann/json.hpp>

#include "presence/controller.hpp"
#include "presence/device_token.hpp"
#include "presence/http_client.hpp"
#include "presence/service_responses.hpp"
#include "presence/service_url.hpp"

namespace presence {

namespace {

bool is_token_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The code point that starts at `at` and its length in bytes; {0, 0} for a malformed sequence,
// which is never white space and so stops the trimming.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 0;
    if (length == 0 || at + length > text.size())
        return {0, 0};
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return {0, 0};
        c = (c << 6) | (byte(at + i) & 0x3F);
    }
    return {c, length};
}

std::string_view trim_unicode_white_space(std::string_view text) {
    while (!text.empty()) {
        const auto [c, length] = decode_at(text, 0);
        if (length == 0 || !is_unicode_white_space(c))
            break;
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        // Step back to the start of the last code point.
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
               text.size() - start < 4)
            --start;
        const auto [c, length] = decode_at(text, start);
        if (length == 0 || start + length != text.size() || !is_unicode_white_space(c))
            break;
        text.remove_suffix(length);
    }
    return text;
}

constexpr std::string_view code_format_error = "Enter the 12-character code from /presence.";

} // namespace

bool is_valid_device_token(std::string_view token) {
    if (token.size() < 40 || token.size() > 128)
        return false;
    for (char c : token)
        if (!is_token_char(c))
            return false;
    return true;
}

std::optional<std::string> normalize_pairing_code(std::string_view typed) {
    std::string without_dashes;
    without_dashes.reserve(typed.size());
    for (char c : typed)
        if (c != '-')
            without_dashes += c;
    std::string code(trim_unicode_white_space(without_dashes));
    for (char& c : code)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    if (code.size() != 12)
        return std::nullopt;
    for (char c : code)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return std::nullopt;
    return code;
}

std::expected<PairingResult, std::string> PresenceController::pair(std::string_view typed) {
    const auto code = normalize_pairing_code(typed);
    if (!code)
        return std::unexpected(std::string(code_format_error));

    HttpRequest request;
    request.method = "POST";
    request.url = service_url(base_url(), "pair");
    request.content_type = "application/json";
    request.body = nlohmann::json{{"code", *code}}.dump();
    auto sent = client().send(request);
    if (!sent) {
        if (sent.error().kind == HttpFailure::NoResponse)
            return std::unexpected(
                std::string("Orvalo could not verify that code. Try again in a moment."));
        return std::unexpected(std::string("Orvalo returned an invalid pairing response."));
    }
    auto answer = decode_pair_response(sent->body);
    if (!answer)
        return std::unexpected(std::string("Orvalo returned an invalid pairing response."));

    if (sent->status >= 200 && sent->status <= 299 && answer->ok) {
        if (!answer->device_token || !is_valid_device_token(*answer->device_token))
            return std::unexpected(std::string("Orvalo returned an invalid device token."));
        if (!answer->guild_id ||
            answer->guild_id->find_first_not_of("0123456789") != std::string::npos)
            return std::unexpected(std::string("Orvalo returned an invalid server."));
        if (!answer->expires_at)
            return std::unexpected(std::string("Orvalo returned an invalid device expiry."));
        auto restored = restore_device_token(*answer->device_token);
        if (!restored)
            return std::unexpected(restored.error());
        return PairingResult{std::move(*answer->device_token), std::move(*answer->guild_id),
                             std::move(*answer->expires_at)};
    }

    const std::string reason = answer->error.value_or("");
    if (reason == "invalid_code")
        return std::unexpected(std::string("That pairing code is not valid."));
    if (reason == "expired_or_used_code")
        return std::unexpected(
            std::string("That code expired or was already used. Run /presence again."));
    return std::unexpected(std::string("Orvalo could not pair this device right now."));
}

PresenceStatus PresenceController::unlink() {
    if (auto token = current_device_token()) {
        HttpRequest request;
        request.method = "DELETE";
        request.url = service_url(base_url(), "device");
        request.bearer_token = std::move(*token);
        request.read_body = BodyPolicy::Never;
        // The local link goes whatever the service says, so its answer is not looked at.
        (void)client().send(request);
    }
    clear_device_token();
    PresenceStatus next;
    next.state = PresenceState::NeedsDiscordToken;
    next.message = std::string(messages::connect_discord);
    next.enabled = true;
    next.paired = false;
    update_status(std::move(next));
    notify_worker();
    return status();
}

} // namespace presence
