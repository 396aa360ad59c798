#include "support/spawn_process.hpp"

#include <algorithm>
#include <csignal>
#include <spawn.h>
#include <string_view>

extern char** environ;

namespace orvalo {
namespace {

// What the child does to its descriptors, and with which signals, before it runs the program.
struct SpawnSettings {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSettings() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSettings() {
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;
};

} // namespace

std::vector<char*> environment_without(const std::vector<std::string>& names) {
    std::vector<char*> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (std::find(names.begin(), names.end(), text.substr(0, text.find('='))) == names.end()) {
            entries.push_back(*entry);
        }
    }
    entries.push_back(nullptr);
    return entries;
}

std::expected<pid_t, int> spawn_process(const std::string& program,
                                        const std::vector<std::string>& argv, char* const* envp) {
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    SpawnSettings settings;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&settings.attributes, &none);
    posix_spawnattr_setsigdefault(&settings.attributes, &all);
    // A session of its own: the terminal's Ctrl-C or hang-up meant for this process does not end
    // an engine meant to outlive it, or the browser it opened.
    posix_spawnattr_setflags(&settings.attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    int error = posix_spawn_file_actions_addclosefrom_np(&settings.actions, 3);
    pid_t pid = 0;
    if (error == 0) {
        error = ::posix_spawn(&pid, program.c_str(), &settings.actions, &settings.attributes,
                              args.data(), envp != nullptr ? envp : environ);
    }
    if (error != 0) {
        return std::unexpected(error);
    }
    return pid;
}

} // namespace orvalo
