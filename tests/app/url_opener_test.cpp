// Opening the sign-in page with the desktop's URL openers, found on a PATH of fake openers.

#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "app/url_opener.hpp"

namespace orvalo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets its own fresh directory under /tmp, holding the fake openers, the PATH
// directories and the files the fakes write; TearDown removes it.
class UrlOpenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place and creates the directory with owner-only access.
        char pattern[] = "/tmp/orvalo-opener-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override { fs::remove_all(root); }

    // A fake opener that writes its name and its arguments, NUL-separated, to <root>/<name>.out.
    fs::path fake(const std::string& dir, const std::string& name, bool executable = true) {
        fs::create_directories(root / dir);
        const fs::path program = root / dir / name;
        // The script writes to a .tmp file and then renames it, so the .out file appears only when
        // complete and a reader polling for it never sees half a record.
        std::ofstream(program) << "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > '"
                               << (root / (name + ".tmp")).string() << "'\nmv '"
                               << (root / (name + ".tmp")).string() << "' '"
                               << (root / (name + ".out")).string() << "'\n";
        // A non-executable fake is readable only, so the opener must pass it over.
        fs::permissions(program, executable ? fs::perms::owner_all : fs::perms::owner_read);
        return program;
    }

    // Joins the given directories under the root with ':' in order, as PATH expects.
    std::string path_of(std::initializer_list<std::string> dirs) {
        std::string path;
        for (const auto& dir : dirs) {
            path += (path.empty() ? "" : ":") + (root / dir).string();
        }
        return path;
    }

    // The arguments a fake opener received (after its own path), once it has run.
    std::optional<std::vector<std::string>> arguments_of(const std::string& name) {
        const fs::path out = root / (name + ".out");
        // Polls every 20 ms for up to 10 s, since open may return before the opener has run;
        // nullopt means it never wrote its record.
        for (auto deadline = std::chrono::steady_clock::now() + 10s;
             !fs::exists(out) && std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(20ms);
        }
        if (!fs::exists(out)) {
            return std::nullopt;
        }
        std::ifstream in(out, std::ios::binary);
        std::vector<std::string> args;
        // printf ends each argument with a NUL, so splitting at NUL gives them back even when they
        // hold spaces or newlines.
        for (std::string arg; std::getline(in, arg, '\0');) {
            args.push_back(arg);
        }
        if (!args.empty()) {
            // Drops $0, the fake's own path.
            args.erase(args.begin());
        }
        return args;
    }

    fs::path root;
};

TEST_F(UrlOpenerTest, TriesTheOpenersInTurnUntilOneStarts) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> fakes; // dir, program
        std::vector<std::string> path_dirs;
        std::string expected_program;
        // Arguments expected before the URL, such as "open" for gio.
        std::vector<std::string> expected_leading_args;
        std::vector<std::string> not_programs; // directories in the way, relative to the root
    };
    const std::string url = "https://discord.test/oauth2/authorize?client_id=1";
    const Case cases[] = {
        {"xdg-open first", {{"a", "xdg-open"}, {"a", "gio"}}, {"a"}, "xdg-open", {}, {}},
        {"first missing, gio present", {{"b", "gio"}}, {"a", "b"}, "gio", {"open"}, {}},
        {"later PATH entry", {{"b", "gnome-open"}}, {"a", "b"}, "gnome-open", {}, {}},
        {"kde-open last", {{"a", "kde-open"}}, {"a"}, "kde-open", {}, {}},
        {"a directory of the same name is passed over",
         {{"b", "xdg-open"}},
         {"a", "b"},
         "xdg-open",
         {},
         {"a/xdg-open"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty root, so no fake left by an earlier case can be found.
        fs::remove_all(root);
        fs::create_directories(root);
        for (const auto& [dir, program] : c.fakes) {
            fake(dir, program);
        }
        // Directory a always exists, so a PATH entry without fakes is a real empty directory
        // rather than a missing one.
        fs::create_directories(root / "a");
        for (const auto& dir : c.not_programs) {
            fs::create_directories(root / dir);
        }
        std::string path;
        for (const auto& dir : c.path_dirs) {
            path += (path.empty() ? "" : ":") + (root / dir).string();
        }
        // Example: in "first missing, gio present" PATH is root/a:root/b and a is empty, so
        // xdg-open is not found and gio in b receives "open" and the URL.
        SpawnUrlOpener opener(path);
        ASSERT_TRUE(opener.open(url));
        auto expected = c.expected_leading_args;
        expected.push_back(url);
        EXPECT_EQ(arguments_of(c.expected_program), expected);
    }
}

// Neither a read-only file nor a directory counts as a program, and a missing PATH directory adds
// nothing, so open reports failure.
TEST_F(UrlOpenerTest, ReportsFailureWhenNoOpenerCanStart) {
    fake("a", "xdg-open", /*executable=*/false);
    fs::create_directories(root / "a" / "gio"); // a directory is not a program
    SpawnUrlOpener opener(path_of({"a", "missing"}));
    EXPECT_FALSE(opener.open("https://discord.test/"));
}

TEST_F(UrlOpenerTest, AnAddressFullOfShellCharactersArrivesAsOneArgument) {
    fake("a", "xdg-open");
    // The URL carries quotes, a newline and a command substitution that would create "pwned"; the
    // test expects it back as one argument and no such file.
    const std::string url = "https://discord.test/a?b=1&c=$(touch " + (root / "pwned").string() +
                            ")`id`;x|y>z<w \"'\\*?{a,b}~ \n#end";
    SpawnUrlOpener opener(path_of({"a"}));
    ASSERT_TRUE(opener.open(url));
    EXPECT_EQ(arguments_of("xdg-open"), std::vector<std::string>{url});
    EXPECT_FALSE(fs::exists(root / "pwned"));
}

// Zombie children of this process (state Z in /proc/<pid>/stat with our pid as parent).
int zombie_children() {
    int zombies = 0;
    DIR* proc = ::opendir("/proc");
    while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
        // Entries that are not processes have no stat file and fail the getline check.
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) {
            continue;
        }
        // The command name sits in parentheses and may hold spaces or ')', so fields are read from
        // past the last ')': state, then parent pid.
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        char state = 0;
        long parent = 0;
        rest >> state >> parent;
        zombies += (state == 'Z' && parent == ::getpid()) ? 1 : 0;
    }
    if (proc) {
        ::closedir(proc);
    }
    return zombies;
}

TEST_F(UrlOpenerTest, FinishedOpenersAreReaped) {
    fake("a", "xdg-open");
    SpawnUrlOpener opener(path_of({"a"}));
    ASSERT_TRUE(opener.open("https://discord.test/"));
    // The opener's record must exist first, so it has run before zombies are counted.
    ASSERT_TRUE(arguments_of("xdg-open").has_value());
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // Reaping may lag the child's exit, so the count is polled for up to 10 s.
    while (zombie_children() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(zombie_children(), 0);
}

// The command lines open tries, in order, each ending with the URL.
TEST(BrowserOpenerCommands, AreTheDesktopOpenersInOrder) {
    const auto commands = browser_opener_commands("https://x.test/");
    const std::vector<std::vector<std::string>> expected{{"xdg-open", "https://x.test/"},
                                                         {"gio", "open", "https://x.test/"},
                                                         {"gnome-open", "https://x.test/"},
                                                         {"kde-open", "https://x.test/"}};
    EXPECT_EQ(commands, expected);
}

} // namespace
} // namespace orvalo
