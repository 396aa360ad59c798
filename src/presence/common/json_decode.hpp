#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/strict_json.hpp"

// Strict reading of the JSON documents the service and Discord send. Every rule here turns a
// doubtful document into an error rather than a guess: a key given twice, a NUL byte, anything
// but white space after the value, a null where a value is required, a number of the wrong kind.
namespace presence::json_decode {

using Error = std::string;

// Deepest nesting of arrays and objects accepted in a document from outside.
inline constexpr int max_nesting_depth = orvalo::strict_json::max_nesting_depth;

// True for a parse event that opens an array or object beyond max_nesting_depth; for use in a
// parser callback, where `depth` is the number of arrays and objects already open.
bool opens_too_deep(int depth, nlohmann::json::parse_event_t event);

template <class T> using Result = std::expected<T, Error>;

// The one strict parse (support/strict_json.hpp): rejects NUL bytes, repeated keys in any object,
// nesting beyond max_nesting_depth and trailing text.
Result<nlohmann::json> parse_strict(std::string_view text);

// Field readers for an object. "Required" fails on a missing key or null; "optional" reads a
// missing key or null as absent; "present_or_default" accepts a missing key but not null. A value
// of the wrong JSON type always fails.
Result<std::string> required_string(const nlohmann::json& object, std::string_view key);
Result<std::optional<std::string>> optional_string(const nlohmann::json& object,
                                                   std::string_view key);
Result<std::string> string_or_default(const nlohmann::json& object, std::string_view key,
                                      std::string fallback);

// Longest texts kept from an answer from outside, in code points. A text is cut to its first
// max_text_code_points (a title, an artist, an album, a label, a reason); a URL longer than
// max_url_code_points reads as absent, since a cut address leads somewhere else. Whatever the
// sender wrote, what is kept, compared, published and shown is then small.
inline constexpr std::size_t max_text_code_points = 1024;
inline constexpr std::size_t max_url_code_points = 2048;

// The readers above with the text cut to max_text_code_points.
Result<std::string> required_text(const nlohmann::json& object, std::string_view key);
Result<std::optional<std::string>> optional_text(const nlohmann::json& object,
                                                 std::string_view key);
Result<std::string> text_or_default(const nlohmann::json& object, std::string_view key,
                                    std::string fallback);
// optional_string for a URL: one longer than max_url_code_points is absent.
Result<std::optional<std::string>> optional_url(const nlohmann::json& object, std::string_view key);

Result<bool> required_bool(const nlohmann::json& object, std::string_view key);

// Unsigned: a whole, non-negative number that fits in 64 bits (no fraction, no exponent).
Result<std::uint64_t> required_u64(const nlohmann::json& object, std::string_view key);
Result<std::uint64_t> u64_or_default(const nlohmann::json& object, std::string_view key,
                                     std::uint64_t fallback);

// Signed: a whole number that fits in a signed 64-bit integer.
Result<std::optional<std::int64_t>> optional_i64(const nlohmann::json& object,
                                                 std::string_view key);

Result<const nlohmann::json*> required_object(const nlohmann::json& value, std::string_view what);

// Moves a read value into its target, or keeps the error; for reading several fields in a row.
template <class T> bool assign(T& target, Result<T> read, Error& error) {
    if (!read) {
        error = std::move(read.error());
        return false;
    }
    target = std::move(*read);
    return true;
}

} // namespace presence::json_decode
