#include "engine/url_opener.hpp"

#include "support/spawn_process.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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

// Nothing but the standard streams reaches the browser: this process holds the service's TLS
// connection and libcurl's socket pair, and neither is close-on-exec.
std::optional<pid_t> spawn(const std::string& program, const std::vector<std::string>& argv,
                           char* const* envp) {
    auto pid = spawn_process(program, argv, envp);
    return pid ? std::optional(*pid) : std::nullopt;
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
        environment_without(withheld_ ? withheld_() : std::vector<std::string>{});
    for (const auto& argv : browser_opener_commands(url)) {
        if (auto pid = start_process(argv, path, envp.data())) {
            reap_in_background(*pid);
            return true;
        }
    }
    return false;
}

} // namespace orvalo
