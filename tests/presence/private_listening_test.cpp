#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "presence/common/private_listening.hpp"
#include "presence/kept_off.hpp"

// What the user keeps off Discord: the hide list's whole-text match after trimming and Unicode
// case folding, and whether a private session holds, with the sentence that says until when.

namespace presence {
namespace private_listening_test {

NowPlayingTrack track(std::string title, std::string author) {
    NowPlayingTrack t;
    t.title = std::move(title);
    t.author = std::move(author);
    t.playback_state = "playing";
    return t;
}

TEST(HideList, AnEntryHidesATrackWhoseArtistOrTitleItEqualsTrimmedAndCaseFolded) {
    struct Case {
        const char* entry;
        const char* title;
        const char* artist;
        std::optional<HiddenBy> hidden;
    };
    const Case cases[] = {
        {"Example Band", "Night Drive", "Example Band", HiddenBy::Artist},
        {"  example BAND\t", "Night Drive", "Example Band", HiddenBy::Artist},
        {"night drive", "Night Drive", "Example Band", HiddenBy::Title},
        {"Example Band", "Night Drive", "\u00a0Example Band ", HiddenBy::Artist},
        // Case folding beyond ASCII: ß folds to ss, Ö to ö, in either encoding of the umlaut.
        {"STRASSE", "Straße", "Example Band", HiddenBy::Title},
        {"bjo\u0308rk", "Night Drive", "BJÖRK", HiddenBy::Artist},
        {"ΣΊΣΥΦΟΣ", "σίσυφος", "Example Band", HiddenBy::Title},
        // The whole text, never a part of it, and no patterns.
        {"Example", "Night Drive", "Example Band", std::nullopt},
        {"Example Band and Friends", "Night Drive", "Example Band", std::nullopt},
        {"Night*", "Night Drive", "Example Band", std::nullopt},
        {"", "", "Example Band", std::nullopt},
        {"   ", "Night Drive", "   ", std::nullopt},
        // The artist is named first when both match.
        {"Same", "Same", "Same", HiddenBy::Artist},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " / " + c.title + " / " + c.artist);
        EXPECT_EQ(hidden_by(track(c.title, c.artist), {"Someone Else", c.entry}), c.hidden);
    }
    EXPECT_EQ(hidden_by(track("Night Drive", "Example Band"), {}), std::nullopt);
    // Bytes that are not text match nothing but themselves.
    EXPECT_EQ(hidden_by(track("\xff", "Example Band"), {"x"}), std::nullopt);
}

TEST(HideList, TheListIsKeptTrimmedWithoutEmptyEntriesOrRepeats) {
    EXPECT_EQ(tidy_hide_list({" Björk ", "", "BJO\u0308RK", "Song 2", " \t ", "song 2", "AC;DC"}),
              (std::vector<std::string>{"Björk", "Song 2", "AC;DC"}));
}

TEST(PrivateSession, HoldsUntilItsEndOrUntilTurnedOff) {
    constexpr std::uint64_t now_ms = 1'765'000'000'000;
    struct Case {
        std::int64_t until;
        bool holds;
    };
    const Case cases[] = {
        {0, false},
        {private_until_turned_off, true},
        {1'765'000'001, true},
        {1'765'000'000, false}, // the end itself is over
        {1'764'999'000, false}, // a time in the past counts as off
        {-2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.until);
        EXPECT_EQ(private_at(c.until, now_ms), c.holds);
        CardOptions options;
        options.private_until = c.until;
        EXPECT_EQ(kept_off_reason(options, nullptr, now_ms).has_value(), c.holds);
    }
}

TEST(PrivateSession, TheSentenceSaysUntilWhenInLocalTime) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // 2025-12-06 05:46:40 UTC.
    constexpr std::uint64_t now_ms = 1'765'000'000'000;
    EXPECT_EQ(private_sentence(1'765'000'000 + 3600, now_ms),
              "Private until 06:46: Discord shows nothing.");
    EXPECT_EQ(private_sentence(1'765'000'000 + 2 * 86'400, now_ms),
              "Private until 2025-12-08 05:46: Discord shows nothing.");
    EXPECT_EQ(private_sentence(private_until_turned_off, now_ms),
              "Private until you turn it off: Discord shows nothing.");

    // Private outranks the hide list; outside a session the list says which text matched.
    CardOptions options;
    options.hidden_texts = {"Night Drive"};
    const NowPlayingTrack song = track("Night Drive", "Example Band");
    EXPECT_EQ(kept_off_reason(options, &song, now_ms),
              "Hidden from Discord: this title is on your hide list.");
    options.hidden_texts = {"example band"};
    EXPECT_EQ(kept_off_reason(options, &song, now_ms),
              "Hidden from Discord: this artist is on your hide list.");
    options.private_until = private_until_turned_off;
    EXPECT_EQ(kept_off_reason(options, &song, now_ms),
              "Private until you turn it off: Discord shows nothing.");
    EXPECT_EQ(kept_off_reason(CardOptions{}, &song, now_ms), std::nullopt);
}

} // namespace private_listening_test
} // namespace presence
