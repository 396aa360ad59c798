#include "app/run.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/assembly.hpp"
#include "app/sentences.hpp"
#include "app/start_engine.hpp"
#include "app/thread_per_task_runner.hpp"
#include "app/url_opener.hpp"
#include "orvalo/config.hpp"

#ifndef ORVALO_UI_RESOURCE_PREFIX
#error "ORVALO_UI_RESOURCE_PREFIX names the embedded page files"
#endif

namespace orvalo {

void run(int argc, char** argv) {
    // The engine comes first: its worker runs and its HTTP client exists before any window.
    auto controller = start_engine();

    Assembly assembly{controller, std::make_shared<ThreadPerTaskRunner>(),
                      std::make_shared<SpawnUrlOpener>(), std::string(config::discord_client_id)};
    auto result = shell::run_shell(shipped_shell_config(ORVALO_UI_RESOURCE_PREFIX),
                                   make_shell_hooks(assembly), argc, argv);
    if (!result) {
        std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(sentences::window_failed.size()),
                     sentences::window_failed.data(), result.error().c_str());
        std::exit(EXIT_FAILURE);
    }
    // A link changed just before the window closed still reaches the keyring, if it answers soon.
    controller->settle_saved_device_token(std::chrono::seconds(2));
    // Blocking tasks still running are abandoned, like the worker: the process simply ends.
    std::exit(*result);
}

} // namespace orvalo
