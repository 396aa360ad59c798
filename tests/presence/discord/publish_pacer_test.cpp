/*
 * Checks a pacer that records when commands were sent and decides whether one more may go: a sixth
 * is held until twenty seconds have passed since the oldest of the last five. Each case builds its
 * own pacer, records sends as offsets from one fixed instant and then asks at one instant. The
 * second test also asks how many sends are still in the window and from when no more than a given
 * count remain. The last test shows that reset clears every record.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "presence/discord/publish_pacer.hpp"

namespace presence {
namespace {

using namespace std::chrono_literals;
using TimePoint = PublishPacer::TimePoint;

// Every recorded and asked time is an offset from this one instant, so each expectation depends
// only on the offsets in its case.
const TimePoint t0 = TimePoint{} + 1000s;

// Worked: with sends at 0, 1, 2, 3 and 4 s the oldest of five is at 0, so 19.999 s is refused and
// 20 s is allowed. After a sixth send at 20 s the last five start at 1 s, so the limit moves to 21
// s.
TEST(PublishPacer, TheSixthCommandWaitsTwentySecondsFromTheOldestOfTheLastFive) {
    const struct {
        const char* name;
        std::vector<std::chrono::milliseconds> sent; // after t0
        std::chrono::milliseconds asked;             // after t0
        bool allowed;
    } cases[] = {
        {"nothing sent yet", {}, 0ms, true},
        {"four in one instant", {0ms, 0ms, 0ms, 0ms}, 0ms, true},
        {"five in one instant", {0ms, 0ms, 0ms, 0ms, 0ms}, 0ms, false},
        {"a moment before the oldest leaves", {0ms, 1s, 2s, 3s, 4s}, 19'999ms, false},
        {"the moment the oldest leaves", {0ms, 1s, 2s, 3s, 4s}, 20s, true},
        {"only the last five count", {0ms, 1s, 2s, 3s, 4s, 20s}, 20'999ms, false},
        {"only the last five count, later", {0ms, 1s, 2s, 3s, 4s, 20s}, 21s, true},
    };
    for (const auto& c : cases) {
        // A new pacer for each case, so no case sees the records of the one before.
        PublishPacer pacer;
        for (const auto offset : c.sent) {
            pacer.record(t0 + offset);
        }
        EXPECT_EQ(pacer.allows(t0 + c.asked), c.allowed) << c.name;
    }
}

// What the worker asks to tell a command sent in a crowd, and when the crowd has thinned out.
TEST(PublishPacer, CountsTheCommandsOfTheLastTwentySecondsAndWhenFewerRemain) {
    // Worked: the window drops a send exactly twenty seconds old, so at 22 s sends at 0, 1 and 2 s
    // count zero. calm_from(2) for sends at 0, 1 and 2 s is 20 s, when only two remain. With five
    // sends, three must leave and the third leaves at 22 s. A sixth send at 20 s moves that to 23
    // s.
    const struct {
        const char* name;
        std::vector<std::chrono::milliseconds> sent; // after t0
        std::chrono::milliseconds asked;             // after t0
        std::size_t within;
        std::optional<std::chrono::milliseconds> two_at_most_from; // none: already
    } cases[] = {
        {"nothing sent", {}, 0ms, 0, std::nullopt},
        {"two sent", {0ms, 1s}, 1s, 2, std::nullopt},
        {"three sent", {0ms, 1s, 2s}, 2s, 3, 20s},
        {"five sent", {0ms, 1s, 2s, 3s, 4s}, 4s, 5, 22s},
        {"the oldest has just left", {0ms, 1s, 2s, 3s, 4s}, 20s, 4, 22s},
        {"after a held sixth", {0ms, 1s, 2s, 3s, 4s, 20s}, 20s, 5, 23s},
        {"a moment before the third leaves", {0ms, 1s, 2s, 3s, 4s, 20s}, 22'999ms, 3, 23s},
        {"all gone", {0ms, 1s, 2s}, 22s, 0, 20s},
    };
    for (const auto& c : cases) {
        PublishPacer pacer;
        for (const auto offset : c.sent) {
            pacer.record(t0 + offset);
        }
        EXPECT_EQ(pacer.within_window(t0 + c.asked), c.within) << c.name;
        // calm_from takes no instant and depends only on what was recorded, so its expectation is
        // the same whatever time the case asked at.
        EXPECT_EQ(pacer.calm_from(2),
                  c.two_at_most_from ? t0 + *c.two_at_most_from : TimePoint::min())
            << c.name;
    }
}

TEST(PublishPacer, ANewConnectionStartsWithAnEmptyWindow) {
    PublishPacer pacer;
    for (int i = 0; i < 5; ++i) {
        pacer.record(t0);
    }
    ASSERT_FALSE(pacer.allows(t0));
    // Clearing the records is the only change between the two asks at the same instant.
    pacer.reset();
    EXPECT_TRUE(pacer.allows(t0));
}

} // namespace
} // namespace presence
