#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace presence::ipc {

// Writers of JSON text byte for byte as nlohmann::json's compact dump() writes the same values,
// so that a document written directly goes over the wire exactly as its DOM would.

// Appends `text` as a JSON string: quotes, the two-character escapes \b \t \n \f \r \" \\, other
// control characters as \u00xx, everything else (DEL and non-ASCII included) as it is. Returns
// false, with `out` left partly written, when `text` is not well-formed UTF-8: dump() throws for
// such a string, so the caller must take the DOM path to fail the same way.
bool append_json_string(std::string& out, std::string_view text);

// The length of the well-formed UTF-8 sequence that starts at text[at] (a byte of 0x80 or above),
// or 0 when there is none: overlong forms, surrogates, code points past U+10FFFF, stray
// continuation bytes and sequences cut off by the end of the text are all refused, as both
// nlohmann's parser and its dump() refuse them.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

// Appends the decimal digits of `value`.
void append_json_number(std::string& out, std::uint64_t value);

} // namespace presence::ipc
