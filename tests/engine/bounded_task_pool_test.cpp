// The pool of blocking tasks: tasks run side by side up to the thread limit, a full queue refuses
// more, and nothing outlives the pool.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "engine/bounded_task_pool.hpp"

namespace orvalo {
namespace {

using namespace std::chrono_literals;

// Holds tasks until opened.
class Gate {
public:
    void wait() { opened_.wait(); }
    void open() { promise_.set_value(); }

private:
    std::promise<void> promise_;
    std::shared_future<void> opened_ = promise_.get_future().share();
};

// The first task waits for the second; run one after the other, it would give up.
TEST(BoundedTaskPool, RunsTasksSideBySide) {
    BoundedTaskPool pool;
    std::promise<void> second_started;
    auto second = second_started.get_future();
    std::promise<bool> first_saw_second;
    auto result = first_saw_second.get_future();
    ASSERT_TRUE(pool.spawn(
        [&] { first_saw_second.set_value(second.wait_for(20s) == std::future_status::ready); }));
    ASSERT_TRUE(pool.spawn([&] { second_started.set_value(); }));
    EXPECT_TRUE(result.get());
}

// However many calls arrive, no more threads run than the limit and no more tasks wait than the
// queue holds; a refused task is released unrun, and the accepted ones all run.
TEST(BoundedTaskPool, KeepsToItsThreadAndQueueLimits) {
    Gate gate;
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> finished{0};
    auto task = [&] {
        const int now = running.fetch_add(1) + 1;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        gate.wait();
        running.fetch_sub(1);
        finished.fetch_add(1);
    };
    {
        BoundedTaskPool pool(
            BoundedTaskPool::Limits{.threads = 2, .queued = 3, .reserved_threads = 0});
        ASSERT_TRUE(pool.spawn(task));
        ASSERT_TRUE(pool.spawn(task));
        for (auto deadline = std::chrono::steady_clock::now() + 10s;
             running.load() < 2 && std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(5ms);
        }
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(pool.spawn(task));
        }
        // Two run and three wait: the queue is full.
        auto held = std::make_shared<int>(1);
        std::weak_ptr<int> watch = held;
        bool refused_ran = false;
        EXPECT_FALSE(pool.spawn([held = std::move(held), &refused_ran] { refused_ran = true; }));
        EXPECT_TRUE(watch.expired());
        gate.open();
        for (auto deadline = std::chrono::steady_clock::now() + 10s;
             finished.load() < 5 && std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_FALSE(refused_ran);
    }
    EXPECT_EQ(finished.load(), 5);
    EXPECT_EQ(most.load(), 2);
}

// A flood of ordinary tasks that fills every place they may take leaves a reserved task (a
// sign-in's completion) its own thread and place: it runs while they all still wait.
TEST(BoundedTaskPool, AReservedTaskRunsWhileOrdinaryOnesFillThePool) {
    Gate gate;
    std::atomic<int> ordinary_ran{0};
    std::promise<void> reserved_ran;
    auto reserved = reserved_ran.get_future();
    {
        BoundedTaskPool pool(BoundedTaskPool::Limits{
            .threads = 3, .queued = 2, .reserved_threads = 1, .reserved_queued = 1});
        std::atomic<int> started{0};
        auto ordinary = [&] {
            started.fetch_add(1);
            gate.wait();
            ordinary_ran.fetch_add(1);
        };
        // Two run (the third thread is kept), then two wait and the queue is full.
        ASSERT_TRUE(pool.spawn(ordinary));
        ASSERT_TRUE(pool.spawn(ordinary));
        for (auto deadline = std::chrono::steady_clock::now() + 10s;
             started.load() < 2 && std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_TRUE(pool.spawn(ordinary));
        ASSERT_TRUE(pool.spawn(ordinary));
        EXPECT_FALSE(pool.spawn(ordinary));
        ASSERT_TRUE(pool.spawn_reserved([&] { reserved_ran.set_value(); }));
        EXPECT_EQ(reserved.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(ordinary_ran.load(), 0);
        gate.open();
        for (auto deadline = std::chrono::steady_clock::now() + 10s;
             ordinary_ran.load() < 4 && std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(5ms);
        }
    }
    EXPECT_EQ(ordinary_ran.load(), 4);
}

// Destroying the pool waits for the running task and destroys the waiting ones unrun, so that
// what they hold (a call's answer) is released.
TEST(BoundedTaskPool, WaitsForRunningTasksAndDropsWaitingOnesWhenDestroyed) {
    std::atomic<bool> first_finished{false};
    std::atomic<bool> second_ran{false};
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    std::promise<void> first_started;
    auto started = first_started.get_future();
    {
        BoundedTaskPool pool(BoundedTaskPool::Limits{.threads = 1, .queued = 4});
        ASSERT_TRUE(pool.spawn([&] {
            first_started.set_value();
            std::this_thread::sleep_for(50ms);
            first_finished = true;
        }));
        ASSERT_TRUE(pool.spawn([held = std::move(held), &second_ran] { second_ran = true; }));
        started.wait();
    }
    EXPECT_TRUE(first_finished.load());
    EXPECT_FALSE(second_ran.load());
    EXPECT_TRUE(watch.expired());
}

// What a task holds is released when it ends, not when the pool next looks at it.
TEST(BoundedTaskPool, ReleasesATasksCapturesWhenItEnds) {
    BoundedTaskPool pool;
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
