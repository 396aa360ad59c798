/*
 * Writes a fatal message to stderr as one line, flushes it, then ends the process: abort_with by
 * aborting, exit_with with EXIT_FAILURE.
 */
#include "presence/common/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace presence {

[[noreturn]] void abort_with(std::string_view message) {
    const std::string line = std::string(message) + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    std::abort();
}

[[noreturn]] void exit_with(std::string_view message, std::string_view detail) {
    std::string line(message);
    // With an empty detail only the message is printed, for example "bad config" with no trailing
    // colon.
    if (!detail.empty()) {
        line += ": " + std::string(detail);
    }
    line += "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    std::exit(EXIT_FAILURE);
}

} // namespace presence
