#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <glib.h>

#include "presence/settings/settings_watch.hpp"
#include "scratch_folder.hpp"

// The user's hand edits of settings.ini are noticed: written in place, saved the way editors save
// (a new file renamed over the old), removed, and made through a link to a dotfiles copy.

namespace presence {
namespace settings_watch_test {

namespace fs = std::filesystem;

class SettingsWatchTest : public ::testing::Test {
protected:
    // Runs the main context until the watch has told of a change. The limit only keeps a
    // missed change from hanging the run.
    bool told() {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (changes == 0 && std::chrono::steady_clock::now() < give_up) {
            g_main_context_iteration(nullptr, FALSE);
            g_usleep(5000);
        }
        const bool seen = changes > 0;
        changes = 0;
        return seen;
    }

    // Lets events of earlier steps arrive and be told before the next step.
    void quiet() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
        while (std::chrono::steady_clock::now() < until) {
            g_main_context_iteration(nullptr, FALSE);
            g_usleep(5000);
        }
        changes = 0;
    }

    static void write(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }

    testing::ScratchFolder scratch{"orvalo-settings-watch"};
    const fs::path folder = scratch.path() / "app.orvalo.Presence";
    const fs::path file = folder / "settings.ini";
    int changes = 0;
};

TEST_F(SettingsWatchTest, AnEditInPlaceASaveByRenameAndARemovalAreEachTold) {
    fs::create_directories(folder);
    write(file, "[Presence]\n");
    const SettingsWatch watch(file, [this] { ++changes; });

    const std::function<void()> steps[] = {
        [&] { write(file, "[Presence]\nKeepRunning=true\n"); },
        [&] {
            write(folder / ".settings.ini.new", "[Presence]\nMemberListShows=artist\n");
            fs::rename(folder / ".settings.ini.new", file);
        },
        [&] { fs::remove(file); },
        [&] { write(file, "[Presence]\n"); },
    };
    int step = 0;
    for (const auto& change : steps) {
        SCOPED_TRACE(step++);
        quiet();
        change();
        EXPECT_TRUE(told());
    }
    // A file beside it is not the settings.
    quiet();
    write(folder / "other.ini", "x");
    quiet();
    EXPECT_EQ(changes, 0);
}

TEST_F(SettingsWatchTest, AnEditOfTheCopyALinkLeadsToIsTold) {
    const fs::path dotfiles = scratch.path() / "dotfiles";
    fs::create_directories(dotfiles);
    fs::create_directories(folder);
    write(dotfiles / "settings.ini", "[Presence]\n");
    write(dotfiles / "elsewhere.ini", "[Presence]\n");
    fs::create_symlink(dotfiles / "settings.ini", file);
    const SettingsWatch watch(file, [this] { ++changes; });

    quiet();
    write(dotfiles / "settings.ini", "[Presence]\nKeepRunning=true\n");
    EXPECT_TRUE(told());

    // Pointed elsewhere, the link is followed to its new copy.
    quiet();
    fs::remove(file);
    fs::create_symlink(dotfiles / "elsewhere.ini", file);
    EXPECT_TRUE(told());
    quiet();
    write(dotfiles / "elsewhere.ini", "[Presence]\nKeepRunning=false\n");
    EXPECT_TRUE(told());
}

} // namespace settings_watch_test
} // namespace presence
