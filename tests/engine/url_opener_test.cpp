// Opening the sign-in page with the desktop's URL openers, found on a PATH of fake openers.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "engine/url_opener.hpp"

namespace orvalo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class UrlOpenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/orvalo-opener-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override { fs::remove_all(root); }

    // A fake opener that writes its name and its arguments, NUL-separated, to <root>/<name>.out.
    fs::path fake(const std::string& dir, const std::string& name, bool executable = true) {
        fs::create_directories(root / dir);
        const fs::path program = root / dir / name;
        std::ofstream(program) << "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > '"
                               << (root / (name + ".tmp")).string() << "'\nmv '"
                               << (root / (name + ".tmp")).string() << "' '"
                               << (root / (name + ".out")).string() << "'\n";
        fs::permissions(program, executable ? fs::perms::owner_all : fs::perms::owner_read);
        return program;
    }

    // A fake xdg-open in <root>/a that runs the shell command; what it prints lands, whole, in
    // the file returned.
    fs::path recording_opener(const std::string& command, const std::string& name) {
        fs::create_directories(root / "a");
        const fs::path out = root / (name + ".out");
        const fs::path tmp = root / (name + ".tmp");
        std::ofstream(root / "a" / "xdg-open") << "#!/bin/sh\n"
                                               << command << " > '" << tmp.string() << "'\nmv '"
                                               << tmp.string() << "' '" << out.string() << "'\n";
        fs::permissions(root / "a" / "xdg-open", fs::perms::owner_all);
        return out;
    }

    // Waits for a file a child process writes.
    static void wait_for_file(const fs::path& path) {
        for (auto deadline = std::chrono::steady_clock::now() + 10s;
             !fs::exists(path) && std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(20ms);
        }
    }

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
        for (auto deadline = std::chrono::steady_clock::now() + 10s;
             !fs::exists(out) && std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(20ms);
        }
        if (!fs::exists(out)) {
            return std::nullopt;
        }
        std::ifstream in(out, std::ios::binary);
        std::vector<std::string> args;
        for (std::string arg; std::getline(in, arg, '\0');) {
            args.push_back(arg);
        }
        if (!args.empty()) {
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
        std::vector<std::string> expected_leading_args;
        std::vector<std::string> not_programs; // directories in the way, relative to the root
    };
    const std::string url = "https://discord.test/oauth2/authorize?client_id=1";
    const Case cases[] = {
        {"xdg-open first",
         {{"a", "kde-open"}, {"a", "gnome-open"}, {"a", "gio"}, {"a", "xdg-open"}},
         {"a"},
         "xdg-open",
         {},
         {}},
        {"then gio",
         {{"a", "kde-open"}, {"a", "gnome-open"}, {"a", "gio"}},
         {"a"},
         "gio",
         {"open"},
         {}},
        {"then gnome-open", {{"a", "kde-open"}, {"a", "gnome-open"}}, {"a"}, "gnome-open", {}, {}},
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
        fs::remove_all(root);
        fs::create_directories(root);
        for (const auto& [dir, program] : c.fakes) {
            fake(dir, program);
        }
        fs::create_directories(root / "a");
        for (const auto& dir : c.not_programs) {
            fs::create_directories(root / dir);
        }
        std::string path;
        for (const auto& dir : c.path_dirs) {
            path += (path.empty() ? "" : ":") + (root / dir).string();
        }
        SpawnUrlOpener opener(path);
        ASSERT_TRUE(opener.open(url));
        auto expected = c.expected_leading_args;
        expected.push_back(url);
        EXPECT_EQ(arguments_of(c.expected_program), expected);
    }
}

TEST_F(UrlOpenerTest, ReportsFailureWhenNoOpenerCanStart) {
    fake("a", "xdg-open", /*executable=*/false);
    fs::create_directories(root / "a" / "gio"); // a directory is not a program
    SpawnUrlOpener opener(path_of({"a", "missing"}));
    EXPECT_FALSE(opener.open("https://discord.test/"));
}

TEST_F(UrlOpenerTest, AnAddressFullOfShellCharactersArrivesAsOneArgument) {
    fake("a", "xdg-open");
    const std::string url = "https://discord.test/a?b=1&c=$(touch " + (root / "pwned").string() +
                            ")`id`;x|y>z<w \"'\\*?{a,b}~ \n#end";
    SpawnUrlOpener opener(path_of({"a"}));
    ASSERT_TRUE(opener.open(url));
    EXPECT_EQ(arguments_of("xdg-open"), std::vector<std::string>{url});
    EXPECT_FALSE(fs::exists(root / "pwned"));
}

// The browser starts in a session of its own, out of reach of a Ctrl-C or hang-up at the
// terminal this program was started from.
TEST_F(UrlOpenerTest, TheOpenerRunsInASessionOfItsOwn) {
    const fs::path out = recording_opener("echo $$ $(cut -d' ' -f6 /proc/$$/stat)", "session");
    SpawnUrlOpener opener(path_of({"a"}));
    ASSERT_TRUE(opener.open("https://discord.test/"));
    wait_for_file(out);
    pid_t pid = 0;
    pid_t session = 0;
    std::ifstream(out) >> pid >> session;
    EXPECT_NE(pid, 0);
    EXPECT_EQ(session, pid);
    EXPECT_NE(session, ::getsid(0));
}

// What the process set for its own web processes stays out of the browser; what the user set
// reaches it as before.
TEST_F(UrlOpenerTest, WithheldVariablesDoNotReachTheBrowser) {
    const fs::path out = recording_opener("env", "env");
    ::setenv("ORVALO_TEST_TUNING", "0", 1);
    ::setenv("ORVALO_TEST_USER_SET", "1", 1);
    SpawnUrlOpener opener(path_of({"a"}),
                          [] { return std::vector<std::string>{"ORVALO_TEST_TUNING"}; });
    const bool opened = opener.open("https://discord.test/");
    ::unsetenv("ORVALO_TEST_TUNING");
    ::unsetenv("ORVALO_TEST_USER_SET");
    ASSERT_TRUE(opened);
    wait_for_file(out);
    std::ifstream in(out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "ORVALO_TEST_USER_SET=1"), 1);
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& l) { return l.starts_with("ORVALO_TEST_TUNING="); }),
        0);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("PATH="); }));
}

// Zombie children of this process (state Z in /proc/<pid>/stat with our pid as parent).
int zombie_children() {
    int zombies = 0;
    DIR* proc = ::opendir("/proc");
    while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) {
            continue;
        }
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
    ASSERT_TRUE(arguments_of("xdg-open").has_value());
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (zombie_children() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(zombie_children(), 0);
}

// The browser gets the standard streams and nothing else of this process: here a socket pair and
// a file stand in for the service's TLS connection and libcurl's socket pair, which are not
// close-on-exec either.
TEST_F(UrlOpenerTest, TheBrowserInheritsOnlyTheStandardStreams) {
    const int held[] = {40, 41, 42};
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const int file = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(file, 0);
    for (int i = 0; i < 3; ++i) {
        const int from = i < 2 ? pair[i] : file;
        ASSERT_EQ(::dup2(from, held[i]), held[i]);
        ::close(from);
        ASSERT_EQ(::fcntl(held[i], F_GETFD) & FD_CLOEXEC, 0);
    }

    // The fake browser lists its own descriptors: "N -> what it is", one a line.
    const fs::path list = recording_opener("ls -l /proc/self/fd/", "fds");
    SpawnUrlOpener opener(path_of({"a"}));
    const bool opened = opener.open("https://discord.test/");
    for (const int fd : held) {
        ::close(fd);
    }
    ASSERT_TRUE(opened);
    wait_for_file(list);
    std::ifstream in(list);
    std::vector<std::string> inherited;
    int listed = 0;
    for (std::string line; std::getline(in, line);) {
        const std::size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos) {
            continue; // the "total" line
        }
        ++listed;
        const std::string target = line.substr(arrow + 4);
        const std::string before = line.substr(0, arrow);
        const int fd = std::stoi(before.substr(before.rfind(' ') + 1));
        // ls's own handle on the folder it lists is the one descriptor it may show besides.
        const bool own_listing = target.starts_with("/proc/") && target.ends_with("/fd");
        if (fd > 2 && !own_listing) {
            inherited.push_back(line);
        }
    }
    EXPECT_GE(listed, 3);
    EXPECT_EQ(inherited, std::vector<std::string>{});
}

} // namespace
} // namespace orvalo
