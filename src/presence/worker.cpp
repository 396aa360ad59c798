#include "presence/controller.hpp"

namespace presence {

// Placeholder until the presence loop lands: the worker only sleeps on its condition variable.
[[noreturn]] void PresenceController::run_desktop(std::shared_ptr<PresenceController> controller) {
    for (;;) {
        controller->wait(5);
    }
}

} // namespace presence
