#include "app/run.hpp"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <gio/gio.h>
#include <glib-unix.h>

#include "app/assembly.hpp"
#include "app/bounded_task_pool.hpp"
#include "app/sentences.hpp"
#include "app/start_engine.hpp"
#include "app/url_opener.hpp"
#include "orvalo/config.hpp"

#ifndef ORVALO_UI_RESOURCE_PREFIX
#error "ORVALO_UI_RESOURCE_PREFIX names the embedded page files"
#endif

namespace orvalo {
namespace {

// SIGTERM and SIGINT close the application the way closing its window does.
void quit_on_signals() {
    for (const int signal : {SIGTERM, SIGINT}) {
        g_unix_signal_add(
            signal,
            [](gpointer) -> gboolean {
                if (GApplication* app = g_application_get_default()) {
                    g_application_quit(app);
                }
                return G_SOURCE_CONTINUE;
            },
            nullptr);
    }
}

// The worker, the keyring's thread and blocking tasks may be inside the HTTP or TLS library at
// any moment, so the process ends without exit handlers or static destructors, which would tear
// those libraries down under them. Only the keyring gets a moment for a link changed just before.
[[noreturn]] void end_quietly(int status,
                              const std::shared_ptr<presence::PresenceController>& controller) {
    if (controller) {
        controller->settle_saved_device_token(std::chrono::seconds(2));
    }
    std::fflush(nullptr);
    _exit(status);
}

} // namespace

void run(int argc, char** argv) {
    quit_on_signals();
    // The engine starts in the running instance only, before its window: a launch that hands its
    // URLs over touches no keyring, network or socket.
    std::shared_ptr<presence::PresenceController> controller;
    shell::ShellHooks hooks = make_primary_hooks([&controller] {
        controller = start_engine();
        return Assembly{
            controller, std::make_shared<BoundedTaskPool>(),
            std::make_shared<SpawnUrlOpener>(std::nullopt, shell::variables_set_for_web_processes),
            std::string(config::discord_client_id)};
    });
    auto result = shell::run_shell(shipped_shell_config(ORVALO_UI_RESOURCE_PREFIX),
                                   std::move(hooks), argc, argv);
    if (!result) {
        std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(sentences::window_failed.size()),
                     sentences::window_failed.data(), result.error().c_str());
        end_quietly(EXIT_FAILURE, controller);
    }
    end_quietly(*result, controller);
}

} // namespace orvalo
