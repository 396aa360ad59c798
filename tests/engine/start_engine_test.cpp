// The shipped engine as the program starts it.

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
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

TEST(ControllerStartDeathTest, StartsTheNamedDetachedWorker) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a child process, so that the worker thread does not outlive the test.
    EXPECT_EXIT(
        {
            auto controller = start_engine();
            bool found = false;
            for (int i = 0; i < 200 && !found; ++i) {
                for (const auto& name : thread_names()) {
                    found = found || name == "orvalo-discord-";
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            const bool initial = controller->status() == presence::PresenceStatus{};
            std::_Exit(found && initial ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace orvalo
