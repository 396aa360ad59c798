/*
 * Decodes the body of an OAuth token answer. The text must parse strictly as one JSON object, and
 * each of the five known members is read as optional, so an absent member leaves its field empty.
 */
#include "presence/discord/token_response.hpp"

#include "presence/common/json_decode.hpp"

namespace presence::oauth {

namespace jd = presence::json_decode;

std::expected<TokenResponse, std::string> decode_token_response(std::string_view body) {
    auto parsed = jd::parse_strict(body);
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    if (!parsed->is_object()) {
        return std::unexpected("the answer is not a JSON object");
    }
    TokenResponse out;
    std::string error;
    // Short-circuiting stops at the first member that assign refuses, and that member's message is
    // left in error for the caller.
    if (!jd::assign(out.access_token, jd::optional_string(*parsed, "access_token"), error) ||
        !jd::assign(out.refresh_token, jd::optional_string(*parsed, "refresh_token"), error) ||
        !jd::assign(out.expires_in, jd::optional_i64(*parsed, "expires_in"), error) ||
        !jd::assign(out.error, jd::optional_text(*parsed, "error"), error) ||
        !jd::assign(out.error_description, jd::optional_text(*parsed, "error_description"),
                    error)) {
        return std::unexpected(error);
    }
    return out;
}

} // namespace presence::oauth
