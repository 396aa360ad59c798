#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace presence::ipc {

// Reads one environment variable: its raw bytes, or nothing when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The socket paths to try, in order: for each of XDG_RUNTIME_DIR, TMPDIR, TMP, TEMP (when set,
// even to the empty string) and then /tmp, the names discord-ipc-0 to discord-ipc-9. A directory
// named twice (also as /tmp/ and /tmp, or with doubled slashes) is tried once, at its first place.
std::vector<std::string> unix_socket_candidates();
std::vector<std::string> unix_socket_candidates(const EnvironmentLookup& lookup);

} // namespace presence::ipc
