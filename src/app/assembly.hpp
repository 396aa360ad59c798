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

// The shell's hooks: the setup hook, which registers the sign-in callback handler with its own
// reference to the controller, and the command bridge over the dispatcher.
shell::ShellHooks make_shell_hooks(const Assembly& assembly);

// The hooks of a program whose engine starts with its running instance: `start` builds the
// assembly (and so starts the engine) at the shell's start-up, which a launch that only hands
// its URLs to an instance already running never reaches.
shell::ShellHooks make_primary_hooks(std::function<Assembly()> start);

// The window shell's configuration as this build fixes it.
shell::ShellConfig shipped_shell_config(std::string resource_prefix);

} // namespace orvalo
