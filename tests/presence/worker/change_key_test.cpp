/*
 * Checks the change key that decides whether a now-playing track differs from the one last seen.
 * The key is also checked against the member-list choice and against texts that hold separators. A
 * playing track's key follows the moment playback began, rounded to 5 s units, so small drift does
 * not change it. A non-playing track's key follows its position in whole seconds. The last test
 * checks that each IPC error kind maps to one of three fixed Discord failure messages.
 */
#include <gtest/gtest.h>

#include "presence/worker.hpp"

namespace presence {
namespace {

// The base track for every case: playing, 61 s into a 243 s track. Each case copies it and alters
// one thing.
NowPlayingTrack track() {
    NowPlayingTrack t;
    t.title = "Night Drive";
    t.author = "Example Band";
    t.length_ms = 243'000;
    t.position_ms = 61'000;
    t.playback_state = "playing";
    return t;
}

// With position 61,000 the start moment is 1,699,999,939,000 ms. That is 339,999,987.8 units of 5
// s, which rounds to 339,999,988.
constexpr std::uint64_t now_ms = 1'700'000'000'000;

TEST(ChangeKey, PlayingTrackKeyFollowsTheStartMomentInFiveSecondUnits) {
    const std::string base = change_key(track(), now_ms);
    const struct {
        const char* name;
        std::int64_t shift_ms; // added to the position
        bool same;
    } cases[] = {
        {"unchanged", 0, true},
        {"a fraction of a second of drift", 300, true},
        {"drift the other way", -300, true},
        {"seek forward 10 s", 10'000, false},
        {"seek back 5 s", -5'000, false},
    };
    // A shift of ±300 ms gives 987.74 or 987.86, both still 988. A seek forward of 10 s gives
    // 985.8, so 986, and a seek back of 5 s gives 988.8, so 989; both of those differ from the
    // base.
    for (const auto& c : cases) {
        NowPlayingTrack t = track();
        t.position_ms =
            static_cast<std::uint64_t>(static_cast<std::int64_t>(t.position_ms) + c.shift_ms);
        EXPECT_EQ(change_key(t, now_ms) == base, c.same) << c.name;
    }
    // Halves round up: a start moment of exactly 2.5 s past a unit belongs to the next unit.
    NowPlayingTrack at_half = track();
    at_half.position_ms = 0;
    // At position 0 the start moment equals the clock. 7,500 ms is 1.5 units and 12,499 ms is
    // 2.4998 units, and both round to 2. 7,499 ms is 1.4998 units and rounds to 1.
    EXPECT_TRUE(change_key(at_half, 7'500) == change_key(at_half, 12'499));
    EXPECT_FALSE(change_key(at_half, 7'499) == change_key(at_half, 7'500));
    // Playing from before the epoch, or a clock before it, counts from 0.
    at_half.position_ms = 90'000;
    // Both 0 − 90,000 and 1,000 − 90,000 fall below zero, so both clamp to a start of 0 and the
    // keys match.
    EXPECT_TRUE(change_key(at_half, 0) == change_key(at_half, 1'000));
}

TEST(ChangeKey, NotPlayingKeyFollowsThePositionInWholeSeconds) {
    NowPlayingTrack paused = track();
    paused.playback_state = "paused";
    const std::string base = change_key(paused, now_ms);
    EXPECT_EQ(change_key(paused, now_ms + 60'000), base); // the clock does not matter
    // 61,999 ms and 61,000 ms both truncate to 61 whole seconds; 62,000 ms is the first position
    // that gives 62.
    paused.position_ms = 61'999;
    EXPECT_EQ(change_key(paused, now_ms), base);
    paused.position_ms = 62'000;
    EXPECT_NE(change_key(paused, now_ms), base);
}

TEST(ChangeKey, EveryShownValueChangesTheKey) {
    const std::string base = change_key(track(), now_ms);
    // Each entry changes one field of a fresh copy of the base track, and a failure names the
    // entry's index.
    const std::function<void(NowPlayingTrack&)> changes[] = {
        [](auto& t) { t.title += "!"; },
        [](auto& t) { t.author = ""; },
        [](auto& t) { t.album_name = ""; },
        [](auto& t) { t.uri = ""; },
        [](auto& t) { t.artwork_url = "-"; },
        [](auto& t) { t.is_explicit = true; },
        [](auto& t) { t.length_ms += 1; },
        [](auto& t) { t.playback_state = "paused"; },
        [](auto& t) { t.transition = NowPlayingTransition{""}; },
    };
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        NowPlayingTrack t = track();
        changes[i](t);
        EXPECT_NE(change_key(t, now_ms), base) << "change " << i;
    }
    // sampled_at_ms is not part of the key, so sampling the same track again never counts as a
    // change.
    NowPlayingTrack resampled = track();
    resampled.sampled_at_ms = 42;
    EXPECT_EQ(change_key(resampled, now_ms), base);
}

TEST(ChangeKey, WhatTheMemberListNamesChangesTheKey) {
    // The key without a choice must equal the Orvalo key, so Orvalo is the default; all three
    // choices must give different keys.
    const std::string orvalo = change_key(track(), now_ms, MemberListShows::Orvalo);
    const std::string artist = change_key(track(), now_ms, MemberListShows::Artist);
    const std::string title = change_key(track(), now_ms, MemberListShows::Title);
    EXPECT_EQ(change_key(track(), now_ms), orvalo);
    EXPECT_NE(orvalo, artist);
    EXPECT_NE(orvalo, title);
    EXPECT_NE(artist, title);
}

TEST(ChangeKey, SeparatorsInsideTextsCannotMakeTwoTracksEqual) {
    // If title and author were simply joined with "|", both tracks would read A|B|C, yet their
    // keys must differ.
    NowPlayingTrack a = track();
    a.title = "A|B";
    a.author = "C";
    NowPlayingTrack b = track();
    b.title = "A";
    b.author = "B|C";
    EXPECT_NE(change_key(a, now_ms), change_key(b, now_ms));

    // Quotes inside a text must not make one album name read like an album followed by a uri.
    NowPlayingTrack quoted = track();
    quoted.album_name = "x\"|\"y";
    NowPlayingTrack plain = track();
    plain.album_name = "x";
    plain.uri = "y";
    EXPECT_NE(change_key(quoted, now_ms), change_key(plain, now_ms));
}

// NotFound and ConnectionRefused give open_discord, PermissionDenied gives discord_rejected, and
// every other listed kind gives discord_not_ready. The kind's name labels any failure.
TEST(DiscordFailureMessage, ChosenByKindAlone) {
    using ipc::IpcErrorKind;
    const struct {
        IpcErrorKind kind;
        std::string_view message;
    } cases[] = {
        {IpcErrorKind::NotFound, messages::open_discord},
        {IpcErrorKind::ConnectionRefused, messages::open_discord},
        {IpcErrorKind::PermissionDenied, messages::discord_rejected},
        {IpcErrorKind::WouldBlock, messages::discord_not_ready},
        {IpcErrorKind::TimedOut, messages::discord_not_ready},
        {IpcErrorKind::UnexpectedEof, messages::discord_not_ready},
        {IpcErrorKind::InvalidData, messages::discord_not_ready},
        {IpcErrorKind::BrokenPipe, messages::discord_not_ready},
        {IpcErrorKind::Other, messages::discord_not_ready},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(discord_failure_message(c.kind), c.message) << ipc::kind_name(c.kind);
    }
}

} // namespace
} // namespace presence
