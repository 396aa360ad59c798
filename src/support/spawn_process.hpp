#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace orvalo {

// Starts `program` with the argument vector (argv[0] included; no shell) and this process's
// environment, without waiting for it. The child starts in a session of its own, with default
// signal handling and nothing blocked, and with no descriptor but the standard streams: this
// process holds TLS connections, libcurl's socket pair and the bus, which are not all
// close-on-exec. `envp`, when given, is the child's environment instead of this process's. The
// error is errno's.
std::expected<pid_t, int> spawn_process(const std::string& program,
                                        const std::vector<std::string>& argv,
                                        char* const* envp = nullptr);

// This process's environment without the variables named, as spawn_process takes it. The
// pointers stay valid while nothing changes the environment.
std::vector<char*> environment_without(const std::vector<std::string>& names);

} // namespace orvalo
