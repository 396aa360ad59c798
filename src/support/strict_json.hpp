#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The one reading of JSON that came from outside this process: the service's and Discord's
// answers, Discord's frames, bus arguments, the page's messages, the engine's answers to the
// window. Every rule turns a doubtful document into an error rather than a guess: a key given
// twice, a NUL byte, a byte-order mark, anything but white space after the value, and nesting
// deeper than max_nesting_depth. Every layer may use it (no GLib, no toolkit).
namespace orvalo::strict_json {

// Deepest nesting of arrays and objects accepted. Writing a document back, or destroying it,
// walks it level by level, so an unbounded depth would let the sender decide how deep this
// process recurses; the parser itself keeps its open containers on the heap.
inline constexpr int max_nesting_depth = 256;

// One JSON value, or a short description of why the text is not one.
std::expected<nlohmann::json, std::string> parse(std::string_view text);

} // namespace orvalo::strict_json
