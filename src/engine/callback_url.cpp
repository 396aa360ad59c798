/*
 * Reads the URLs a sign-in delivery hands over and picks out the callbacks meant for this client.
 * The delivery's JSON array is parsed strictly, and each URL is checked against the size limits
 * and parse_absolute_url. URLs whose scheme is "discord-" plus the client ID are kept, and code
 * and state are read from each one's form-encoded query. One unparsable URL voids the whole
 * delivery; otherwise the callbacks with a code are returned, and a problem is reported only when
 * none has one.
 */
#include "engine/callback_url.hpp"

#include <nlohmann/json.hpp>

#include "presence/common/utf8.hpp"
#include "support/strict_json.hpp"

namespace orvalo {
namespace {

using presence::hex_value;

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Unreserved, reserved and '%': everything RFC 3986 lets appear in a URI.
bool is_uri_char(char c) {
    static constexpr std::string_view others = "-._~:/?#[]@!$&'()*+,;=%";
    return is_alpha(c) || is_digit(c) || others.find(c) != std::string_view::npos;
}

// '+' becomes a space, and '%' followed by two hex digits becomes that byte; a malformed escape
// such as "%zz" is kept as it is.
std::string decode_form_component(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

std::optional<AbsoluteUrl> parse_absolute_url(std::string_view text) {
    const std::size_t colon = text.find(':');
    // A scheme must be non-empty and start with a letter; a text without ':' is not absolute.
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) {
        return std::nullopt;
    }
    AbsoluteUrl url;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = text[i];
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
            return std::nullopt;
        }
        // The scheme is lowercased, so the comparison with the callback scheme ignores case.
        url.scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    std::size_t hashes = 0;
    // Every character after the colon must be one a URI allows, every '%' must start a two-digit
    // escape, and at most one '#' may appear.
    for (std::size_t i = colon + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (!is_uri_char(c)) {
            return std::nullopt;
        }
        if (c == '%' &&
            (i + 2 >= text.size() || hex_value(text[i + 1]) < 0 || hex_value(text[i + 2]) < 0)) {
            return std::nullopt;
        }
        if (c == '#' && ++hashes > 1) {
            return std::nullopt;
        }
    }
    const std::string_view rest = text.substr(colon + 1);
    const std::string_view before_fragment = rest.substr(0, rest.find('#'));
    // Brackets belong to an IP literal in the authority and nowhere else.
    const bool has_authority = before_fragment.starts_with("//");
    const std::size_t authority_end =
        has_authority ? before_fragment.find_first_of("/?", 2) : std::size_t{0};
    const std::string_view after_authority = authority_end == std::string_view::npos
                                                 ? std::string_view{}
                                                 : before_fragment.substr(authority_end);
    if (after_authority.find_first_of("[]") != std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t question = after_authority.find('?');
    if (question != std::string_view::npos) {
        url.query = std::string(after_authority.substr(question + 1));
    }
    return url;
}

std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    // The query is split on '&' and empty parts are skipped, so "a=1&&b" gives ("a","1") and
    // ("b",""). Both name and value are form-decoded.
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view part = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (part.empty()) {
            continue;
        }
        const std::size_t eq = part.find('=');
        if (eq == std::string_view::npos) {
            pairs.emplace_back(decode_form_component(part), std::string());
        } else {
            pairs.emplace_back(decode_form_component(part.substr(0, eq)),
                               decode_form_component(part.substr(eq + 1)));
        }
    }
    return pairs;
}

std::string callback_scheme(std::string_view discord_client_id) {
    return "discord-" + std::string(discord_client_id);
}

namespace {

// Whether the text starts with "<scheme>:", the scheme compared without case, whatever follows.
bool names_scheme(std::string_view text, std::string_view scheme) {
    // The text must be longer than the scheme and have ':' right after it. Only the text's letters
    // are folded, so the scheme is compared exactly as given.
    if (text.size() <= scheme.size() || text[scheme.size()] != ':') {
        return false;
    }
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        const char c = text[i];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != scheme[i]) {
            return false;
        }
    }
    return true;
}

// A URL with the callback scheme: a callback with its code, or the problem it shows.
struct CallbackReading {
    std::optional<CallbackParams> callback;
    CallbackProblem problem = CallbackProblem::Unreadable;
};

CallbackReading read_callback(const AbsoluteUrl& url) {
    std::optional<std::string> code;
    std::string state;
    bool declined = false;
    // Any "error" parameter marks a refusal, but a code anywhere in the query still wins.
    for (auto& [name, value] : parse_form_query(url.query.value_or(""))) {
        if (name == "code") {
            code = std::move(value); // the last occurrence counts
        } else if (name == "state") {
            state = std::move(value);
        } else if (name == "error") {
            declined = true;
        }
    }
    if (code) {
        return {CallbackParams{std::move(*code), std::move(state)}};
    }
    return {std::nullopt, declined ? CallbackProblem::Declined : CallbackProblem::Unreadable};
}

} // namespace

CallbackDelivery parse_callback_delivery(std::string_view payload,
                                         std::string_view discord_client_id) {
    const auto parsed = strict_json::parse(payload);
    if (!parsed || !parsed->is_array()) {
        return {};
    }
    const nlohmann::json& urls = *parsed;
    const std::string scheme = callback_scheme(discord_client_id);
    std::vector<AbsoluteUrl> ours;
    bool unreadable = false; // a URL of ours that could not be read
    bool whole_ignored = false;
    // URLs past max_callback_urls are never looked at; a non-string entry voids the whole
    // delivery.
    for (std::size_t i = 0; i < urls.size() && i < max_callback_urls; ++i) {
        if (!urls[i].is_string()) {
            return {};
        }
        const std::string& text = urls[i].get_ref<const std::string&>();
        // Checked on the raw text, so an oversized or unparsable URL can still be tied to this
        // sign-in.
        const bool named_ours = names_scheme(text, scheme);
        if (text.size() > max_callback_url_bytes) {
            unreadable = unreadable || named_ours;
            continue;
        }
        auto url = parse_absolute_url(text);
        // An unparsable URL voids the delivery, even when it has another scheme.
        if (!url) {
            whole_ignored = true;
            unreadable = unreadable || named_ours;
        } else if (url->scheme == scheme) {
            ours.push_back(std::move(*url));
        }
    }
    CallbackDelivery delivery;
    if (whole_ignored) {
        // Nothing of it is completed; a callback of ours in it was still meant for the sign-in.
        if (unreadable || !ours.empty()) {
            delivery.problem = CallbackProblem::Unreadable;
        }
        return delivery;
    }
    bool declined = false;
    for (const AbsoluteUrl& url : ours) {
        CallbackReading reading = read_callback(url);
        if (reading.callback) {
            delivery.callbacks.push_back(std::move(*reading.callback));
        } else {
            declined = declined || reading.problem == CallbackProblem::Declined;
            unreadable = unreadable || reading.problem == CallbackProblem::Unreadable;
        }
    }
    // A problem is reported only when no callback had a code, and Declined wins over Unreadable.
    // For example, one URL with error=access_denied and one with no code gives Declined.
    if (delivery.callbacks.empty() && (declined || unreadable)) {
        delivery.problem = declined ? CallbackProblem::Declined : CallbackProblem::Unreadable;
    }
    return delivery;
}

} // namespace orvalo
