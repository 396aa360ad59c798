#pragma once

#include <memory>
#include <string>

#include "engine/ports.hpp"
#include "presence/controller.hpp"
#include "shell/shell.hpp"

namespace orvalo::testing {

// The parts the window tests' shell is assembled from, around one controller in the harness's
// own process.
struct Assembly {
    std::shared_ptr<presence::PresenceController> controller;
    std::shared_ptr<TaskRunner> tasks;
    std::shared_ptr<UrlOpener> opener;
    std::string discord_client_id;
};

// The shell's hooks around a controller in this same process, for the window tests' harness (the
// program's window talks to the engine process instead): the page's calls read as the window
// reads them and run as the engine runs them, the sign-in callbacks handled as the engine handles
// them, and the old page's copy of the link swept as the window sweeps it.
shell::ShellHooks make_in_process_hooks(const Assembly& assembly);

} // namespace orvalo::testing
