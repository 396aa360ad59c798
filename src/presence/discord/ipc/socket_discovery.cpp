#include "presence/discord/ipc/socket_discovery.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace presence::ipc {

namespace {

// The path's components as a path comparison sees them: empty ones (from doubled or trailing
// slashes) fold away, and so does "." except at the very start of a relative path.
std::vector<std::string_view> components(std::string_view path) {
    const bool absolute = path.starts_with('/');
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        const std::string_view part = path.substr(start, end - start);
        const bool leading_dot = part == "." && !absolute && start == 0;
        if (!part.empty() && (part != "." || leading_dot)) {
            parts.push_back(part);
        }
        if (slash == std::string_view::npos) {
            return parts;
        }
        start = slash + 1;
    }
}

bool same_directory(std::string_view a, std::string_view b) {
    const bool a_absolute = a.starts_with('/');
    const bool b_absolute = b.starts_with('/');
    return a_absolute == b_absolute && components(a) == components(b);
}

std::string join(std::string_view directory, std::string_view name) {
    if (directory.empty()) {
        return std::string(name);
    }
    std::string path(directory);
    if (!path.ends_with('/')) {
        path += '/';
    }
    path += name;
    return path;
}

} // namespace

namespace {

// Sandboxed Discord builds keep their socket in a sub-directory of the base directory; these are
// tried only after every plain place, in this order.
struct SandboxPlace {
    std::string_view subdirectory;
    std::string_view client_label;
};
constexpr SandboxPlace sandbox_places[] = {
    {"app/com.discordapp.Discord", "Discord (Flatpak)"},
    {"app/com.discordapp.DiscordCanary", "Discord Canary (Flatpak)"},
    {".flatpak/dev.vencord.Vesktop/xdg-run", "Vesktop (Flatpak)"},
    {"snap.discord", "Discord (Snap)"},
    {"snap.discord-canary", "Discord Canary (Snap)"},
};

} // namespace

std::vector<SocketCandidate> socket_candidates(const EnvironmentLookup& lookup) {
    struct Directory {
        std::string path;
        std::string_view client_label;
    };
    std::vector<Directory> directories;
    // Returns whether the directory is new; one named before keeps its first place.
    auto add = [&](std::string directory, std::string_view client_label) {
        for (const auto& seen : directories) {
            if (same_directory(seen.path, directory)) {
                return false;
            }
        }
        directories.push_back({std::move(directory), client_label});
        return true;
    };
    auto add_sandbox_places = [&](const std::string& base) {
        for (const auto& place : sandbox_places) {
            add(join(base, place.subdirectory), place.client_label);
        }
    };

    // The runtime directory is this user's own: every place in it comes before any folder that
    // other users can write to.
    if (auto runtime = lookup("XDG_RUNTIME_DIR")) {
        const std::string base = *runtime;
        add(std::move(*runtime), {});
        add_sandbox_places(base);
    }
    std::vector<std::string> shared;
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
        if (auto value = lookup(name)) {
            shared.push_back(std::move(*value));
        }
    }
    shared.emplace_back("/tmp");
    // Only the folders kept: one folded into an earlier directory adds no sandboxed places.
    std::vector<std::string> kept;
    for (auto& base : shared) {
        if (add(base, {})) {
            kept.push_back(std::move(base));
        }
    }
    for (const auto& base : kept) {
        add_sandbox_places(base);
    }

    std::vector<SocketCandidate> candidates;
    candidates.reserve(directories.size() * 10);
    for (const auto& directory : directories) {
        for (char index = '0'; index <= '9'; ++index) {
            candidates.push_back({join(directory.path, std::string("discord-ipc-") + index),
                                  directory.client_label});
        }
    }
    return candidates;
}

std::vector<SocketCandidate> socket_candidates() {
    return socket_candidates([](const char* name) -> std::optional<std::string> {
        // getenv is read on the worker thread only; nothing in this program sets variables.
        if (const char* value = std::getenv(name)) {
            return std::string(value);
        }
        return std::nullopt;
    });
}

namespace {

std::vector<std::string> paths_of(const std::vector<SocketCandidate>& candidates) {
    std::vector<std::string> paths;
    paths.reserve(candidates.size());
    for (const auto& candidate : candidates) {
        paths.push_back(candidate.path);
    }
    return paths;
}

} // namespace

std::expected<void, IpcError> own_socket_file(std::string_view path) {
    // A NUL inside would name another file; the connection refuses such a path as well.
    if (path.find('\0') != std::string_view::npos) {
        return std::unexpected(
            IpcError{IpcErrorKind::InvalidInput, "socket path contains a NUL byte"});
    }
    const std::string terminated(path);
    struct stat info {};
    if (::lstat(terminated.c_str(), &info) != 0) {
        return std::unexpected(error_from_errno(errno));
    }
    if (!S_ISSOCK(info.st_mode)) {
        return std::unexpected(IpcError{IpcErrorKind::ConnectionRefused, "not a socket file"});
    }
    if (info.st_uid != ::geteuid()) {
        return std::unexpected(
            IpcError{IpcErrorKind::ConnectionRefused, "the socket file belongs to another user"});
    }
    return {};
}

std::vector<std::string> unix_socket_candidates(const EnvironmentLookup& lookup) {
    return paths_of(socket_candidates(lookup));
}

std::vector<std::string> unix_socket_candidates() {
    return paths_of(socket_candidates());
}

} // namespace presence::ipc
