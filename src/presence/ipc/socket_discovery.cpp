/*
 * Builds the ordered list of socket paths where a Discord IPC listener may be found. Directories
 * come from XDG_RUNTIME_DIR, TMPDIR, TMP and TEMP when set, and then /tmp, each kept only at its
 * first appearance by comparing normalised path components. Every kept directory is then joined
 * with the names discord-ipc-0 to discord-ipc-9. One overload takes the environment from the
 * caller; the other reads it with getenv.
 */
#include "presence/ipc/socket_discovery.hpp"

#include <cstdlib>

namespace presence::ipc {

namespace {

// The path's components as a path comparison sees them: empty ones (from doubled or trailing
// slashes) fold away, and so does "." except at the very start of a relative path.
std::vector<std::string_view> components(std::string_view path) {
    // The leading slash produces an empty first part that folds away, so absoluteness is tracked
    // here and compared separately.
    const bool absolute = path.starts_with('/');
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        const std::string_view part = path.substr(start, end - start);
        // For "./run", "." is kept as the first part. "/x/./y" and "x/./y" drop it.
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

// "/tmp" and "tmp" both yield {"tmp"}, so the slash check keeps them apart. "/tmp//" and "/tmp/."
// both equal "/tmp".
bool same_directory(std::string_view a, std::string_view b) {
    const bool a_absolute = a.starts_with('/');
    const bool b_absolute = b.starts_with('/');
    return a_absolute == b_absolute && components(a) == components(b);
}

// An empty directory (a variable set to "") gives the bare name, a path relative to the working
// directory.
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

std::vector<std::string> unix_socket_candidates(const EnvironmentLookup& lookup) {
    std::vector<std::string> directories;
    // A later duplicate is dropped, so each directory keeps the place of its first appearance.
    auto add = [&](std::string directory) {
        for (const auto& seen : directories) {
            if (same_directory(seen, directory)) {
                return;
            }
        }
        directories.push_back(std::move(directory));
    };
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"}) {
        if (auto value = lookup(name)) {
            add(std::move(*value));
        }
    }
    // Added last; skipped when a variable already named it, for example TMPDIR="/tmp/".
    add("/tmp");

    std::vector<std::string> candidates;
    // Ten names for each directory.
    candidates.reserve(directories.size() * 10);
    for (const auto& directory : directories) {
        for (char index = '0'; index <= '9'; ++index) {
            candidates.push_back(join(directory, std::string("discord-ipc-") + index));
        }
    }
    return candidates;
}

std::vector<std::string> unix_socket_candidates() {
    return unix_socket_candidates([](const char* name) -> std::optional<std::string> {
        // getenv is read on the worker thread only; nothing in this program sets variables.
        if (const char* value = std::getenv(name)) {
            return std::string(value);
        }
        return std::nullopt;
    });
}

} // namespace presence::ipc
