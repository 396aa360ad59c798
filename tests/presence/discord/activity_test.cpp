#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "presence/discord/activity.hpp"

namespace presence {
namespace {

constexpr std::string_view service = "https://orvalo.test";
constexpr std::uint64_t now = 1'700'000'000;

std::string repeat(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

// The worked example: Night Drive by Example Band from Open Roads, 4:03 long, 61 s in, playing.
NowPlayingTrack night_drive() {
    NowPlayingTrack track;
    track.title = "Night Drive";
    track.author = "Example Band";
    track.album_name = "Open Roads";
    track.uri = "https://orvalo.test/track/42";
    track.artwork_url = "https://cdn.orvalo.test/a.jpg";
    track.length_ms = 243'000;
    track.position_ms = 61'000;
    track.playback_state = "playing";
    return track;
}

// A track with nothing optional: no links, no artwork, paused.
NowPlayingTrack bare(std::string title, bool is_explicit = false) {
    NowPlayingTrack track;
    track.title = std::move(title);
    track.author = "Example Band";
    track.is_explicit = is_explicit;
    track.length_ms = 243'000;
    track.playback_state = "paused";
    return track;
}

std::string bare_json(std::string_view details) {
    return R"({"buttons":[{"label":"Open Orvalo","url":"https://orvalo.test"}],"details":")" +
           std::string(details) +
           R"(","instance":false,"name":"Orvalo","state":"Example Band","type":2})";
}

// The worked example, and the member-list choice: the default adds nothing, the artist and the
// title add status_display_type in its place among the sorted keys.
TEST(BuildActivityJson, WorkedExampleAndTheMemberListChoice) {
    const std::string head =
        R"({"assets":{"large_image":"https://cdn.orvalo.test/a.jpg","large_text":"Open Roads — Example Band • 4:03","large_url":"https://orvalo.test/track/42"},"buttons":[{"label":"Open track","url":"https://orvalo.test/track/42"},{"label":"Open Orvalo","url":"https://orvalo.test"}],"details":"Night Drive","details_url":"https://orvalo.test/track/42","instance":false,"name":"Orvalo","state":"Example Band","state_url":"https://orvalo.test/track/42",)";
    const std::string tail = R"("timestamps":{"end":1700000182,"start":1699999939},"type":2})";
    const struct {
        const char* name;
        std::optional<MemberListShows> member_list; // none: the argument left out
        NowPlayingTrack track;
        std::string expected;
    } cases[] = {
        {"default", std::nullopt, night_drive(), head + tail},
        {"orvalo", MemberListShows::Orvalo, night_drive(), head + tail},
        {"artist", MemberListShows::Artist, night_drive(),
         head + R"("status_display_type":1,)" + tail},
        {"title", MemberListShows::Title, night_drive(),
         head + R"("status_display_type":2,)" + tail},
        {"title of a bare track", MemberListShows::Title, bare("Night Drive"),
         R"({"buttons":[{"label":"Open Orvalo","url":"https://orvalo.test"}],"details":"Night Drive","instance":false,"name":"Orvalo","state":"Example Band","status_display_type":2,"type":2})"},
    };
    for (const auto& c : cases) {
        const nlohmann::json activity =
            c.member_list ? build_activity_json(c.track, now, service, *c.member_list)
                          : build_activity_json(c.track, now, service);
        EXPECT_EQ(activity.dump(), c.expected) << c.name;
    }
}

TEST(BuildActivityJson, ExplicitBadgeIsCutWithTheTitle) {
    // Two-byte characters, so a cut by bytes would show.
    const std::string e = "\u00e9";
    const struct {
        int title_length;
        std::string details;
    } cases[] = {
        {125, repeat(e, 125) + "  \U0001F174"},
        {126, repeat(e, 126) + "  "},
        {127, repeat(e, 127) + " "},
        {128, repeat(e, 128)},
        {200, repeat(e, 128)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(build_activity_json(bare(repeat(e, c.title_length), true), now, service).dump(),
                  bare_json(c.details))
            << c.title_length;
    }
}

TEST(BuildActivityJson, BlankTextsFallBack) {
    const struct {
        std::string title;
        std::string author;
        bool is_explicit;
        std::string expected;
    } cases[] = {
        {"   ", "", false,
         R"({"buttons":[{"label":"Open Orvalo","url":"https://orvalo.test"}],"details":"Unknown track","instance":false,"name":"Orvalo","state":"Unknown artist","type":2})"},
        {"\t\u00a0\u3000", " \n ", true,
         R"({"buttons":[{"label":"Open Orvalo","url":"https://orvalo.test"}],"details":"Unknown track  🅴","instance":false,"name":"Orvalo","state":"Unknown artist","type":2})"},
    };
    for (const auto& c : cases) {
        NowPlayingTrack track = bare(c.title, c.is_explicit);
        track.author = c.author;
        EXPECT_EQ(build_activity_json(track, now, service).dump(), c.expected);
    }
}

TEST(BuildActivityJson, TitlesAreTrimmedThenCutByCodePoints) {
    const std::string emoji = "\U0001F3B5";
    const struct {
        const char* name;
        std::string title;
        std::string details;
    } cases[] = {
        {"200 emoji", repeat(emoji, 200), repeat(emoji, 128)},
        {"200 letters", repeat("ab", 100), repeat("ab", 64)},
        {"white space trimmed before the cut", "\u00a0 \u2003" + repeat("x", 130) + " \u2029",
         repeat("x", 128)},
        {"inner white space stays, a cut leaves a trailing space", repeat("y", 127) + "  z",
         repeat("y", 127) + " "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(build_activity_json(bare(c.title), now, service).dump(), bare_json(c.details))
            << c.name;
    }
}

TEST(BuildActivityJson, LinksAndArtwork) {
    const struct {
        const char* name;
        std::optional<std::string> uri;
        std::optional<std::string> artwork;
        std::optional<std::string> album;
        std::optional<std::string> transition;
        std::string expected;
    } cases[] = {
        {"empty uri is still a link", "", "https://cdn.test/a.jpg", "Open Roads", std::nullopt,
         R"({"assets":{"large_image":"https://cdn.test/a.jpg","large_text":"Open Roads — Example Band • 4:03","large_url":""},"buttons":[{"label":"Open track","url":""},{"label":"Open Orvalo","url":"https://orvalo.test"}],"details":"Night Drive","details_url":"","instance":false,"name":"Orvalo","state":"Example Band","state_url":"","type":2})"},
        {"missing uri: one button, artwork links to the service", std::nullopt,
         "https://cdn.test/a.jpg", std::nullopt, std::nullopt,
         R"({"assets":{"large_image":"https://cdn.test/a.jpg","large_text":"Night Drive — Example Band • 4:03","large_url":"https://orvalo.test"},"buttons":[{"label":"Open Orvalo","url":"https://orvalo.test"}],"details":"Night Drive","instance":false,"name":"Orvalo","state":"Example Band","type":2})"},
        {"missing artwork: no assets even with album and transition", std::nullopt, std::nullopt,
         "Open Roads", "Into Sunrise", bare_json("Night Drive")},
        {"empty album: the caption starts at the dash", std::nullopt, "a.jpg", "", std::nullopt,
         R"({"assets":{"large_image":"a.jpg","large_text":"— Example Band • 4:03","large_url":"https://orvalo.test"},"buttons":[{"label":"Open Orvalo","url":"https://orvalo.test"}],"details":"Night Drive","instance":false,"name":"Orvalo","state":"Example Band","type":2})"},
        {"transition label is the caption", std::nullopt, "a.jpg", "Open Roads", " Into Sunrise ",
         R"({"assets":{"large_image":"a.jpg","large_text":"Into Sunrise","large_url":"https://orvalo.test"},"buttons":[{"label":"Open Orvalo","url":"https://orvalo.test"}],"details":"Night Drive","instance":false,"name":"Orvalo","state":"Example Band","type":2})"},
        {"blank transition label falls back to the title", std::nullopt, "a.jpg", "Open Roads",
         " \t ",
         R"({"assets":{"large_image":"a.jpg","large_text":"Night Drive","large_url":"https://orvalo.test"},"buttons":[{"label":"Open Orvalo","url":"https://orvalo.test"}],"details":"Night Drive","instance":false,"name":"Orvalo","state":"Example Band","type":2})"},
    };
    for (const auto& c : cases) {
        NowPlayingTrack track = bare("Night Drive");
        track.uri = c.uri;
        track.artwork_url = c.artwork;
        track.album_name = c.album;
        if (c.transition) {
            track.transition = NowPlayingTransition{*c.transition};
        }
        EXPECT_EQ(build_activity_json(track, now, service).dump(), c.expected) << c.name;
    }
}

TEST(BuildActivityJson, CaptionUsesRawTextsAndPrintsLengthsAsMinutesAndSeconds) {
    const struct {
        std::string title;
        std::uint64_t length_ms;
        std::string caption;
    } cases[] = {
        {"Night Drive", 5'025'000, "Night Drive — Example Band • 83:45"},
        {"Night Drive", 0, "Night Drive — Example Band • 0:00"},
        {"Night Drive", 999, "Night Drive — Example Band • 0:00"},
        {"Night Drive", 60'999, "Night Drive — Example Band • 1:00"},
        {"  Night Drive ", 9'000, "Night Drive  — Example Band • 0:09"},
    };
    for (const auto& c : cases) {
        NowPlayingTrack track = bare(c.title);
        track.artwork_url = "a.jpg";
        track.length_ms = c.length_ms;
        EXPECT_EQ(build_activity_json(track, now, service)["assets"]["large_text"], c.caption)
            << c.length_ms;
    }
}

TEST(BuildActivityJson, TimestampsOnlyWhilePlayingWithALength) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    const struct {
        const char* name;
        std::string state;
        std::uint64_t length_ms;
        std::uint64_t position_ms;
        std::uint64_t now_seconds;
        std::string timestamps; // empty: none
    } cases[] = {
        {"playing", "playing", 243'000, 61'500, now, R"({"end":1700000182,"start":1699999939})"},
        {"paused", "paused", 243'000, 61'000, now, ""},
        {"case matters", "Playing", 243'000, 61'000, now, ""},
        {"no state", "", 243'000, 61'000, now, ""},
        {"no length", "playing", 0, 61'000, now, ""},
        {"clock behind the position", "playing", 243'000, 61'000, 10, R"({"end":243,"start":0})"},
        {"clock before the epoch", "playing", 243'000, 61'000, 0, R"({"end":243,"start":0})"},
        {"end saturates", "playing", max, 0, max - 5,
         R"({"end":18446744073709551615,"start":18446744073709551610})"},
    };
    for (const auto& c : cases) {
        NowPlayingTrack track = bare("Night Drive");
        track.playback_state = c.state;
        track.length_ms = c.length_ms;
        track.position_ms = c.position_ms;
        const auto activity = build_activity_json(track, c.now_seconds, service);
        if (c.timestamps.empty()) {
            EXPECT_FALSE(activity.contains("timestamps")) << c.name;
        } else {
            ASSERT_TRUE(activity.contains("timestamps")) << c.name;
            EXPECT_EQ(activity["timestamps"].dump(), c.timestamps) << c.name;
        }
    }
}

TEST(DiscordText, TrimsEveryWhiteSpaceCodePointAndNothingElse) {
    const std::string white =
        "\t\n\v\f\r \u0085\u00a0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008"
        "\u2009\u200a\u2028\u2029\u202f\u205f\u3000";
    EXPECT_EQ(discord_text(white + "x" + white, "fallback"), "x");
    EXPECT_EQ(discord_text(white, "  fallback "), "  fallback ");
    // Zero-width space and the Mongolian vowel separator are not white space.
    EXPECT_EQ(discord_text("\u200bx\u180e", "f"), "\u200bx\u180e");
}

TEST(DiscordText, MalformedBytesCountAsOneEachAndAreNeverOverrun) {
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"\xff" + repeat("a", 200), "\xff" + repeat("a", 127)},
        {repeat("a", 127) + "\xF0\x9F", repeat("a", 127) + "\xF0"},
        {" abc\xE2\x80", "abc\xE2\x80"}, // a cut-off sequence at the end
        {"\xC0\xAF" + repeat("b", 130), "\xC0\xAF" + repeat("b", 126)}, // overlong form
        {"\xE2\x80\xA8", "f"},                                          // U+2028 alone is blank
    };
    for (const auto& c : cases) {
        EXPECT_EQ(discord_text(c.text, "f"), c.expected);
    }
}

} // namespace
} // namespace presence
