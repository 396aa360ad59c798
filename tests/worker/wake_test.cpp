#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "presence/controller.hpp"
#include "support/test_service.hpp"

namespace presence {
namespace {

using namespace std::chrono_literals;

// A real thread sleeping in wait(5) must return soon after each of these, long before 5 s.
TEST(WorkerWake, SwitchRestoredTokenAndCardChoicesEndTheSleepAtOnce) {
    testing::TestService service;
    auto controller = PresenceController::create(testing::test_config(service));
    const std::string token(48, 'k');

    const std::function<void()> wakers[] = {
        [&] { controller->set_enabled(false); },
        [&] { controller->set_enabled(true); },
        [&] { ASSERT_TRUE(controller->restore_device_token(token).has_value()); },
        [&] { controller->set_card_options({.member_list_shows = MemberListShows::Title}); },
        [&] { controller->set_card_options({.when_paused = WhenPaused::ClearAfterFiveMinutes}); },
    };
    for (std::size_t i = 0; i < std::size(wakers); ++i) {
        std::atomic<bool> waiting{false};
        auto sleeper = std::async(std::launch::async, [&] {
            waiting = true;
            controller->wait(5);
        });
        while (!waiting) {
            std::this_thread::yield();
        }
        // Give the thread time to reach the condition variable; a notification is not
        // remembered, so waking it before it waits would prove nothing.
        std::this_thread::sleep_for(200ms);
        wakers[i]();
        // Generous: anything short of the full 5 s shows the sleep was cut short.
        ASSERT_EQ(sleeper.wait_for(4s), std::future_status::ready) << "waker " << i;
    }
}

} // namespace
} // namespace presence
