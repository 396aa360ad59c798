#pragma once

#include <string>

#include "shell/shell.hpp"

namespace orvalo {

// The window shell's configuration as this build fixes it.
shell::ShellConfig shipped_shell_config(std::string resource_prefix);

} // namespace orvalo
