#pragma once

#include <cstddef>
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
// a scheme). Nullopt when the text is not one. GLib's GUri is not strict enough for this: it
// takes spaces, bytes beyond ASCII and a second '#', and normalises escapes in the query.
std::optional<AbsoluteUrl> parse_absolute_url(std::string_view text);

// application/x-www-form-urlencoded pairs: '+' is a space, escapes are decoded, in order. Unlike
// g_uri_parse_params, a name without '=' is kept (with an empty value) rather than failing the
// whole query, and "%00" decodes to a NUL byte rather than failing it.
std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query);

// What one sign-in callback carries.
struct CallbackParams {
    std::string code;
    std::string state; // empty when the URL has none
};

// The custom scheme of the sign-in redirect: "discord-" and the client ID.
std::string callback_scheme(std::string_view discord_client_id);

// Longest callback URL looked at. Discord's callbacks are a few hundred bytes; anyone can hand the
// desktop a URL with the scheme, and a longer one is skipped unread.
inline constexpr std::size_t max_callback_url_bytes = 8 * 1024;

// Most URLs of one delivery looked at. A browser hands over one callback; the desktop may merge a
// few launches into one delivery. Anything beyond is skipped unread.
inline constexpr std::size_t max_callback_urls = 4;

// Why a delivery meant for the sign-in starts no completion, for the page that waits for it.
enum class CallbackProblem {
    Declined,   // Discord sent the user back with an "error" instead of a code
    Unreadable, // a URL with the callback scheme that carries neither, or cannot be read at all
};

struct CallbackDelivery {
    std::vector<CallbackParams> callbacks;  // in delivery order
    std::optional<CallbackProblem> problem; // only when no callback is started
};

// Reads one delivery from the desktop: a JSON array of URL strings. A delivery that is not such
// an array, or holds any entry that is not an absolute URL, starts nothing. Otherwise each URL with
// the callback scheme and a "code" is a callback; URLs longer than max_callback_url_bytes and
// entries past max_callback_urls are skipped. A delivery that starts nothing but held a URL with
// the callback scheme names the problem.
CallbackDelivery parse_callback_delivery(std::string_view payload,
                                         std::string_view discord_client_id);

} // namespace orvalo
