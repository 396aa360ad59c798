/*
 * Tests the controller's status, on/off switch, command numbering and worker wake-up against a
 * fake service, along with the PoisonMutex and exit_with helpers. update_status replaces the
 * stored status, while user calls such as set_enabled, restore_device_token and unlink rewrite it.
 * Each of those user calls, like notify_worker, must wake a thread blocked in wait. Several tests
 * run many threads at once and spin until a future is ready, relying on the test runner's time
 * limit rather than a timeout of their own. The death tests use the threadsafe style, which
 * re-runs the test binary for each death check.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "fixtures.hpp"
#include "presence/common/fatal.hpp"
#include "presence/common/poison_lock.hpp"

namespace presence {
namespace {

using testing::json_reply;
using testing::TestService;

class Controller : public ::testing::Test {
protected:
    TestService service;
    std::shared_ptr<PresenceController> controller = fixtures::controller(service);
};

// A fresh controller holds no token, so it starts in the state that asks for a link, with the
// switch already on and no track.
TEST_F(Controller, StartsWithTheInitialStatus) {
    const PresenceStatus status = controller->status();
    EXPECT_EQ(status.state, PresenceState::NeedsDiscordToken);
    EXPECT_EQ(status.message, "Connect your Discord account to publish Rich Presence.");
    EXPECT_TRUE(status.enabled);
    EXPECT_EQ(status.platform, "Linux");
    EXPECT_FALSE(status.paired);
    EXPECT_FALSE(status.now_playing.has_value());
    EXPECT_TRUE(controller->enabled());
    EXPECT_FALSE(controller->current_device_token().has_value());
    EXPECT_EQ(controller->base_url(), service.base_url());
}

TEST_F(Controller, SetEnabledWritesTheWholeStatus) {
    // In these rows the switch off always gives Disabled, whether or not a token is held. Only the
    // switch on with a token held reaches Connecting.
    struct Case {
        bool on;
        bool token;
        PresenceState state;
        const char* message;
    } cases[] = {
        {true, true, PresenceState::Connecting, "Checking what Orvalo is playing."},
        {true, false, PresenceState::NeedsDiscordToken,
         "Connect your Discord account to publish Rich Presence."},
        {false, true, PresenceState::Disabled, "Discord presence is off."},
        {false, false, PresenceState::Disabled, "Discord presence is off."},
    };
    for (const auto& c : cases) {
        // Clearing and then optionally restoring gives each row a known token state, whatever the
        // previous row left.
        controller->clear_device_token();
        if (c.token) {
            ASSERT_TRUE(controller->restore_device_token(fixtures::device_token).has_value());
        }
        // A track on screen is dropped by every call; the worker puts it back.
        PresenceStatus live;
        // A Connected status with a track is planted first, so the result shows that set_enabled
        // replaces the state, the message and the track rather than keeping them.
        live.state = PresenceState::Connected;
        live.message = std::string(messages::live);
        live.paired = c.token;
        live.now_playing = NowPlayingTrack{};
        controller->update_status(live);

        const PresenceStatus status = controller->set_enabled(c.on);
        EXPECT_EQ(status.state, c.state) << c.on << c.token;
        EXPECT_EQ(status.message, c.message) << c.on << c.token;
        EXPECT_EQ(status.enabled, c.on);
        EXPECT_EQ(status.paired, c.token);
        EXPECT_EQ(status.platform, "Linux");
        EXPECT_FALSE(status.now_playing.has_value());
        EXPECT_EQ(controller->enabled(), c.on);
        // The returned status is the one stored, so a caller can use the return value instead of
        // reading status() again.
        EXPECT_EQ(controller->status(), status);
    }
}

TEST_F(Controller, CommandNumbersStartAtOneAndNeverRepeat) {
    EXPECT_EQ(controller->next_command_number(), 1u);
    EXPECT_EQ(controller->next_command_number(), 2u);
    std::vector<std::thread> threads;
    std::vector<std::vector<std::uint64_t>> taken(4);
    // Four threads take 1000 numbers each with no lock of their own, so any race inside
    // next_command_number shows up as a repeat in the set.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i) {
                taken[t].push_back(controller->next_command_number());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::set<std::uint64_t> all;
    for (const auto& numbers : taken) {
        all.insert(numbers.begin(), numbers.end());
    }
    // The main thread took 1 and 2, so the 4000 thread values start at 3. Having 4000 distinct
    // values from 3 up to 4002 means no gaps and no repeats.
    EXPECT_EQ(all.size(), 4000u);
    EXPECT_EQ(*all.begin(), 3u);
    EXPECT_EQ(*all.rbegin(), 4002u);
}

// With nothing to wake them, both waits end by themselves (the test's own time limit catches one
// that does not); the worker's wait has seen no change when it ends so.
TEST_F(Controller, WaitEndsAfterItsTime) {
    controller->wait(1);
    const std::uint64_t generation = controller->change_generation();
    // This second form takes the generation the worker last saw, and a wait that ends by timing
    // out must leave that generation unchanged.
    controller->wait(1, generation);
    EXPECT_EQ(controller->change_generation(), generation);
}

TEST_F(Controller, EveryNotifierWakesAWaitingWorker) {
    ASSERT_TRUE(controller->restore_device_token(fixtures::device_token).has_value());
    // unlink, one of the notifiers, sends a DELETE to this path while a token is held, so the
    // route answers 204 at once.
    service.route("/api/presence/device", [](const auto&) { return json_reply(204, ""); });
    const std::function<void()> notifiers[] = {
        [&] { controller->set_enabled(false); },
        [&] { controller->set_enabled(true); },
        [&] { (void)controller->restore_device_token(fixtures::device_token); },
        [&] { controller->unlink(); },
        [&] { controller->notify_worker(); },
    };
    for (const auto& notify : notifiers) {
        std::atomic<bool> waiting{false};
        // A wait of an hour ends only through the notification (the test's own time limit
        // catches a miss).
        auto worker = std::async(std::launch::async, [&] {
            // The flag is set just before the wait, so the main thread knows the worker has
            // started. The worker may still not be asleep yet, which is why the loop below
            // repeats.
            waiting = true;
            controller->wait(3600);
        });
        while (!waiting) {
            std::this_thread::yield();
        }
        // Notify until the wait ends: a notification sent before the worker sleeps is lost.
        while (worker.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
            notify();
        }
        // get rethrows anything the worker threw, so a failed wait surfaces as an error in this
        // test.
        worker.get();
    }
}

TEST_F(Controller, CreateFailsWithAnUnreadableCaFile) {
    ControllerConfig config = testing::test_config(service);
    config.extra_ca_file = "/nonexistent/ca.pem";
    // An unreadable extra CA file makes create throw rather than return a controller.
    EXPECT_THROW(PresenceController::create(config), std::runtime_error);
}

// Many threads use the controller while the worker sleeps and wakes; run under ThreadSanitizer.
TEST_F(Controller, ConcurrentOperationsAgainstAWaitingWorker) {
    // Stub answers for the network calls the user threads make, so pair and fetch_audio_ticket
    // finish quickly instead of waiting on a missing route.
    service.route("/api/presence/pair", [](const auto&) {
        return json_reply(200, R"({"ok":true,"deviceToken":")" + fixtures::device_token +
                                   R"(","guildId":"1","expiresAt":"x"})");
    });
    service.route("/api/presence/audio-ticket", [](const auto&) {
        return json_reply(200, R"({"ok":true,"socketUrl":"wss://r","expiresAt":1})");
    });
    std::atomic<bool> stop{false};
    // This loop stands in for the worker. Each pass waits, reads the token and the switch, and
    // writes a status back, racing the user threads on all the shared state.
    auto worker = std::async(std::launch::async, [&] {
        while (!stop) {
            controller->wait(1);
            const auto token = controller->current_device_token();
            PresenceStatus next = controller->status();
            next.paired = token.has_value();
            next.enabled = controller->enabled();
            controller->update_status(next);
            controller->next_command_number();
        }
    });
    std::vector<std::thread> users;
    users.emplace_back([&] {
        for (int i = 0; i < 5; ++i) {
            EXPECT_TRUE(controller->pair("0123-4567-89AB").has_value());
        }
    });
    users.emplace_back([&] {
        for (int i = 0; i < 5; ++i) {
            (void)controller->fetch_audio_ticket();
        }
    });
    users.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
            controller->set_enabled(i % 2 == 0);
        }
    });
    users.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
            EXPECT_TRUE(controller->restore_device_token(fixtures::device_token).has_value());
        }
    });
    users.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            const PresenceStatus status = controller->status();
            EXPECT_EQ(status.platform, "Linux");
        }
    });
    users.emplace_back([&] {
        for (int i = 0; i < 5; ++i) {
            // Repeated starts followed by a completion whose result is ignored. Only clean
            // interleaving with the other threads is checked here.
            controller->start_discord_oauth();
        }
        (void)controller->complete_discord_oauth("c", "wrong");
    });
    for (auto& user : users) {
        user.join();
    }
    stop = true;
    // Setting stop alone may not end a worker asleep in wait, so the main thread keeps notifying
    // until the future is ready.
    while (worker.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        controller->notify_worker();
    }
    worker.get();
    // No thread unlinks or clears the token, so once pair and restore have installed one, a token
    // must still be held.
    EXPECT_TRUE(controller->has_device_token());
}

// ---- poisoned locks

TEST(PoisonMutexDeathTest, AHolderThatThrewStopsLaterUsers) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each message is given to its own PoisonMutex. Locking it again after a holder threw must end
    // the process with that message on stderr.
    const char* messages[] = {"presence state poisoned", "device token poisoned",
                              "pending oauth poisoned"};
    for (const char* message : messages) {
        EXPECT_DEATH(
            {
                PoisonMutex mutex(message);
                try {
                    auto guard = mutex.lock();
                    // The guard is destroyed while this throw unwinds, which is what marks the
                    // mutex. Catching the exception afterwards does not unmark it.
                    throw std::runtime_error("failed while holding the lock");
                } catch (const std::runtime_error&) {
                }
                auto again = mutex.lock();
            },
            message);
    }
}

TEST(PoisonMutex, AnOrdinaryUnlockDoesNotPoison) {
    PoisonMutex mutex("never");
    // Plain lock and release, repeated three times, leave the mutex usable.
    for (int i = 0; i < 3; ++i) {
        auto guard = mutex.lock();
    }
    // A guard taken while another exception is already in flight (for example in a destructor
    // during unwinding) is not blamed for it.
    try {
        struct Cleanup {
            PoisonMutex& m;
            ~Cleanup() { auto guard = m.lock(); }
        } cleanup{mutex};
        throw std::runtime_error("elsewhere");
    } catch (const std::runtime_error&) {
    }
    // Reaching this lock without the process dying shows that neither case marked the mutex.
    // SUCCEED only records that outcome.
    auto guard = mutex.lock();
    SUCCEED();
}

} // namespace
} // namespace presence

namespace presence {
namespace {

TEST(FatalStopDeathTest, StartUpFaultsPrintTheirMessageAndFail) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // exit_with writes "<what>: <reason>" and a newline to stderr and exits with code 1. The
    // anchored pattern fails on any extra output before or after that line.
    EXPECT_EXIT(exit_with("Orvalo Presence HTTP client could not start", "no CA"),
                ::testing::ExitedWithCode(1),
                "^Orvalo Presence HTTP client could not start: no CA\n$");
    EXPECT_EXIT(
        exit_with("Orvalo Presence worker could not start", "Resource temporarily unavailable"),
        ::testing::ExitedWithCode(1),
        "^Orvalo Presence worker could not start: Resource temporarily unavailable\n$");
}

} // namespace
} // namespace presence
