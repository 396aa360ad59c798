/*
 * Tests build_activity_json, which turns a NowPlayingTrack, a clock in seconds and a service link
 * into the JSON activity sent to Discord. It also tests discord_text, which trims, repairs and
 * cuts one text line. Several tests compare the whole dump against a literal, so they also pin the
 * key order and every member that is left out. Many cases also pass the card to
 * discord_rules::activity_refusal, which must find nothing to refuse. The last test feeds random
 * UTF-8 through the same path to check that no input yields a card Discord would refuse.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <random>

#include "discord_activity_rules.hpp"
#include "presence/discord/activity.hpp"

namespace presence {
namespace {

// The service link: each card's "Open Orvalo" button points here, and so does the artwork's
// large_url whenever the track link is missing or left out.
constexpr std::string_view service = "https://orvalo.test";
// The clock in whole seconds. With the worked example's 61 s position and 243 s length it gives
// start 1700000000 − 61 = 1699999939 and end 1699999939 + 243 = 1700000182.
constexpr std::uint64_t now = 1'700'000'000;

// A zero or negative count gives an empty string.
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
    // 243 000 ms prints as 4:03 in the caption and is the 243 s between start and end.
    track.length_ms = 243'000;
    track.position_ms = 61'000;
    // Only the exact lowercase string "playing" brings timestamps, as the timestamp test shows.
    track.playback_state = "playing";
    return track;
}

// A track with nothing optional: no links, no artwork, paused.
NowPlayingTrack bare(std::string title, bool is_explicit = false) {
    NowPlayingTrack track;
    track.title = std::move(title);
    track.author = "Example Band";
    track.is_explicit = is_explicit;
    // The length is set, but a paused track gets no timestamps and a track without artwork gets no
    // caption, so the length never shows on this card.
    track.length_ms = 243'000;
    track.playback_state = "paused";
    return track;
}

// "https://orvalo.test/track/" and digits, `length` characters in all.
std::string long_link(std::size_t length) {
    // A length of 26 or less returns the prefix unchanged.
    std::string link = "https://orvalo.test/track/";
    while (link.size() < length) {
        // Each digit is the last digit of its own position, so the first one added, at size 26, is
        // '6'. A shorter link is always a prefix of a longer one.
        link += static_cast<char>('0' + link.size() % 10);
    }
    return link;
}

// The expected dump for a bare track: no assets, links or timestamps, only the service button. The
// keys are in sorted order, as nlohmann::json's default object keeps them.
std::string bare_json(std::string_view details) {
    return R"({"buttons":[{"label":"Open Orvalo","url":"https://orvalo.test"}],"details":")" +
           std::string(details) +
           R"(","instance":false,"name":"Orvalo","state":"Example Band","type":2})";
}

// The worked example, and the member-list choice: the default adds nothing, the artist and the
// title add status_display_type in its place among the sorted keys.
TEST(BuildActivityJson, WorkedExampleAndTheMemberListChoice) {
    // Keys come out alphabetically, so head runs from assets to state_url and tail holds
    // timestamps and type, and any status_display_type has to land between them. The caption reads
    // album — artist • length, and the track link fills the first button, details_url, state_url
    // and the artwork's large_url.
    const std::string head =
        R"({"assets":{"large_image":"https://cdn.orvalo.test/a.jpg","large_text":"Open Roads — Example Band • 4:03","large_url":"https://orvalo.test/track/42"},"buttons":[{"label":"Open track","url":"https://orvalo.test/track/42"},{"label":"Open Orvalo","url":"https://orvalo.test"}],"details":"Night Drive","details_url":"https://orvalo.test/track/42","instance":false,"name":"Orvalo","state":"Example Band","state_url":"https://orvalo.test/track/42",)";
    // start is now minus the 61 s position; end is start plus the 243 s length.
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
        // With no member list the three-argument overload runs, so the test checks that its
        // default gives the same card as MemberListShows::Orvalo.
        const nlohmann::json activity =
            c.member_list ? build_activity_json(c.track, now, service, *c.member_list)
                          : build_activity_json(c.track, now, service);
        // The case name goes into the failure message so a mismatch says which choice broke.
        EXPECT_EQ(activity.dump(), c.expected) << c.name;
    }
}

// The badge is two spaces and a letter outside the Basic Multilingual Plane: four units, added
// only when all four fit, so that a cut never leaves stray spaces or half a letter.
TEST(BuildActivityJson, ExplicitBadgeIsAddedOnlyWhole) {
    // Two-byte characters, so a count by bytes would show.
    const std::string e = "\u00e9";
    // 124 é characters plus the four badge units make exactly 128, so the badge fits. From 125 up
    // it would pass 128 and is dropped whole, and a title of 200 is cut to 128 with no badge.
    const struct {
        int title_length;
        std::string details;
    } cases[] = {
        {124, repeat(e, 124) + "  \U0001F174"},
        {125, repeat(e, 125)},
        {127, repeat(e, 127)},
        {128, repeat(e, 128)},
        {200, repeat(e, 128)},
    };
    for (const auto& c : cases) {
        // bare(..., true) marks the track explicit. Nothing else optional is set, so bare_json
        // gives the whole expected card.
        const auto activity =
            build_activity_json(bare(repeat(e, c.title_length), true), now, service);
        EXPECT_EQ(activity.dump(), bare_json(c.details)) << c.title_length;
        // The refusal check confirms that each cut card, not only the expected string, is one
        // Discord takes.
        EXPECT_EQ(discord_rules::activity_refusal(activity), std::nullopt) << c.title_length;
    }
}

// A blank title and artist fall back to "Unknown track" and "Unknown artist". The second case
// shows that tab, no-break space and ideographic space count as blank, and that the explicit badge
// still goes onto the fallback title.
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
        // The artist is set after bare, so the blank author replaces the default "Example Band".
        track.author = c.author;
        EXPECT_EQ(build_activity_json(track, now, service).dump(), c.expected);
    }
}

// Every text line is cut as Discord counts (UTF-16 units, at most 128), only between characters,
// and padded to the 2 units Discord wants with a space it keeps and the card does not show.
TEST(BuildActivityJson, TextLinesAreWhatDiscordTakes) {
    const std::string emoji = "\U0001F3B5";           // two units
    const std::string cjk = "\u97F3";                 // one unit
    const std::string accented = "e\u0301";           // a letter and a combining mark
    const std::string flag = "\U0001F1EB\U0001F1F7";  // two regional indicators, four units
    const std::string thumb = "\U0001F44D\U0001F3FD"; // an emoji and its skin tone, four units
    const std::string family = "\U0001F469\u200D\U0001F469\u200D\U0001F467"; // eight units
    // Each expected line follows from the 128-unit limit. The flag case is 126 + 4 = 130, so both
    // indicators go. The family case is 122 + 8 = 130 and goes, while 120 + 8 = 128 stays. 64
    // accented letters are exactly 128 units. When one character alone is longer than the limit,
    // like a letter under 300 marks, the cut falls between code points instead and keeps 1 + 127.
    const struct {
        const char* name;
        std::string title;
        bool is_explicit;
        std::string details;
    } cases[] = {
        {"one letter", "M", false, "M "},
        {"one symbol", "\u2661", false, "\u2661 "},
        {"one letter between spaces", "  U \u00a0", false, "U "},
        {"one emoji is already two units", emoji, false, emoji},
        {"blank", " \t\u3000", false, "Unknown track"},
        {"200 emoji: 64 of them", repeat(emoji, 200), false, repeat(emoji, 64)},
        {"127 letters and an emoji: the pair is not split", repeat("a", 127) + emoji, false,
         repeat("a", 127)},
        {"200 CJK characters: 128 of them", repeat(cjk, 200), false, repeat(cjk, 128)},
        {"combining marks exactly at the limit", repeat(accented, 64), false, repeat(accented, 64)},
        {"a mark past the limit takes its letter along", repeat("a", 127) + accented, false,
         repeat("a", 127)},
        {"a flag is not halved", repeat("a", 126) + flag, false, repeat("a", 126)},
        {"a skin tone stays with its emoji", repeat("a", 125) + thumb, false, repeat("a", 125)},
        {"a joined family stays whole", repeat("a", 122) + family, false, repeat("a", 122)},
        {"a joined family that fits", repeat("a", 120) + family, false, repeat("a", 120) + family},
        {"white space trimmed before the cut", "\u00a0 \u2003" + repeat("x", 130) + " \u2029",
         false, repeat("x", 128)},
        {"inner white space stays, a cut leaves a trailing space", repeat("y", 127) + "  z", false,
         repeat("y", 127) + " "},
        {"explicit title of 125 letters: no badge", repeat("t", 125), true, repeat("t", 125)},
        {"explicit one letter: the badge makes it long enough", "M", true, "M  \U0001F174"},
        {"one letter under hundreds of marks is cut between code points",
         "a" + repeat("\u0301", 300), false, "a" + repeat("\u0301", 127)},
    };
    for (const auto& c : cases) {
        NowPlayingTrack track = bare(c.title, c.is_explicit);
        track.author = c.title; // the artist line follows the same rule, without the badge
        // With artwork and a transition label the card carries assets with large_text, so the
        // refusal check covers the caption as well as the two lines.
        track.artwork_url = "a.jpg";
        // The transition label is the title itself, so the caption gets the same text under its
        // own limit.
        track.transition = NowPlayingTransition{c.title};
        const auto activity = build_activity_json(track, now, service);
        // Only details is compared here; the state and caption carry the same text and are checked
        // by activity_refusal alone.
        EXPECT_EQ(activity["details"], c.details) << c.name;
        EXPECT_EQ(discord_rules::activity_refusal(activity), std::nullopt) << c.name;
    }
}

// Link lengths meet two limits. 256 characters fits details_url, state_url and the button; 512
// fits only the button, and large_url then falls back to the service. Past 512, or when empty, the
// track link is left out everywhere. The caption cases: with no album it starts with the title, an
// empty album leaves it starting at the dash, a trimmed transition label replaces it, and a blank
// label leaves just the title.
TEST(BuildActivityJson, LinksAndArtwork) {
    const struct {
        const char* name;
        std::optional<std::string> uri;
        std::optional<std::string> artwork;
        std::optional<std::string> album;
        std::optional<std::string> transition;
        std::string expected;
    } cases[] = {
        {"empty uri is no link: Discord takes no empty url", "", "https://cdn.test/a.jpg",
         "Open Roads", std::nullopt,
         R"({"assets":{"large_image":"https://cdn.test/a.jpg","large_text":"Open Roads — Example Band • 4:03","large_url":"https://orvalo.test"},"buttons":[{"label":"Open Orvalo","url":"https://orvalo.test"}],"details":"Night Drive","instance":false,"name":"Orvalo","state":"Example Band","type":2})"},
        {"a link of 600 characters is left out; the rest of the card stays", long_link(600),
         "https://cdn.test/a.jpg", "Open Roads", std::nullopt,
         R"({"assets":{"large_image":"https://cdn.test/a.jpg","large_text":"Open Roads — Example Band • 4:03","large_url":"https://orvalo.test"},"buttons":[{"label":"Open Orvalo","url":"https://orvalo.test"}],"details":"Night Drive","instance":false,"name":"Orvalo","state":"Example Band","type":2})"},
        {"a link of 512 fits the button only", long_link(512), "https://cdn.test/a.jpg",
         "Open Roads", std::nullopt,
         R"({"assets":{"large_image":"https://cdn.test/a.jpg","large_text":"Open Roads — Example Band • 4:03","large_url":"https://orvalo.test"},"buttons":[{"label":"Open track","url":")" +
             long_link(512) +
             R"("},{"label":"Open Orvalo","url":"https://orvalo.test"}],"details":"Night Drive","instance":false,"name":"Orvalo","state":"Example Band","type":2})"},
        {"a link of 256 fits everywhere", long_link(256), std::nullopt, std::nullopt, std::nullopt,
         R"({"buttons":[{"label":"Open track","url":")" + long_link(256) +
             R"("},{"label":"Open Orvalo","url":"https://orvalo.test"}],"details":"Night Drive","details_url":")" +
             long_link(256) +
             R"(","instance":false,"name":"Orvalo","state":"Example Band","state_url":")" +
             long_link(256) + R"(","type":2})"},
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
    // Every case starts from the same paused bare track, so only the link, artwork, album and
    // transition differ.
    for (const auto& c : cases) {
        NowPlayingTrack track = bare("Night Drive");
        track.uri = c.uri;
        track.artwork_url = c.artwork;
        track.album_name = c.album;
        // A transition is set only when the case has one; otherwise the track keeps what bare gave
        // it.
        if (c.transition) {
            track.transition = NowPlayingTransition{*c.transition};
        }
        const auto activity = build_activity_json(track, now, service);
        EXPECT_EQ(activity.dump(), c.expected) << c.name;
        EXPECT_EQ(discord_rules::activity_refusal(activity), std::nullopt) << c.name;
    }
}

// The title goes in as given and only the caption as a whole is trimmed, so the leading spaces go
// while the title's trailing space stays before the dash. Lengths are whole seconds cut down, not
// rounded: 999 ms is 0:00, 60 999 ms is 1:00, and 5 025 000 ms is 5025 s, printed 83:45 with
// minutes not folded into hours.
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
        // Without artwork the card has no assets and so no large_text to read.
        track.artwork_url = "a.jpg";
        track.length_ms = c.length_ms;
        EXPECT_EQ(build_activity_json(track, now, service)["assets"]["large_text"], c.caption)
            << c.length_ms;
    }
}

// Timestamps appear only for the exact state "playing" with a nonzero length. start is now minus
// the whole seconds of position, so 61 500 ms counts as 61, and it stays at 0 when the clock is
// behind. end is start plus the length in seconds and stops at the largest uint64 rather than
// wrapping.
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
        // An empty expectation means the key must be absent, not present and null.
        if (c.timestamps.empty()) {
            EXPECT_FALSE(activity.contains("timestamps")) << c.name;
        } else {
            // ASSERT leaves the test at once, so the dump below never reads a missing key.
            ASSERT_TRUE(activity.contains("timestamps")) << c.name;
            EXPECT_EQ(activity["timestamps"].dump(), c.timestamps) << c.name;
        }
    }
}

TEST(DiscordText, TrimsEveryWhiteSpaceCodePointAndNothingElse) {
    const std::string white =
        "\t\n\v\f\r \u0085\u00a0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008"
        "\u2009\u200a\u2028\u2029\u202f\u205f\u3000";
    // Trimming both ends leaves "x", one unit, which is padded with a space to the two units
    // Discord wants.
    EXPECT_EQ(discord_text(white + "x" + white, "fallback"), "x ");
    // When the text is all white space, the fallback is returned as given, its own spaces kept.
    EXPECT_EQ(discord_text(white, "  fallback "), "  fallback ");
    // Zero-width space and the Mongolian vowel separator are not white space.
    EXPECT_EQ(discord_text("\u200bx\u180e", "f"), "\u200bx\u180e");
}

// Discord takes only UTF-8: a malformed byte goes as U+FFFD, one unit, and is never read past.
TEST(DiscordText, MalformedBytesBecomeReplacementCharacters) {
    // The replacement character is three UTF-8 bytes but one UTF-16 unit, so it counts as one
    // towards the 128.
    const std::string r = "\uFFFD";
    // A leading bad byte plus 127 letters make 128. After 127 letters, the cut-off four-byte
    // sequence leaves room for only one replacement. Each byte of the overlong form becomes its
    // own replacement, so 2 + 126 fill 128. Each byte of the encoded surrogate likewise gives one,
    // three in all.
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"\xff" + repeat("a", 200), r + repeat("a", 127)},
        {repeat("a", 127) + "\xF0\x9F", repeat("a", 127) + r},
        {" abc\xE2\x80", "abc" + r + r},                           // a cut-off sequence at the end
        {"\xC0\xAF" + repeat("b", 130), r + r + repeat("b", 126)}, // overlong form
        {"\xED\xA0\x80x", r + r + r + "x"},                        // an encoded surrogate
        {"\xE2\x80\xA8", "f "},                                    // U+2028 alone is blank
    };
    for (const auto& c : cases) {
        // The fallback "f" is used only when the repaired, trimmed text is empty, and is then
        // padded to two units.
        EXPECT_EQ(discord_text(c.text, "f"), c.expected);
    }
}

// Whatever the service sends, the card is one Discord takes: random texts of any code points and
// any length up to 10,000, in every text the card shows and in its link.
TEST(BuildActivityJson, AnyTextMakesACardDiscordTakes) {
    // A fixed seed makes the 400 rounds the same on every run, so a failure repeats.
    std::mt19937 random(20261214);
    // Code points from the places that matter: ASCII and white space, marks and joiners, the
    // Basic Multilingual Plane, the astral planes (two units each), regional indicators and
    // modifiers; never a surrogate, which UTF-8 cannot carry.
    const auto code_point = [&]() -> char32_t {
        static const char32_t specials[] = {' ',     '\t',   0xA0,   0x3000,  0x200B,  0x200D,
                                            0x0301,  0x20DD, 0xFE0F, 0x1F3FD, 0x1F1EB, 0x1F1F7,
                                            0xE0067, 0x1100, 0x1161, 0x11A8,  0x2800,  0xFFFD};
        // Values 3 and 4 both reach the default, so astral code points come two times in five.
        switch (random() % 5) {
        case 0:
            // Printable ASCII, 0x20 through 0x7E.
            return static_cast<char32_t>(0x20 + random() % 0x5F);
        case 1:
            return specials[random() % std::size(specials)];
        case 2: {
            const char32_t c = static_cast<char32_t>(random() % 0x10000);
            // All 2048 surrogate values map to one fixed Basic Multilingual Plane code point, so
            // this case never yields one.
            return c >= 0xD800 && c <= 0xDFFF ? 0x4E00 : c;
        }
        default:
            // 0x10000 plus less than 0x100000 reaches at most 0x10FFFF, the last code point.
            return static_cast<char32_t>(0x10000 + random() % 0x100000);
        }
    };
    const auto text = [&]() {
        // Mostly short or near the limits, now and then very long.
        static const std::size_t lengths[] = {0, 1, 2, 3, 63, 64, 65, 126, 127, 128, 129, 130};
        // One time in eight the length is anything up to 10 000 code points. Otherwise it is one
        // of the lengths around 0 to 3, 64 and 128.
        const std::size_t length =
            random() % 8 == 0 ? random() % 10'001 : lengths[random() % std::size(lengths)];
        std::u32string code_points;
        for (std::size_t i = 0; i < length; ++i) {
            code_points += code_point();
        }
        std::string out;
        // Encodes to UTF-8 by hand: one byte below 0x80, two below 0x800, three below 0x10000 and
        // four above. The lead byte carries the length marks, and each continuation byte is 0x80
        // plus six bits.
        for (const char32_t c : code_points) {
            char bytes[4];
            int n = 0;
            if (c < 0x80) {
                bytes[n++] = static_cast<char>(c);
            } else if (c < 0x800) {
                bytes[n++] = static_cast<char>(0xC0 | (c >> 6));
                bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
            } else if (c < 0x10000) {
                bytes[n++] = static_cast<char>(0xE0 | (c >> 12));
                bytes[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
            } else {
                bytes[n++] = static_cast<char>(0xF0 | (c >> 18));
                bytes[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
                bytes[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
            }
            // n holds the one to four bytes just written.
            out.append(bytes, static_cast<std::size_t>(n));
        }
        return out;
    };
    for (int round = 0; round < 400; ++round) {
        NowPlayingTrack track = night_drive();
        track.title = text();
        track.author = text();
        // One track in three has no album. The link, when present, always starts with the service,
        // so only its random tail and length vary.
        track.album_name = random() % 3 == 0 ? std::nullopt : std::optional(text());
        track.uri =
            random() % 3 == 0 ? std::nullopt : std::optional("https://orvalo.test/" + text());
        track.is_explicit = random() % 2 == 0;
        if (random() % 3 == 0) {
            track.transition = NowPlayingTransition{text()};
        }
        // Half the tracks have no length and so no timestamps. The rest take a random 32-bit count
        // of milliseconds, with timestamps since the worked example is playing.
        track.length_ms = random() % 2 == 0 ? 0 : random();
        const auto activity =
            build_activity_json(track, now, service, static_cast<MemberListShows>(random() % 3));
        // What goes over the wire is what Discord reads.
        const auto sent = nlohmann::json::parse(activity.dump());
        const auto refusal = discord_rules::activity_refusal(sent);
        // The failure message prints the round and the whole card, so the case can be found again
        // with the fixed seed.
        ASSERT_EQ(refusal, std::nullopt) << "round " << round << ": " << sent.dump();
    }
}

} // namespace
} // namespace presence
