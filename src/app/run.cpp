#include "run.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "assembly.hpp"
#include "blocking_pool.hpp"
#include "orvalo/config.hpp"
#include "url_opener.hpp"

#ifndef ORVALO_UI_RESOURCE_PREFIX
#error "ORVALO_UI_RESOURCE_PREFIX names the embedded page files"
#endif

namespace orvalo {

void run(int argc, char** argv) {
    // The engine comes first: its worker runs and its HTTP client exists before any window.
    auto controller = presence::PresenceController::start();

    Assembly assembly{controller, std::make_shared<BlockingPool>(),
                      std::make_shared<SpawnUrlOpener>(), std::string(config::discord_client_id)};
    auto result = shell::run_shell(shipped_shell_config(ORVALO_UI_RESOURCE_PREFIX),
                                   make_shell_hooks(assembly), argc, argv);
    if (!result) {
        std::fprintf(stderr, "Orvalo Presence could not start: %s\n", result.error().c_str());
        std::exit(EXIT_FAILURE);
    }
    // A link changed just before the window closed still reaches the keyring, if it answers soon.
    controller->settle_saved_device_token(std::chrono::seconds(2));
    // Blocking tasks still running are abandoned, like the worker: the process simply ends.
    std::exit(*result);
}

} // namespace orvalo
