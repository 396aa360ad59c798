// The pool of blocking tasks: tasks run side by side, and nothing outlives the pool.

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/thread_per_task_runner.hpp"

namespace orvalo {
namespace {

using namespace std::chrono_literals;

// The first task waits for the second; run one after the other, it would give up.
TEST(ThreadPerTaskRunner, RunsTasksSideBySide) {
    ThreadPerTaskRunner pool;
    std::promise<void> second_started;
    auto second = second_started.get_future();
    std::promise<bool> first_saw_second;
    auto result = first_saw_second.get_future();
    ASSERT_TRUE(pool.spawn(
        [&] { first_saw_second.set_value(second.wait_for(20s) == std::future_status::ready); }));
    ASSERT_TRUE(pool.spawn([&] { second_started.set_value(); }));
    EXPECT_TRUE(result.get());
}

TEST(ThreadPerTaskRunner, JoinsRunningTasksWhenDestroyed) {
    std::atomic<int> finished{0};
    {
        ThreadPerTaskRunner pool;
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(pool.spawn([&] {
                std::this_thread::sleep_for(50ms);
                finished.fetch_add(1);
            }));
        }
    }
    EXPECT_EQ(finished.load(), 4);
}

// What a task holds is released when it ends, not when the pool next looks at it.
TEST(ThreadPerTaskRunner, ReleasesATasksCapturesWhenItEnds) {
    ThreadPerTaskRunner pool;
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    std::promise<void> ran;
    auto done = ran.get_future();
    ASSERT_TRUE(pool.spawn([held = std::move(held), &ran] { ran.set_value(); }));
    done.wait();
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         !watch.expired() && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(watch.expired());
}

} // namespace
} // namespace orvalo
