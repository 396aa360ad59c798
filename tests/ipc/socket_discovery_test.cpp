/*
 * Checks how unix_socket_candidates turns environment variables into the ordered list of socket
 * paths to try, with ten names for each directory. candidates_with gives it a lookup over a fixed
 * map, so the table cases never touch the real environment, and expand builds the expected list
 * from directory prefixes. The table shows the order XDG_RUNTIME_DIR, TMPDIR, TMP, TEMP, then
 * /tmp/. Directories that match after separators are folded keep only their first place. The last
 * test reads the real process environment instead.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "presence/ipc/socket_discovery.hpp"

namespace presence::ipc {
namespace {

// Wraps the map as the lookup: a name missing from the map reads as unset (nullopt), while a name
// mapped to an empty value reads as set, which the "empty value" row relies on.
std::vector<std::string> candidates_with(const std::map<std::string, std::string>& variables) {
    return unix_socket_candidates([&](const char* name) -> std::optional<std::string> {
        const auto found = variables.find(name);
        if (found == variables.end()) {
            return std::nullopt;
        }
        return found->second;
    });
}

// The ten names in each directory, in order.
std::vector<std::string> expand(const std::vector<std::string>& prefixes) {
    std::vector<std::string> paths;
    for (const auto& prefix : prefixes) {
        // Two prefixes therefore expand to twenty paths, discord-ipc-0 to discord-ipc-9 under the
        // first prefix and then the same under the second.
        for (int i = 0; i < 10; ++i) {
            paths.push_back(prefix + "discord-ipc-" + std::to_string(i));
        }
    }
    return paths;
}

TEST(SocketDiscovery, DirectoriesInOrderWithDuplicatesFolded) {
    // A kept prefix keeps its first spelling and gets a slash appended only when it lacks one, so
    // "//tmp//" stays as written and swallows the later /tmp/ fallback. An empty value stays
    // empty, which gives bare names.
    const struct {
        const char* name;
        std::map<std::string, std::string> variables;
        std::vector<std::string> prefixes;
    } cases[] = {
        {"nothing set", {}, {"/tmp/"}},
        {"runtime dir", {{"XDG_RUNTIME_DIR", "/run/user/1000"}}, {"/run/user/1000/", "/tmp/"}},
        {"all four in order",
         {{"TEMP", "/d"}, {"TMP", "/c"}, {"TMPDIR", "/b"}, {"XDG_RUNTIME_DIR", "/a"}},
         {"/a/", "/b/", "/c/", "/d/", "/tmp/"}},
        {"same directory twice",
         {{"XDG_RUNTIME_DIR", "/run/user/7"}, {"TMPDIR", "/run/user/7"}},
         {"/run/user/7/", "/tmp/"}},
        {"trailing slash and plain /tmp are one entry at the first place",
         {{"TMPDIR", "/tmp/"}, {"TMP", "/tmp"}, {"XDG_RUNTIME_DIR", "/run/x"}},
         {"/run/x/", "/tmp/"}},
        {"doubled separators fold",
         {{"TMPDIR", "//tmp//"}, {"TEMP", "/var//tmp"}, {"TMP", "/var/tmp/"}},
         {"//tmp//", "/var/tmp/"}},
        {"empty value gives bare names", {{"XDG_RUNTIME_DIR", ""}}, {"", "/tmp/"}},
        {"relative and absolute stay apart", {{"TMPDIR", "tmp"}}, {"tmp/", "/tmp/"}},
        {"raw bytes are kept", {{"TMPDIR", " /odd\xff dir "}}, {" /odd\xff dir /", "/tmp/"}},
    };
    // The row name is streamed into each failure, because otherwise a failing row could not be
    // told from the others.
    for (const auto& c : cases) {
        EXPECT_EQ(candidates_with(c.variables), expand(c.prefixes)) << c.name;
    }
}

// Runs in its own process (one test per process), so changing the environment is safe.
TEST(SocketDiscovery, ReadsTheProcessEnvironment) {
    ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
    ::setenv("TMPDIR", "/tmp/", 1);
    ::unsetenv("TMP");
    ::setenv("TEMP", "", 1);
    // TMP is unset and TEMP is empty, so the bare names come last. TMPDIR "/tmp/" already holds
    // the /tmp/ place, so the fallback adds nothing after it.
    EXPECT_EQ(unix_socket_candidates(), expand({"/run/user/4242/", "/tmp/", ""}));
}

} // namespace
} // namespace presence::ipc
