#include "url_opener.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace orvalo {
namespace {

std::optional<std::string> find_program(std::string_view name, std::string_view path) {
    while (true) {
        const std::size_t colon = path.find(':');
        std::string dir(path.substr(0, colon));
        if (dir.empty()) {
            dir = "."; // an empty PATH entry means the current directory
        }
        std::string candidate = dir + "/" + std::string(name);
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        path.remove_prefix(colon + 1);
    }
}

// Starts argv[0] found on the path; the process id, or nullopt when it could not start.
std::optional<pid_t> start_process(const std::vector<std::string>& argv, std::string_view path) {
    const auto program = find_program(argv.front(), path);
    if (!program) {
        return std::nullopt;
    }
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
    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, program->c_str(), nullptr, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (error != 0) {
        return std::nullopt;
    }
    return pid;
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

SpawnUrlOpener::SpawnUrlOpener(std::optional<std::string> search_path)
    : search_path_(std::move(search_path)) {}

bool SpawnUrlOpener::open(std::string_view url) {
    std::string path;
    if (search_path_) {
        path = *search_path_;
    } else if (const char* env = std::getenv("PATH")) {
        path = env;
    } else {
        path = "/usr/local/bin:/usr/bin:/bin";
    }
    for (const auto& argv : browser_opener_commands(url)) {
        if (auto pid = start_process(argv, path)) {
            reap_in_background(*pid);
            return true;
        }
    }
    return false;
}

} // namespace orvalo
