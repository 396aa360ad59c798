/*
 * Writes JSON strings and unsigned numbers as text and checks UTF-8 sequences, so that frames can
 * be built without a DOM. append_json_string validates each non-ASCII sequence with
 * utf8_sequence_length while it escapes, and it copies unescaped bytes in runs rather than one at
 * a time.
 */
#include "presence/ipc/json_text.hpp"

#include <charconv>

namespace presence::ipc {

namespace {

constexpr bool is_continuation(unsigned char byte) {
    return (byte & 0xC0u) == 0x80u;
}

} // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    const std::size_t left = text.size() - at;
    // C0 and C1 are refused as leads because they could only start overlong two-byte forms.
    if (lead >= 0xC2 && lead <= 0xDF) {
        return left >= 2 && is_continuation(byte(1)) ? 2 : 0;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (left < 3 || !is_continuation(byte(1)) || !is_continuation(byte(2))) {
            return 0;
        }
        const unsigned char second = byte(1);
        // E0 followed by a byte below A0 would be overlong, and ED followed by a byte above 9F
        // would encode a surrogate. So ED A0 80 gives 0 while E2 82 AC gives 3.
        if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F)) {
            return 0;
        }
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (left < 4 || !is_continuation(byte(1)) || !is_continuation(byte(2)) ||
            !is_continuation(byte(3))) {
            return 0;
        }
        const unsigned char second = byte(1);
        // F0 followed by a byte below 90 is overlong, and F4 followed by a byte above 8F goes past
        // U+10FFFF; leads F5 to FF never start a sequence.
        if ((lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) {
            return 0;
        }
        return 4;
    }
    return 0;
}

bool append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0; // start of the bytes not yet copied
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x80) {
            const std::size_t length = utf8_sequence_length(text, at);
            if (length == 0) {
                return false;
            }
            at += length;
            continue;
        }
        if (byte >= 0x20 && byte != '"' && byte != '\\') {
            ++at;
            continue;
        }
        // The pending run is flushed only when an escape is needed. For the text a"b, the a is
        // copied, then \" is written, and run moves past the quote.
        out.append(text.data() + run, at - run);
        switch (byte) {
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            out += "\\u00";
            out += hex[byte >> 4];
            out += hex[byte & 0x0Fu];
            break;
        }
        run = ++at;
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
    return true;
}

void append_json_number(std::string& out, std::uint64_t value) {
    // Twenty characters hold the longest uint64 value, 18446744073709551615.
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

} // namespace presence::ipc
