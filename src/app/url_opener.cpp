#include "app/url_opener.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace orvalo {
namespace {

// Every executable regular file of that name on the path, in path order. posix_spawnp cannot
// stand in: it searches only this process's own PATH (the opener may be given another), falls
// back to a shorter default when PATH is unset, and gives up on a name at the first candidate
// that fails for any reason other than not being found or not being executable.
std::vector<std::string> find_programs(std::string_view name, std::string_view path) {
    std::vector<std::string> found;
    while (true) {
        const std::size_t colon = path.find(':');
        std::string dir(path.substr(0, colon));
        if (dir.empty()) {
            dir = "."; // an empty PATH entry means the current directory
        }
        std::string candidate = dir + "/" + std::string(name);
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            found.push_back(std::move(candidate));
        }
        if (colon == std::string_view::npos) {
            return found;
        }
        path.remove_prefix(colon + 1);
    }
}

// What the child does to its descriptors before it runs the program.
struct SpawnFileActions {
    posix_spawn_file_actions_t actions;
    SpawnFileActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
};

// This process's environment without the withheld variables, as posix_spawn takes it. The
// pointers stay valid while nothing changes the environment, as for posix_spawn's own use.
std::vector<char*> child_environment(const std::vector<std::string>& withheld) {
    std::vector<char*> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        if (std::find(withheld.begin(), withheld.end(), name) == withheld.end()) {
            entries.push_back(*entry);
        }
    }
    entries.push_back(nullptr);
    return entries;
}

std::optional<pid_t> spawn(const std::string& program, const std::vector<std::string>& argv,
                           char* const* envp) {
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    // The child starts with default signal handling and nothing blocked, whatever this
    // process has set up for its own threads.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Nothing but the standard streams reaches the browser: this process holds the service's TLS
    // connection and libcurl's socket pair, and neither is close-on-exec.
    SpawnFileActions files;
    int error = posix_spawn_file_actions_addclosefrom_np(&files.actions, 3);
    pid_t pid = 0;
    if (error == 0) {
        error = ::posix_spawn(&pid, program.c_str(), &files.actions, &attr, args.data(), envp);
    }
    posix_spawnattr_destroy(&attr);
    if (error != 0) {
        return std::nullopt;
    }
    return pid;
}

// Starts argv[0] from the first place on the path where it starts; nullopt when none does.
std::optional<pid_t> start_process(const std::vector<std::string>& argv, std::string_view path,
                                   char* const* envp) {
    for (const std::string& program : find_programs(argv.front(), path)) {
        if (auto pid = spawn(program, argv, envp)) {
            return pid;
        }
    }
    return std::nullopt;
}

void reap_in_background(pid_t pid) {
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // Without a thread the child stays a zombie until this process ends; it still runs.
    }
}

} // namespace

std::vector<std::vector<std::string>> browser_opener_commands(std::string_view url) {
    const std::string address(url);
    return {
        {"xdg-open", address},
        {"gio", "open", address},
        {"gnome-open", address},
        {"kde-open", address},
    };
}

SpawnUrlOpener::SpawnUrlOpener(std::optional<std::string> search_path, Withheld withheld)
    : search_path_(std::move(search_path)), withheld_(std::move(withheld)) {}

bool SpawnUrlOpener::open(std::string_view url) {
    std::string path;
    if (search_path_) {
        path = *search_path_;
    } else if (const char* env = std::getenv("PATH")) {
        path = env;
    } else {
        path = "/usr/local/bin:/usr/bin:/bin";
    }
    const std::vector<char*> envp =
        child_environment(withheld_ ? withheld_() : std::vector<std::string>{});
    for (const auto& argv : browser_opener_commands(url)) {
        if (auto pid = start_process(argv, path, envp.data())) {
            reap_in_background(*pid);
            return true;
        }
    }
    return false;
}

} // namespace orvalo
