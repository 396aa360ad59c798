// The shared byte-level helpers: where UTF-8 decoding draws the line, and what counts as white
// space at the ends of a text.

#include <string>

#include <gtest/gtest.h>

#include "presence/common/utf8.hpp"

namespace presence {
namespace {

// Each row decodes at offset 0 and checks both the code point and the bytes consumed. Every
// malformed row gives the replacement character with length 1, so a caller resumes at the next
// byte. In "cut off", for example, only the first of the two bytes is consumed.
TEST(Utf8, DecodesWellFormedSequencesAndNothingElse) {
    const struct {
        const char* name;
        std::string text;
        char32_t value;
        std::size_t length;
    } cases[] = {
        {"ASCII", "A", U'A', 1},
        {"two bytes", "\xC3\xA9", 0xE9, 2},
        {"three bytes", "\xE3\x80\x80", 0x3000, 3},
        {"four bytes", "\xF0\x9F\x85\xB4", 0x1F174, 4},
        {"overlong slash", "\xC0\xAF", utf8::replacement_character, 1},
        {"overlong three-byte", "\xE0\x80\xAF", utf8::replacement_character, 1},
        {"surrogate", "\xED\xA0\x80", utf8::replacement_character, 1},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", utf8::replacement_character, 1},
        {"cut off", "\xE2\x80", utf8::replacement_character, 1},
        {"lone continuation", "\x80", utf8::replacement_character, 1},
        {"bad continuation", "\xC3(", utf8::replacement_character, 1},
    };
    for (const auto& c : cases) {
        const auto decoded = utf8::decode_at(c.text, 0);
        EXPECT_EQ(decoded.value, c.value) << c.name;
        EXPECT_EQ(decoded.length, c.length) << c.name;
    }
}

// Trimming decodes code points from each end and stops at the first one that is not white.
// Multibyte white space therefore counts, while inner spaces such as the one in "x y" stay.
TEST(Utf8, TrimsWhiteSpaceCodePointsButNotMalformedBytes) {
    EXPECT_EQ(utf8::trim_white_space("\xE3\x80\x80 x y\xC2\xA0\t"), "x y");
    EXPECT_EQ(utf8::trim_white_space("\u2028\u2029"), "");
    EXPECT_EQ(utf8::trim_white_space("\u200bx"), "\u200bx");       // zero-width space is not white
    EXPECT_EQ(utf8::trim_white_space(" \xC0\xA0x "), "\xC0\xA0x"); // an overlong space is not one
}

// hex_value returns -1 for any character that is not a hex digit, so callers must check for a
// negative result. hex_digit only ever writes upper case.
TEST(Hex, ReadsEitherCaseAndWritesUpperCase) {
    EXPECT_EQ(hex_value('0'), 0);
    EXPECT_EQ(hex_value('a'), 10);
    EXPECT_EQ(hex_value('F'), 15);
    EXPECT_EQ(hex_value('g'), -1);
    EXPECT_EQ(hex_value('%'), -1);
    EXPECT_EQ(hex_digit(0), '0');
    EXPECT_EQ(hex_digit(10), 'A');
    EXPECT_EQ(hex_digit(15), 'F');
}

} // namespace
} // namespace presence
