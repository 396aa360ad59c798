#pragma once

#include <string>

namespace orvalo::engine {

// The window's executable: the one beside this engine (a build tree, an install), else the one
// on PATH. Empty when there is neither.
std::string window_program();

// Starts the window, which shows itself, or raises the window already open; the child is reaped
// on the main loop. Writes one line on stderr when it cannot start.
void open_window();

} // namespace orvalo::engine
