/*
 * Holds the typed field readers for parsed JSON objects, each returning either a value or a short
 * English error that names the key. The text readers wrap the string readers and cut the result to
 * a code point limit. optional_url turns an over-long address into an absent one rather than an
 * error. Parsing itself is left to strict_json.
 */
#include "presence/common/json_decode.hpp"

#include "presence/common/utf8.hpp"
#include "support/strict_json.hpp"

#include <limits>
#include <utility>
#include <vector>

namespace presence::json_decode {

namespace {

using json = nlohmann::json;

// Returns a pointer, so callers can tell a missing key (null pointer) apart from a key whose value
// is JSON null.
const nlohmann::json* find(const nlohmann::json& object, std::string_view key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Gives errors such as: missing "title".
Error missing(std::string_view key) {
    return "missing \"" + std::string(key) + "\"";
}
// Gives errors such as: "lengthMs" is not a whole non-negative number.
Error wrong_type(std::string_view key, std::string_view expected) {
    return "\"" + std::string(key) + "\" is not " + std::string(expected);
}

} // namespace

// Only opening events are refused; values and closing events always pass. Opening when `depth`
// already equals the limit would make one level too many, so at most max_nesting_depth levels are
// ever open.
bool opens_too_deep(int depth, nlohmann::json::parse_event_t event) {
    return (event == nlohmann::json::parse_event_t::object_start ||
            event == nlohmann::json::parse_event_t::array_start) &&
           depth >= max_nesting_depth;
}

Result<nlohmann::json> parse_strict(std::string_view text) {
    return orvalo::strict_json::parse(text);
}

Result<std::string> required_string(const nlohmann::json& object, std::string_view key) {
    const auto* value = find(object, key);
    // A null value counts as missing, so {"title": null} gives the same error as {}.
    if (!value || value->is_null()) {
        return std::unexpected(missing(key));
    }
    if (!value->is_string()) {
        return std::unexpected(wrong_type(key, "a string"));
    }
    return value->get<std::string>();
}

Result<std::optional<std::string>> optional_string(const nlohmann::json& object,
                                                   std::string_view key) {
    const auto* value = find(object, key);
    if (!value || value->is_null()) {
        return std::optional<std::string>();
    }
    if (!value->is_string()) {
        return std::unexpected(wrong_type(key, "a string"));
    }
    return std::optional<std::string>(value->get<std::string>());
}

Result<std::string> string_or_default(const nlohmann::json& object, std::string_view key,
                                      std::string fallback) {
    const auto* value = find(object, key);
    // Only a missing key gives the fallback. A null is not a string, so {"playbackState": null}
    // fails with "is not a string".
    if (!value) {
        return fallback;
    }
    if (!value->is_string()) {
        return std::unexpected(wrong_type(key, "a string"));
    }
    return value->get<std::string>();
}

namespace {

// Cuts by code points, not bytes. With the limit 1024, a 1500-byte ASCII text keeps 1024 bytes,
// while 1500 bytes of three-byte characters (500 code points) stay whole.
std::string cut(std::string text, std::size_t limit) {
    // A code point takes at least one byte, so only a longer text can be over.
    if (text.size() > limit) {
        text.resize(utf8::first_code_points(text, limit).size());
    }
    return text;
}

// Each malformed byte counts as one, and decode_at always advances at least one byte, so the loop
// ends.
std::size_t code_points(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); at += utf8::decode_at(text, at).length) {
        ++count;
    }
    return count;
}

} // namespace

Result<std::string> required_text(const nlohmann::json& object, std::string_view key) {
    auto text = required_string(object, key);
    // Only a successful read is cut; an error passes through unchanged.
    if (text) {
        *text = cut(std::move(*text), max_text_code_points);
    }
    return text;
}

Result<std::optional<std::string>> optional_text(const nlohmann::json& object,
                                                 std::string_view key) {
    auto text = optional_string(object, key);
    // Cuts only when the read succeeded and a text is present.
    if (text && *text) {
        **text = cut(std::move(**text), max_text_code_points);
    }
    return text;
}

Result<std::string> text_or_default(const nlohmann::json& object, std::string_view key,
                                    std::string fallback) {
    auto text = string_or_default(object, key, std::move(fallback));
    if (text) {
        *text = cut(std::move(*text), max_text_code_points);
    }
    return text;
}

Result<std::optional<std::string>> optional_url(const nlohmann::json& object,
                                                std::string_view key) {
    auto url = optional_string(object, key);
    // A code point takes at least one byte, so only a longer text can be over.
    if (url && *url && (*url)->size() > max_url_code_points &&
        code_points(**url) > max_url_code_points) {
        // Empties the inner optional, so the result is a success that reads as absent. A wrong
        // type still fails.
        url->reset();
    }
    return url;
}

Result<bool> required_bool(const nlohmann::json& object, std::string_view key) {
    const auto* value = find(object, key);
    if (!value || value->is_null()) {
        return std::unexpected(missing(key));
    }
    if (!value->is_boolean()) {
        return std::unexpected(wrong_type(key, "a boolean"));
    }
    return value->get<bool>();
}

Result<std::uint64_t> required_u64(const nlohmann::json& object, std::string_view key) {
    const auto* value = find(object, key);
    if (!value || value->is_null()) {
        return std::unexpected(missing(key));
    }
    // nlohmann stores non-negative integer literals as unsigned, so -1, 1.5 and "5" all fail here.
    if (!value->is_number_unsigned()) {
        return std::unexpected(wrong_type(key, "a whole non-negative number"));
    }
    return value->get<std::uint64_t>();
}

Result<std::uint64_t> u64_or_default(const nlohmann::json& object, std::string_view key,
                                     std::uint64_t fallback) {
    // A missing key gives the fallback, but a null falls through to required_u64 and fails as
    // missing.
    if (!find(object, key)) {
        return fallback;
    }
    return required_u64(object, key);
}

Result<std::optional<std::int64_t>> optional_i64(const nlohmann::json& object,
                                                 std::string_view key) {
    const auto* value = find(object, key);
    if (!value || value->is_null()) {
        return std::optional<std::int64_t>();
    }
    // Positive integers arrive as unsigned and must be range-checked. For example,
    // 9223372036854775808 (2^63) exceeds the int64_t maximum and fails, while negative ones arrive
    // as signed and always fit.
    if (value->is_number_unsigned()) {
        const auto n = value->get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::unexpected(wrong_type(key, "a signed 64-bit number"));
        }
        return std::optional<std::int64_t>(static_cast<std::int64_t>(n));
    }
    if (value->is_number_integer()) {
        return std::optional<std::int64_t>(value->get<std::int64_t>());
    }
    // Fractions reach this point and fail, and so do strings and other types.
    return std::unexpected(wrong_type(key, "a whole number"));
}

// `what` names the value in the error; on success the same value's address is returned for further
// reading.
Result<const nlohmann::json*> required_object(const nlohmann::json& value, std::string_view what) {
    if (!value.is_object()) {
        return std::unexpected(std::string(what) + " is not a JSON object");
    }
    return &value;
}

} // namespace presence::json_decode
