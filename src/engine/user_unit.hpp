#pragma once

#include <chrono>

namespace orvalo::engine {

// Whether this process runs the engine installed under the configured prefix: the one the user
// unit starts.
bool is_installed_engine();

// Hands the start of an engine that runs on its own (`orvalo-presence --background`, the login
// entry) to the session's systemd user manager, which then restarts the engine after a crash.
// True once the manager has started the user unit and the engine's name is owned, or the wait of
// `limit` is over (then this process has nothing left to do); false where no user manager
// answers, it knows no such unit, or an engine owns the name already: the caller then runs the
// engine itself, as without a user manager. Blocks; called before the engine's main loop runs.
bool start_as_user_unit(std::chrono::milliseconds limit);

} // namespace orvalo::engine
