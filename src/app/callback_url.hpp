#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvalo {

// An absolute URL as far as the sign-in callback needs it.
struct AbsoluteUrl {
    std::string scheme;               // lower case
    std::optional<std::string> query; // raw, still percent-encoded; absent without '?'
};

// Strict syntax check of an absolute URL (RFC 3986 characters only, well-formed percent escapes,
// a scheme). Nullopt when the text is not one.
std::optional<AbsoluteUrl> parse_absolute_url(std::string_view text);

// application/x-www-form-urlencoded pairs: '+' is a space, escapes are decoded, in order.
std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query);

// What one sign-in callback carries.
struct CallbackParams {
    std::string code;
    std::string state; // empty when the URL has none
};

// The custom scheme of the sign-in redirect: "discord-" and the client ID.
std::string callback_scheme(std::string_view discord_client_id);

// Reads one delivery from the desktop: a JSON array of URL strings. Nullopt when the whole
// delivery must be ignored (not such an array, or any entry not an absolute URL); otherwise
// one entry per URL with the callback scheme and a "code", in delivery order.
std::optional<std::vector<CallbackParams>>
parse_callback_delivery(std::string_view payload, std::string_view discord_client_id);

} // namespace orvalo
