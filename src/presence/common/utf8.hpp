#pragma once

#include <cstddef>
#include <string_view>

// Byte-level text helpers: UTF-8 decoding, the White_Space property and hex digits.
namespace presence::utf8 {

struct CodePoint {
    char32_t value;
    std::size_t length; // bytes it takes in the text
};

inline constexpr char32_t replacement_character = 0xFFFD;

// Decodes the code point that starts at `at` (which is inside `text`). A byte that does not
// start a well-formed sequence (cut off, overlong, a surrogate, beyond U+10FFFF) decodes alone
// as U+FFFD, so a scan always moves forward and stays in bounds.
CodePoint decode_at(std::string_view text, std::size_t at);

// The Unicode White_Space property, complete.
bool is_white_space(char32_t c);

// `text` without the White_Space code points at either end; a malformed byte is not white space.
std::string_view trim_white_space(std::string_view text);

// The first `count` code points of `text`, a malformed byte counting as one.
std::string_view first_code_points(std::string_view text, std::size_t count);

} // namespace presence::utf8

namespace presence {

// The value of a hex digit in either case, or -1 for any other character.
int hex_value(char c);

// The upper-case hex digit of `nibble` (0 to 15).
char hex_digit(unsigned nibble);

} // namespace presence
