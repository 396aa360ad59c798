#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace presence::ipc {

// Reads one environment variable: its raw bytes, or nothing when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// One socket path to try, and the name of the Discord that listens there when it is not the
// plain desktop app ("Discord (Flatpak)", ...; empty for the plain one). The name is static text:
// the connection keeps a view of it.
struct SocketCandidate {
    std::string path;
    std::string_view client_label;

    bool operator==(const SocketCandidate&) const = default;
};

// The socket paths to try, in order: for each of XDG_RUNTIME_DIR, TMPDIR, TMP, TEMP (when set,
// even to the empty string) and then /tmp, the names discord-ipc-0 to discord-ipc-9. Then, for
// each of those directories in the same order, the places where a Flatpak or Snap Discord (or
// Vesktop's Flatpak) keeps its socket, ten names each. A directory named twice (also as /tmp/ and
// /tmp, or with doubled slashes) is tried once, at its first place, so a native Discord is found
// exactly where it was before the sandboxed places were added.
std::vector<SocketCandidate> socket_candidates(const EnvironmentLookup& lookup);
std::vector<SocketCandidate> socket_candidates();

// The same candidates' paths only.
std::vector<std::string> unix_socket_candidates();
std::vector<std::string> unix_socket_candidates(const EnvironmentLookup& lookup);

} // namespace presence::ipc
