#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/command_dispatcher.hpp"
#include "app/ports.hpp"
#include "presence/controller.hpp"
#include "shell/shell.hpp"

namespace orvalo {

// The parts the shell is assembled from, around one running controller.
struct Assembly {
    std::shared_ptr<presence::PresenceController> controller;
    std::shared_ptr<TaskRunner> tasks;
    std::shared_ptr<UrlOpener> opener;
    std::string discord_client_id;
};

// The shell's hooks around a controller in this same process (the window tests' harness; the
// program's window talks to the engine process instead): the setup hook, which registers the
// sign-in callback handler with its own reference to the controller, and the command bridge over
// the dispatcher.
shell::ShellHooks make_shell_hooks(const Assembly& assembly);

// The window shell's configuration as this build fixes it.
shell::ShellConfig shipped_shell_config(std::string resource_prefix);

} // namespace orvalo
