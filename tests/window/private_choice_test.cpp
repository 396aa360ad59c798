#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "window/private_choice.hpp"

// The command line's words for a private session, as the end the engine keeps.

namespace orvalo::window {
namespace {

TEST(PrivateSession, EachChoiceGivesItsEnd) {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    // 2025-12-06 06:46:40 in Berlin.
    constexpr std::int64_t now_s = 1'765'000'000;
    EXPECT_EQ(private_until_for("1h", now_s), now_s + 3600);
    EXPECT_EQ(private_until_for("on", now_s), -1);
    EXPECT_EQ(private_until_for("off", now_s), 0);
    // Midnight in Berlin, 23:00 UTC.
    EXPECT_EQ(private_until_for("until-tomorrow", now_s), 1'765'062'000);
    // 01:00 on the day summer time ends: the next midnight is 24 real hours on, though the local
    // day is 25 hours long.
    EXPECT_EQ(private_until_for("until-tomorrow", 1'761'433'200), 1'761'519'600);
    for (const char* other : {"", "1H", "2h", "tomorrow", "until-tomorrow "}) {
        EXPECT_EQ(private_until_for(other, now_s), std::nullopt) << other;
    }
    ::setenv("TZ", "UTC", 1);
    ::tzset();
}

} // namespace
} // namespace orvalo::window
