#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "presence/controller.hpp"
#include "support/test_service.hpp"

namespace presence {
namespace {

// Whether thread `tid` of this process is asleep in the kernel ('S' in /proc): a thread that has
// announced itself and then sleeps with nothing else to wait on is inside the worker's wait.
bool asleep(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto name_end = line.rfind(')');
    return name_end != std::string::npos && line.size() > name_end + 2 && line[name_end + 2] == 'S';
}

// A real thread asleep in the worker's wait (an hour long, as the worker's wait between polls
// when nothing happens) must return after each of these: the change moves the generation the
// wait watches and wakes it. The thread is seen asleep before the change is made, so the
// notification is what ends the wait; a change made before it slept would end it as well (the
// generation has moved), so the order never makes the test fail by itself.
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
        const std::uint64_t generation = controller->change_generation();
        std::atomic<pid_t> sleeper_tid{0};
        auto sleeper = std::async(std::launch::async, [&] {
            sleeper_tid = static_cast<pid_t>(::syscall(SYS_gettid));
            controller->wait(3600, generation);
        });
        while (sleeper_tid == 0 || !asleep(sleeper_tid)) {
            std::this_thread::yield();
        }
        wakers[i]();
        EXPECT_NE(controller->change_generation(), generation) << "waker " << i;
        if (controller->change_generation() == generation) {
            // Let the hour-long wait go, so that the failure is reported rather than waited out.
            controller->set_enabled(!controller->enabled());
        }
        sleeper.get();
    }
}

} // namespace
} // namespace presence
