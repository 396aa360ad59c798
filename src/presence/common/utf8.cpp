/*
 * Decodes UTF-8 one code point at a time and builds white-space trimming and prefix cutting on
 * that decoder. A byte that does not begin a well-formed sequence yields U+FFFD and uses up that
 * one byte, so every scan moves forward and stays in bounds. Two small hex-digit helpers sit
 * alongside.
 */
#include "presence/common/utf8.hpp"

#include <algorithm>

namespace presence::utf8 {

CodePoint decode_at(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        return {lead, 1};
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    // 0x80–0xC1 are continuation bytes or leads that could only make overlong two-byte forms; 0xF5
    // and above could only encode values past U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1Fu, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0Fu, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07u, minimum = 0x10000;
    } else {
        return {replacement_character, 1};
    }
    // A sequence cut off by the end of the text is refused before any continuation byte is read.
    if (text.size() - at < length) {
        return {replacement_character, 1};
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(at + i);
        // A byte outside 0x80–0xBF ends the sequence early; only the lead is consumed, so that
        // byte is decoded next on its own.
        if ((next & 0xC0u) != 0x80u) {
            return {replacement_character, 1};
        }
        value = (value << 6) | (next & 0x3Fu);
    }
    // E0 80 80 decodes to 0 and is overlong, ED A0 80 gives the surrogate 0xD800, and F4 90 80 80
    // gives 0x110000; each yields U+FFFD.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return {replacement_character, 1};
    }
    return {value, length};
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = text.size();
    std::size_t end = 0;
    // `begin` settles on the first non-white code point and `end` moves past the last one; text
    // that is all white space leaves begin > end and returns empty.
    for (std::size_t at = 0; at < text.size();) {
        const CodePoint cp = decode_at(text, at);
        if (!is_white_space(cp.value)) {
            begin = std::min(begin, at);
            end = at + cp.length;
        }
        at += cp.length;
    }
    return begin < end ? text.substr(begin, end - begin) : std::string_view{};
}

std::string_view first_code_points(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    // Stops after `count` code points or at the end of the text, whichever comes first.
    for (std::size_t kept = 0; kept < count && at < text.size(); ++kept) {
        at += decode_at(text, at).length;
    }
    return text.substr(0, at);
}

} // namespace presence::utf8

namespace presence {

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

char hex_digit(unsigned nibble) {
    // Only the low four bits are used, so 16 gives '0' and 26 gives 'A'.
    return "0123456789ABCDEF"[nibble & 0x0Fu];
}

} // namespace presence
