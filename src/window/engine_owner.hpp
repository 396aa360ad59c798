#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>
#include <vector>

namespace orvalo {

// The engine executables a window forwards to: the one beside the window (`beside`, a build tree
// or an install) and the one installed under the configured prefix.
std::vector<std::string> expected_engines(const std::string& beside);

// Asks the bus which process owns the engine's name, without waiting, and calls `done` with
// whether that process runs one of `expected`, and the sentence that names it when it does not.
// Any of the user's programs may take a free name on the session bus; a window that took such a
// program for its engine would hand it the sign-in's answer.
void check_engine_owner(GDBusConnection* connection, std::vector<std::string> expected,
                        std::function<void(bool expected, std::string sentence)> done);

} // namespace orvalo
