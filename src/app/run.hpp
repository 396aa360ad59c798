#pragma once

namespace orvalo {

// Starts the engine, then assembles the window shell around it and runs it until the window is
// closed; ends the process with the shell's exit status. argv carries the URLs the desktop opens
// the application with.
[[noreturn]] void run(int argc, char** argv);

} // namespace orvalo
