#pragma once

#include <optional>

// The program's command-line verbs that concern only the engine, handled without any window.
namespace orvalo {

// `--background`: starts the session's engine on its own (the engine beside this executable, not
// following any window), or finds it running, and returns once it owns its name.
// `--quit`: tells a running engine to quit on purpose (it clears Discord's activity and a window
// open on it ends too); with no engine running there is nothing to do.
// `--private=1h|until-tomorrow|on|off`: starts a private session for an hour, until the next
// local midnight or until turned off, or ends it, through the engine (started as for
// --background when none runs).
// Returns the exit status for one of those verbs, or nullopt when the arguments are not one.
std::optional<int> run_engine_verb(int argc, char** argv);

} // namespace orvalo
