#pragma once

namespace orvalo {

// Runs the window shell, starting the engine when this process is the running instance, until
// the window is closed (or SIGTERM or SIGINT arrives); ends the process with the shell's exit
// status. argv carries the URLs the desktop opens the application with; a launch that only
// forwards them to the running instance ends at once.
[[noreturn]] void run(int argc, char** argv);

} // namespace orvalo
