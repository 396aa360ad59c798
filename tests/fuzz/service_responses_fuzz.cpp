// The service's pairing, audio-ticket and account-link answers and Discord's token answer,
// decoded from arbitrary text and compared with the reference reading of their rules.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "presence/discord/token_response.hpp"
#include "presence/orvalo/service_responses.hpp"
#include "reference_records.hpp"
#include "strict_json_check.hpp"

namespace {

namespace ref = fuzz::reference;
using ref::json;

// Every record of the service: an object with a boolean "ok".
std::optional<bool> reference_ok(const std::optional<json>& document) {
    // nullopt when there is no document, when it is not an object, or when "ok" is missing or not
    // a boolean; `"ok":false` still gives a value, so error answers are records too.
    if (!document || !document->is_object()) {
        return std::nullopt;
    }
    const auto ok = ref::required_bool(*document, "ok");
    if (ok.failed) {
        return std::nullopt;
    }
    return ok.value;
}

void check_pair(std::string_view text, const std::optional<json>& document) {
    const auto decoded = presence::decode_pair_response(text);
    const auto ok = reference_ok(document);
    // When the reference finds no record, the program's decoder must refuse the text as well.
    if (!ok) {
        FUZZ_CHECK(!decoded);
        return;
    }
    const auto error = ref::text(ref::optional_string(*document, "error"));
    // deviceToken and guildId are not passed through text(), so the full string is expected at any
    // length, while error and expiresAt are cut at 1,024 code points.
    const auto token = ref::optional_string(*document, "deviceToken");
    const auto guild = ref::optional_string(*document, "guildId");
    const auto expires = ref::text(ref::optional_string(*document, "expiresAt"));
    // Any optional member of the wrong type invalidates the record, and the decoder must answer
    // exactly when this holds.
    const bool valid = !error.failed && !token.failed && !guild.failed && !expires.failed;
    FUZZ_CHECK(decoded.has_value() == valid);
    if (decoded) {
        FUZZ_CHECK(decoded->ok == *ok);
        FUZZ_CHECK(decoded->error == error.value);
        FUZZ_CHECK(decoded->device_token == token.value);
        FUZZ_CHECK(decoded->guild_id == guild.value);
        FUZZ_CHECK(decoded->expires_at == expires.value);
    }
}

void check_audio_ticket(std::string_view text, const std::optional<json>& document) {
    const auto decoded = presence::decode_audio_ticket_response(text);
    const auto ok = reference_ok(document);
    if (!ok) {
        FUZZ_CHECK(!decoded);
        return;
    }
    const auto error = ref::text(ref::optional_string(*document, "error"));
    // Over 2,048 code points the decoder must give no socket URL while still returning the record.
    const auto socket = ref::url(ref::optional_string(*document, "socketUrl"));
    // Here expiresAt is an integer read through optional_i64, unlike the string expiresAt of the
    // pairing answer.
    const auto expires = ref::optional_i64(*document, "expiresAt");
    const bool valid = !error.failed && !socket.failed && !expires.failed;
    FUZZ_CHECK(decoded.has_value() == valid);
    if (decoded) {
        FUZZ_CHECK(decoded->ok == *ok);
        FUZZ_CHECK(decoded->error == error.value);
        FUZZ_CHECK(decoded->socket_url == socket.value);
        FUZZ_CHECK(decoded->expires_at == expires.value);
    }
}

void check_oauth_link(std::string_view text, const std::optional<json>& document) {
    const auto decoded = presence::decode_oauth_link_response(text);
    const auto ok = reference_ok(document);
    if (!ok) {
        FUZZ_CHECK(!decoded);
        return;
    }
    const auto error = ref::text(ref::optional_string(*document, "error"));
    const auto token = ref::optional_string(*document, "deviceToken");
    const auto expires = ref::text(ref::optional_string(*document, "expiresAt"));
    const bool valid = !error.failed && !token.failed && !expires.failed;
    FUZZ_CHECK(decoded.has_value() == valid);
    if (decoded) {
        FUZZ_CHECK(decoded->ok == *ok);
        FUZZ_CHECK(decoded->error == error.value);
        FUZZ_CHECK(decoded->device_token == token.value);
        FUZZ_CHECK(decoded->expires_at == expires.value);
    }
}

// Discord's answer has no required member at all.
void check_token(std::string_view text, const std::optional<json>& document) {
    const auto decoded = presence::oauth::decode_token_response(text);
    // No reference_ok here: an object with no members at all, `{}`, must decode with every field
    // empty.
    if (!document || !document->is_object()) {
        FUZZ_CHECK(!decoded);
        return;
    }
    // Tokens are compared whole, with no 1,024 cut.
    const auto access = ref::optional_string(*document, "access_token");
    const auto refresh = ref::optional_string(*document, "refresh_token");
    const auto expires = ref::optional_i64(*document, "expires_in");
    const auto error = ref::text(ref::optional_string(*document, "error"));
    const auto description = ref::text(ref::optional_string(*document, "error_description"));
    const bool valid = !access.failed && !refresh.failed && !expires.failed && !error.failed &&
                       !description.failed;
    FUZZ_CHECK(decoded.has_value() == valid);
    if (decoded) {
        FUZZ_CHECK(decoded->access_token == access.value);
        FUZZ_CHECK(decoded->refresh_token == refresh.value);
        FUZZ_CHECK(decoded->expires_in == expires.value);
        FUZZ_CHECK(decoded->error == error.value);
        FUZZ_CHECK(decoded->error_description == description.value);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Parsed and cross-checked once; the same document then feeds all four checks, while each
    // decoder also reads the raw text itself.
    const auto document = fuzz::checked_document(text);
    check_pair(text, document);
    check_audio_ticket(text, document);
    check_oauth_link(text, document);
    check_token(text, document);
    return 0;
}
