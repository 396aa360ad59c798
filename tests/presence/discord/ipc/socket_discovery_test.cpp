/*
 * Checks the order of Discord socket paths built from XDG_RUNTIME_DIR, TMPDIR, TMP and TEMP, plus
 * a final /tmp/. Environment lookups are injected through a callback. Expected lists come from two
 * helpers: layout orders directory prefixes, and expand adds the ten discord-ipc-N names to each.
 * socket_candidates is also checked for the client label of each place, and the last test reads
 * the real process environment.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "presence/discord/ipc/socket_discovery.hpp"

namespace presence::ipc {
namespace {

// An absent name yields nullopt, while a name mapped to an empty string yields that empty value.
// The two lead to different candidates, as the empty-value cases show.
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
    // Prefix-major: all ten names of one directory, numbered 0 to 9, come before the next
    // directory's names.
    std::vector<std::string> paths;
    for (const auto& prefix : prefixes) {
        for (int i = 0; i < 10; ++i) {
            paths.push_back(prefix + "discord-ipc-" + std::to_string(i));
        }
    }
    return paths;
}

// The five sandboxed places under each base, in the order they are tried. Each ends with a slash
// so it can follow a prefix that ends with one.
const std::vector<std::string> sandbox_subdirectories = {
    "app/com.discordapp.Discord/",
    "app/com.discordapp.DiscordCanary/",
    ".flatpak/dev.vencord.Vesktop/xdg-run/",
    "snap.discord/",
    "snap.discord-canary/",
};

// The runtime directory and its sandboxed places first; then the shared folders, and then each
// one's sandboxed places in the same order.
std::vector<std::string> layout(const std::optional<std::string>& runtime,
                                const std::vector<std::string>& shared) {
    std::vector<std::string> all;
    auto add_places = [&](const std::string& prefix) {
        for (const auto& subdirectory : sandbox_subdirectories) {
            all.push_back(prefix + subdirectory);
        }
    };
    // For a runtime of "/run/user/1000/" and shared {"/tmp/"}, the list is the runtime, its five
    // places, "/tmp/", then the five places of "/tmp/": 12 prefixes, which expand turns into 120
    // paths.
    if (runtime) {
        all.push_back(*runtime);
        add_places(*runtime);
    }
    all.insert(all.end(), shared.begin(), shared.end());
    for (const auto& prefix : shared) {
        add_places(prefix);
    }
    return all;
}

// Shared folders come in the order TMPDIR, TMP, TEMP, then /tmp/, whatever the map order, and each
// gets a trailing slash unless empty. A directory seen again after repeated slashes are folded is
// dropped, and the spelling from its first place is kept, as "//tmp//" shows. "tmp/" stays apart
// from "/tmp/", and raw bytes pass through unchanged.
TEST(SocketDiscovery, DirectoriesInOrderWithDuplicatesFolded) {
    const struct {
        const char* name;
        std::map<std::string, std::string> variables;
        std::optional<std::string> runtime;
        std::vector<std::string> shared;
    } cases[] = {
        {"nothing set", {}, {}, {"/tmp/"}},
        {"runtime dir", {{"XDG_RUNTIME_DIR", "/run/user/1000"}}, "/run/user/1000/", {"/tmp/"}},
        {"all four in order",
         {{"TEMP", "/d"}, {"TMP", "/c"}, {"TMPDIR", "/b"}, {"XDG_RUNTIME_DIR", "/a"}},
         "/a/",
         {"/b/", "/c/", "/d/", "/tmp/"}},
        {"same directory twice",
         {{"XDG_RUNTIME_DIR", "/run/user/7"}, {"TMPDIR", "/run/user/7"}},
         "/run/user/7/",
         {"/tmp/"}},
        {"trailing slash and plain /tmp are one entry at the first place",
         {{"TMPDIR", "/tmp/"}, {"TMP", "/tmp"}, {"XDG_RUNTIME_DIR", "/run/x"}},
         "/run/x/",
         {"/tmp/"}},
        {"doubled separators fold",
         {{"TMPDIR", "//tmp//"}, {"TEMP", "/var//tmp"}, {"TMP", "/var/tmp/"}},
         {},
         {"//tmp//", "/var/tmp/"}},
        {"empty value gives bare names", {{"XDG_RUNTIME_DIR", ""}}, "", {"/tmp/"}},
        {"relative and absolute stay apart", {{"TMPDIR", "tmp"}}, {}, {"tmp/", "/tmp/"}},
        {"raw bytes are kept", {{"TMPDIR", " /odd\xff dir "}}, {}, {" /odd\xff dir /", "/tmp/"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(candidates_with(c.variables), expand(layout(c.runtime, c.shared))) << c.name;
    }
}

// The runtime directory is the user's own; anybody can leave a socket in a shared temporary folder.
TEST(SocketDiscovery, EveryRuntimePlaceComesBeforeAnySharedFolderAndNoneIsRepeated) {
    // The second case has a shared folder that, after folding, equals a runtime sandboxed place,
    // so it is dropped and adds no places of its own. The third shows that with two shared
    // folders, both plain places come before any sandboxed one.
    const struct {
        const char* name;
        std::map<std::string, std::string> variables;
        std::vector<std::string> prefixes;
    } cases[] = {
        {"runtime dir: its plain place, then its Flatpak and Snap places, then /tmp's",
         {{"XDG_RUNTIME_DIR", "/run/user/1000"}},
         {"/run/user/1000/", "/run/user/1000/app/com.discordapp.Discord/",
          "/run/user/1000/app/com.discordapp.DiscordCanary/",
          "/run/user/1000/.flatpak/dev.vencord.Vesktop/xdg-run/", "/run/user/1000/snap.discord/",
          "/run/user/1000/snap.discord-canary/", "/tmp/", "/tmp/app/com.discordapp.Discord/",
          "/tmp/app/com.discordapp.DiscordCanary/", "/tmp/.flatpak/dev.vencord.Vesktop/xdg-run/",
          "/tmp/snap.discord/", "/tmp/snap.discord-canary/"}},
        {"a folder that is a runtime place is tried once, as that place, and adds no places",
         {{"XDG_RUNTIME_DIR", "/run/user/5"},
          {"TMPDIR", "/run/user/5//app/com.discordapp.Discord/"}},
         {"/run/user/5/", "/run/user/5/app/com.discordapp.Discord/",
          "/run/user/5/app/com.discordapp.DiscordCanary/",
          "/run/user/5/.flatpak/dev.vencord.Vesktop/xdg-run/", "/run/user/5/snap.discord/",
          "/run/user/5/snap.discord-canary/", "/tmp/", "/tmp/app/com.discordapp.Discord/",
          "/tmp/app/com.discordapp.DiscordCanary/", "/tmp/.flatpak/dev.vencord.Vesktop/xdg-run/",
          "/tmp/snap.discord/", "/tmp/snap.discord-canary/"}},
        {"shared folders: every plain place before any sandboxed one",
         {{"TMPDIR", "/var/tmp"}},
         {"/var/tmp/", "/tmp/", "/var/tmp/app/com.discordapp.Discord/",
          "/var/tmp/app/com.discordapp.DiscordCanary/",
          "/var/tmp/.flatpak/dev.vencord.Vesktop/xdg-run/", "/var/tmp/snap.discord/",
          "/var/tmp/snap.discord-canary/", "/tmp/app/com.discordapp.Discord/",
          "/tmp/app/com.discordapp.DiscordCanary/", "/tmp/.flatpak/dev.vencord.Vesktop/xdg-run/",
          "/tmp/snap.discord/", "/tmp/snap.discord-canary/"}},
        {"a folded base adds its places once",
         {{"TMPDIR", "/tmp/"}},
         {"/tmp/", "/tmp/app/com.discordapp.Discord/", "/tmp/app/com.discordapp.DiscordCanary/",
          "/tmp/.flatpak/dev.vencord.Vesktop/xdg-run/", "/tmp/snap.discord/",
          "/tmp/snap.discord-canary/"}},
        {"empty value gives relative places", {{"XDG_RUNTIME_DIR", ""}}, layout("", {"/tmp/"})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(candidates_with(c.variables), expand(c.prefixes)) << c.name;
    }
}

// socket_candidates pairs each path with a client label, and 120 is 12 directories times ten
// names. Index 29 is directory 2 (the Canary Flatpak place) with name 9, and index 60 is the first
// /tmp/ name. Plain directories carry an empty label.
TEST(SocketDiscovery, EachPlaceNamesTheDiscordThatListensThere) {
    const auto candidates = socket_candidates([](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "XDG_RUNTIME_DIR") {
            return "/run/user/1000";
        }
        return std::nullopt;
    });
    ASSERT_EQ(candidates.size(), 120u);
    const struct {
        std::size_t index;
        const char* path;
        std::string_view label;
    } cases[] = {
        {0, "/run/user/1000/discord-ipc-0", ""},
        {10, "/run/user/1000/app/com.discordapp.Discord/discord-ipc-0", "Discord (Flatpak)"},
        {29, "/run/user/1000/app/com.discordapp.DiscordCanary/discord-ipc-9",
         "Discord Canary (Flatpak)"},
        {30, "/run/user/1000/.flatpak/dev.vencord.Vesktop/xdg-run/discord-ipc-0",
         "Vesktop (Flatpak)"},
        {45, "/run/user/1000/snap.discord/discord-ipc-5", "Discord (Snap)"},
        {59, "/run/user/1000/snap.discord-canary/discord-ipc-9", "Discord Canary (Snap)"},
        {60, "/tmp/discord-ipc-0", ""},
        {69, "/tmp/discord-ipc-9", ""},
        {70, "/tmp/app/com.discordapp.Discord/discord-ipc-0", "Discord (Flatpak)"},
        {119, "/tmp/snap.discord-canary/discord-ipc-9", "Discord Canary (Snap)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(candidates[c.index].path, c.path) << c.index;
        EXPECT_EQ(candidates[c.index].client_label, c.label) << c.index;
    }
}

// Runs in its own process (one test per process), so changing the environment is safe.
TEST(SocketDiscovery, ReadsTheProcessEnvironment) {
    ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
    ::setenv("TMPDIR", "/tmp/", 1);
    ::unsetenv("TMP");
    ::setenv("TEMP", "", 1);
    // TMPDIR's "/tmp/" comes first among shared folders, so the fallback /tmp/ folds into it. TEMP
    // set to an empty value adds the bare "" prefix after it, and the unset TMP adds nothing.
    EXPECT_EQ(unix_socket_candidates(), expand(layout("/run/user/4242/", {"/tmp/", ""})));
}

} // namespace
} // namespace presence::ipc
