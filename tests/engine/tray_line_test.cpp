/*
 * Checks tray_line, which turns an engine state, the engine's message and a now-playing record
 * given as JSON text into one tray line. Each case in the table is one input and its expected
 * line, and the loop runs them all. A linked, live track gets "Live on Discord: title — author".
 * The off and unlinked states get fixed words. Any other case keeps the engine's message as it is.
 */
#include "engine/tray_line.hpp"

#include <gtest/gtest.h>

namespace {

// Only title and author reach the expected live line; the null albumName and the lengthMs play no
// part in it.
constexpr const char* track =
    R"({"title":"Night Drive","author":"Example Band","albumName":null,"lengthMs":200000})";

TEST(TrayLine, SaysTheStateInOneLine) {
    struct Case {
        const char* state;
        const char* message;
        const char* now_playing;
        const char* line;
    };
    const Case cases[] = {
        {"connected", "This track is live on your Discord profile.", track,
         "Live on Discord: Night Drive \u2014 Example Band"},
        {"disabled", "Discord presence is off.", "", "Presence off"},
        {"needsDiscordToken", "This account link expired. Connect Discord again.", "",
         "Not linked"},
        {"idle", "Linked. Join a Orvalo session to publish a track.", "",
         "Linked. Join a Orvalo session to publish a track."},
        // Holding through a gap: the track is there, but not live.
        {"connecting", "Orvalo is changing tracks. Holding the current presence.", track,
         "Orvalo is changing tracks. Holding the current presence."},
        // A record without the names falls back to the engine's sentence.
        {"connected", "Mixing live on your Discord profile.", R"({"title":"X"})",
         "Mixing live on your Discord profile."},
        {"connected", "Mixing live on your Discord profile.", "not json",
         "Mixing live on your Discord profile."},
    };
    // The streamed state and record name the failing case, which the two compared lines alone
    // would not show.
    for (const Case& c : cases) {
        EXPECT_EQ(orvalo::engine::tray_line(c.state, c.message, c.now_playing), c.line)
            << c.state << " " << c.now_playing;
    }
}

} // namespace
