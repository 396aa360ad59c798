#pragma once

#include <string_view>

namespace presence {

// Prints the message (and, when given, ": " and the detail) on stderr and aborts. For broken
// internal invariants only; never pass it a secret.
[[noreturn]] void abort_with(std::string_view message);

// Prints "<message>: <detail>" on stderr and ends the process with a failure status. For
// start-up faults.
[[noreturn]] void exit_with(std::string_view message, std::string_view detail);

} // namespace presence
