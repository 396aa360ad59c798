#pragma once

#include <memory>

#include "presence/controller.hpp"

namespace orvalo {

// What the shell keeps for the life of the application and hands to every command: the one
// engine controller. Registered once at assembly and never replaced.
struct AppState {
    std::shared_ptr<presence::PresenceController> controller;
};

} // namespace orvalo
