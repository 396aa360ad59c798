#pragma once

#include <functional>
#include <memory>

#include "presence/controller.hpp"

namespace orvalo {

// The engine's settings as this build fixes them: the configured service and Discord origins,
// the client ID and the extra CA file, with the engine's own time limits. No token vault.
presence::ControllerConfig shipped_controller_config();

// Builds the shipped controller, with the device link kept in the desktop's keyring, and starts
// its detached worker thread "orvalo-discord-presence". Fatal stops print their fixed message
// and end the process. on_status_change, when given, hears of every status change (see
// ControllerConfig).
std::shared_ptr<presence::PresenceController>
start_engine(std::function<void()> on_status_change = {});

} // namespace orvalo
