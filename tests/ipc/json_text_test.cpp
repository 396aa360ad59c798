#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "presence/activity.hpp"
#include "presence/ipc/json_text.hpp"

namespace presence {
namespace {

// What nlohmann's compact dump writes for `text` as a string, or nothing when it throws.
std::optional<std::string> dumped(const std::string& text) {
    try {
        return nlohmann::json(text).dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> written(const std::string& text) {
    std::string out;
    if (!ipc::append_json_string(out, text)) {
        return std::nullopt;
    }
    return out;
}

TEST(AppendJsonString, WritesWhatTheDumpWrites) {
    const std::string cases[] = {
        "",
        "Night Drive",
        std::string("\0\x01\x07\b\t\n\v\f\r\x0e\x1f\x7f", 12),
        R"(say "hi" \ back/slash)",
        "\u00e9\u2014\u2022\U0001F174\U0001F3B5",
        "\xef\xbf\xbf\xf4\x8f\xbf\xbf", // U+FFFF and U+10FFFF
        "https://orvalo.test/track/42?a=1&b=<2>",
    };
    for (const auto& text : cases) {
        ASSERT_TRUE(dumped(text)) << text;
        EXPECT_EQ(written(text), dumped(text)) << text;
    }
}

TEST(AppendJsonString, RefusesWhatTheDumpRefuses) {
    const std::string cases[] = {
        "\xff",             // never a UTF-8 byte
        "\x80 stray",       // a continuation byte alone
        "\xc0\xaf",         // overlong '/'
        "\xe0\x80\xaf",     // overlong, three bytes
        "\xed\xa0\x80",     // a surrogate
        "\xf4\x90\x80\x80", // past U+10FFFF
        "\xf5\x80\x80\x80", // lead byte past U+10FFFF
        "ok \xe2\x82",      // cut off by the end
        "\xe2\x82 then",    // cut off by an ASCII byte
    };
    for (const auto& text : cases) {
        EXPECT_FALSE(dumped(text).has_value()) << text;
        EXPECT_FALSE(written(text).has_value()) << text;
    }
}

TEST(AppendJsonString, AgreesWithTheDumpOnEveryShortByteString) {
    // Every string of one or two bytes, and every three-byte string that starts a multi-byte
    // sequence, with the third byte at the edges of the continuation range and just outside it.
    std::string text;
    const auto agree = [&] {
        const auto expected = dumped(text);
        const auto actual = written(text);
        if (expected != actual) {
            ADD_FAILURE() << ::testing::PrintToString(text);
            return false;
        }
        return true;
    };
    for (int a = 0; a < 256; ++a) {
        text.assign(1, static_cast<char>(a));
        ASSERT_TRUE(agree());
        for (int b = 0; b < 256; ++b) {
            text.assign({static_cast<char>(a), static_cast<char>(b)});
            ASSERT_TRUE(agree());
            if (a < 0xC0) {
                continue;
            }
            for (const int c : {0x41, 0x7F, 0x80, 0xBF, 0xC0}) {
                text.assign({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
                ASSERT_TRUE(agree());
                text += '\x80';
                ASSERT_TRUE(agree());
            }
        }
    }
}

TEST(AppendJsonNumber, WritesDecimalDigits) {
    for (const std::uint64_t value :
         {std::uint64_t{0}, std::uint64_t{2}, std::uint64_t{1'700'000'182},
          std::numeric_limits<std::uint64_t>::max()}) {
        std::string out;
        ipc::append_json_number(out, value);
        EXPECT_EQ(out, nlohmann::json(value).dump());
    }
}

// The activity as written on the wire must be the DOM's dump, byte for byte, for every shape the
// activity takes: links or not, artwork or not, caption from the album, the title or a
// transition, badge, timestamps; and texts that need escapes or are not UTF-8 at all.
TEST(AppendActivityJson, IsTheDumpOfTheBuiltActivity) {
    const std::string texts[] = {
        "Night Drive",
        "",
        "  \u00a0 ",
        std::string("tab\there, nul\0, \x1f and \x7f", 24),
        R"(a "quoted" \ title)",
        std::string(150, 'x') + "\U0001F3B5",
        "\xff broken",
        "cut \xe2\x80",
    };
    const std::optional<std::string> links[] = {std::nullopt, "",
                                                "https://orvalo.test/t/42?q=\"x\"&b=\\"};
    for (const auto& text : texts) {
        for (const auto& link : links) {
            for (const int shape : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}) {
                NowPlayingTrack track;
                track.title = (shape & 1) ? text : "Night Drive";
                track.author = (shape & 1) ? "Example Band" : text;
                track.uri = link;
                track.is_explicit = shape & 2;
                if (shape & 4) {
                    track.artwork_url = "https://cdn.orvalo.test/a.jpg";
                    track.album_name =
                        (shape & 8) ? std::optional<std::string>(text) : std::nullopt;
                    if (shape & 1 && shape & 8) {
                        track.transition = NowPlayingTransition{text};
                    }
                }
                track.length_ms = (shape & 8) ? 0 : 243'000;
                track.position_ms = 61'000;
                track.playback_state = (shape & 2) ? "playing" : "paused";

                const auto activity = build_activity_json(track, 1'700'000'000, "https://svc.test");
                std::optional<std::string> expected;
                try {
                    expected = activity.dump();
                } catch (const nlohmann::json::exception&) {
                }
                std::string out = "prefix";
                const bool ok = append_activity_json(out, track, 1'700'000'000, "https://svc.test");
                ASSERT_EQ(ok, expected.has_value()) << ::testing::PrintToString(text) << shape;
                if (ok) {
                    EXPECT_EQ(out, "prefix" + *expected) << ::testing::PrintToString(text) << shape;
                }
            }
        }
    }
}

} // namespace
} // namespace presence
