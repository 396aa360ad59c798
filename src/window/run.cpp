#include "window/run.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <gio/gio.h>
#include <glib-unix.h>

#include "window/engine_client.hpp"
#include "window/engine_verbs.hpp"
#include "window/media_hooks.hpp"
#include "window/sentences.hpp"
#include "window/shell_config.hpp"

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

// WebKit's and GDBus's threads may be busy at any moment, so the process ends without exit
// handlers or static destructors, which would tear their libraries down under them. The engine
// process sees the window's name go and ends too, unless it was started on its own.
[[noreturn]] void end_quietly(int status) {
    std::fflush(nullptr);
    _exit(status);
}

} // namespace

void run(int argc, char** argv) {
    // --background and --quit concern the engine alone: no window, no toolkit, no web process.
    if (const std::optional<int> status = run_engine_verb(argc, argv)) {
        end_quietly(*status);
    }
    quit_on_signals();
    // The engine is found or started by the running instance only, before its window: a launch
    // that hands its URLs over touches no engine, keyring, network or socket.
    auto engine = std::make_shared<EngineClient>(
        EngineClient::Options{.engine_path = engine_beside_self(),
                              .withheld_variables = shell::variables_set_for_web_processes});
    const shell::ShellConfig config = shipped_shell_config(ORVALO_UI_RESOURCE_PREFIX);
    auto result = shell::run_shell(
        config, with_media_player(make_window_hooks(engine), config.app_id), argc, argv);
    if (!result) {
        std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(sentences::window_failed.size()),
                     sentences::window_failed.data(), result.error().c_str());
        end_quietly(EXIT_FAILURE);
    }
    end_quietly(*result);
}

} // namespace orvalo
