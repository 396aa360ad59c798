/*
 * Decodes the body of Discord's token endpoint into a TokenResponse. Each of the five fields is
 * optional, but any one that fails to decode makes the whole answer an error.
 */
#include "presence/token_response.hpp"

#include "presence/json_decode.hpp"

namespace presence::oauth {

namespace jd = presence::json_decode;

std::expected<TokenResponse, std::string> decode_token_response(std::string_view body) {
    auto parsed = jd::parse_strict(body);
    if (!parsed)
        return std::unexpected(parsed.error());
    if (!parsed->is_object())
        return std::unexpected("the answer is not a JSON object");
    TokenResponse out;
    auto access = jd::optional_string(*parsed, "access_token");
    auto refresh = jd::optional_string(*parsed, "refresh_token");
    auto expires = jd::optional_i64(*parsed, "expires_in");
    auto error = jd::optional_string(*parsed, "error");
    auto description = jd::optional_string(*parsed, "error_description");
    // The first failure in the listed order wins: a bad expires_in is reported even when
    // error_description is also bad.
    for (const auto* failed :
         {access ? nullptr : &access.error(), refresh ? nullptr : &refresh.error(),
          expires ? nullptr : &expires.error(), error ? nullptr : &error.error(),
          description ? nullptr : &description.error()})
        if (failed)
            return std::unexpected(*failed);
    // Each dereference is valid because the loop has already returned on any failure.
    out.access_token = std::move(*access);
    out.refresh_token = std::move(*refresh);
    out.expires_in = *expires;
    out.error = std::move(*error);
    out.error_description = std::move(*description);
    return out;
}

} // namespace presence::oauth
