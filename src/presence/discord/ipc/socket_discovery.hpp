#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "presence/discord/ipc/ipc_error.hpp"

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

// The socket paths to try, in order: the names discord-ipc-0 to discord-ipc-9 in XDG_RUNTIME_DIR
// (when set, even to the empty string) and then in each place below it where a Flatpak or Snap
// Discord (or Vesktop's Flatpak) keeps its socket. Only then the shared temporary folders, where
// anybody can leave a socket: TMPDIR, TMP, TEMP (when set) and /tmp, ten names each, and then the
// same sandboxed places below each of them. A directory named twice (also as /tmp/ and /tmp, or
// with doubled slashes) is tried once, at its first place.
std::vector<SocketCandidate> socket_candidates(const EnvironmentLookup& lookup);
std::vector<SocketCandidate> socket_candidates();

// Whether `path` names a socket file of this user (a symbolic link is not followed): the only
// kind of candidate worth connecting to. Otherwise the error a connection would have met:
// NotFound when nothing is there, ConnectionRefused for anything else.
std::expected<void, IpcError> own_socket_file(std::string_view path);

// The same candidates' paths only.
std::vector<std::string> unix_socket_candidates();
std::vector<std::string> unix_socket_candidates(const EnvironmentLookup& lookup);

} // namespace presence::ipc
