// The shipped engine as the program starts it.

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "engine/start_engine.hpp"

namespace orvalo {
namespace {

std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) {
        return names;
    }
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    closedir(dir);
    return names;
}

// Says why the child fails, then ends it: the death test shows the child's output only.
[[noreturn]] void child_fails(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

TEST(ControllerStartDeathTest, StartsTheNamedDetachedWorker) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a child process, so that the worker thread does not outlive the test.
    EXPECT_EXIT(
        {
            // A home of its own with nothing saved, and no session bus: the keyring is found
            // missing at once, whatever the desktop running the tests holds.
            char pattern[] = "/tmp/orvalo-start-XXXXXX";
            if (::mkdtemp(pattern) == nullptr) {
                child_fails("could not make a private home under /tmp");
            }
            const std::string home = pattern;
            for (const char* name :
                 {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
                ::setenv(name, home.c_str(), 1);
            }
            ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + home + "/no-bus").c_str(), 1);

            std::mutex mutex;
            std::condition_variable changed;
            auto controller = start_engine([&] {
                std::lock_guard lock(mutex);
                changed.notify_all();
            });
            // The worker names itself before it reads the saved link, and the end of that read
            // is the first status it makes: once the status leaves the reading, the worker ran.
            // The bound only keeps a broken start from hanging the run.
            {
                std::unique_lock lock(mutex);
                changed.wait_for(lock, std::chrono::minutes(1), [&] {
                    return controller->status() == presence::PresenceStatus{};
                });
            }
            const presence::PresenceStatus status = controller->status();
            const std::vector<std::string> names = thread_names();
            std::filesystem::remove_all(home);
            if (status != presence::PresenceStatus{}) {
                child_fails("after a minute the status is still " + to_json(status).dump() +
                            ", not the one without a link");
            }
            if (std::ranges::find(names, "orvalo-discord-") == names.end()) {
                std::string listed;
                for (const auto& name : names) {
                    listed += " \"" + name + "\"";
                }
                child_fails("no thread named \"orvalo-discord-\"; the threads:" + listed);
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace orvalo
