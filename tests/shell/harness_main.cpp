// The real window shell and command surface around a controller that talks to nothing, for the
// window tests. It logs, as JSON lines, every command the page calls and every URL delivery, so
// that tests can see what happened inside; with "probe" it serves the probe page instead of the
// interface, and answers the probe's own two commands.
//
// Environment: ORVALO_HARNESS_LOG (log file, required), ORVALO_HARNESS_CA (PEM accepted for the
// loopback hosts), ORVALO_PROBE_PORT (the stand-in server's port, handed to the probe page),
// ORVALO_HARNESS_PAGE_URL (load the page from there instead of the embedded files),
// ORVALO_HARNESS_BWRAP and ORVALO_HARNESS_FLATPAK_INFO (what the web sandbox probe runs and looks
// for, so that a case can make it fail or skip it; the program itself has no such setting).

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include <csignal>
#include <gio/gio.h>
#include <glib-unix.h>
#include <nlohmann/json.hpp>

#include "engine/bounded_task_pool.hpp"
#include "engine/url_opener.hpp"
#include "in_process_hooks.hpp"
#include "presence/link/file_token_vault.hpp"
#include "window/media_hooks.hpp"
#include "window/shell_config.hpp"

namespace {

using nlohmann::json;

class JsonLog {
public:
    explicit JsonLog(const char* path) : out_(path, std::ios::app) {}
    void write(json entry) {
        std::lock_guard lock(mutex_);
        out_ << entry.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
        out_.flush();
    }

private:
    std::mutex mutex_;
    std::ofstream out_;
};

std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : fallback;
}

} // namespace

int main(int argc, char** argv) {
    const char* log_path = std::getenv("ORVALO_HARNESS_LOG");
    if (log_path == nullptr) {
        std::fprintf(stderr, "ORVALO_HARNESS_LOG is required\n");
        return 2;
    }
    const bool probe = argc > 1 && std::string(argv[1]) == "probe";
    if (argc > 1 && (probe || std::string(argv[1]) == "ui")) {
        // The page choice is the harness's own argument, not one for the application.
        for (int i = 1; i + 1 < argc; ++i) {
            argv[i] = argv[i + 1];
        }
        --argc;
    }
    auto log = std::make_shared<JsonLog>(log_path);

    presence::ControllerConfig config;
    config.base_url = "https://127.0.0.1:9";
    config.discord_web_origin = "https://127.0.0.1:9";
    config.discord_client_id = "1318274926140616754";
    // A link that lasts in a private file, for the cases about what the page kept before.
    if (const char* folder = std::getenv("ORVALO_HARNESS_TOKEN_FOLDER")) {
        config.token_vault = presence::make_file_token_vault(folder);
    }
    auto controller = presence::PresenceController::create(config);

    orvalo::testing::Assembly assembly{
        controller, std::make_shared<orvalo::BoundedTaskPool>(),
        std::make_shared<orvalo::SpawnUrlOpener>(std::nullopt,
                                                 orvalo::shell::variables_set_for_web_processes),
        config.discord_client_id};
    // The harness's own id: a test's player is not the program's.
    constexpr const char* harness_app_id = "app.orvalo.PresenceHarness";
    orvalo::shell::ShellHooks hooks =
        orvalo::with_media_player(orvalo::testing::make_in_process_hooks(assembly), harness_app_id);

    const auto real_setup = hooks.setup;
    hooks.setup = [real_setup, log](std::shared_ptr<orvalo::EventEmitter> events,
                                    std::shared_ptr<orvalo::shell::PageStorage> storage) {
        auto handler = real_setup(std::move(events), std::move(storage));
        return [handler, log](std::string_view payload) {
            log->write({{"kind", "urls"}, {"payload", std::string(payload)}});
            handler(payload);
        };
    };
    const auto real_call = hooks.call;
    const std::string port = env_or("ORVALO_PROBE_PORT", "0");
    const std::string legacy_token = env_or("ORVALO_PROBE_LEGACY_TOKEN", "");
    hooks.call = [real_call, log, port, legacy_token](std::string_view message,
                                                      std::shared_ptr<orvalo::ReplySink> reply) {
        const json parsed = json::parse(message, nullptr, false);
        const json command = parsed.is_object() ? parsed.value("command", json()) : json();
        log->write({{"kind", "call"}, {"command", command}});
        if (command == "probe_config") {
            reply->resolve(json{{"port", std::stoi(port)}, {"legacyToken", legacy_token}}.dump());
        } else if (command == "probe_report") {
            log->write({{"kind", "probe"}, {"data", parsed.value("args", json())}});
            reply->resolve("null");
        } else {
            real_call(message, std::move(reply));
        }
    };

    auto shell_config = orvalo::shipped_shell_config(probe ? ORVALO_PROBE_RESOURCE_PREFIX
                                                           : ORVALO_UI_RESOURCE_PREFIX);
    shell_config.app_id = harness_app_id;
    shell_config.dev_server_url.reset();
    // The layout case serves the real page from loopback, with a bridge module of its own.
    if (const char* page = std::getenv("ORVALO_HARNESS_PAGE_URL")) {
        shell_config.dev_server_url = page;
    }
    shell_config.extra_ca_file = env_or("ORVALO_HARNESS_CA", "");
    shell_config.sandbox_tools.bwrap =
        env_or("ORVALO_HARNESS_BWRAP", shell_config.sandbox_tools.bwrap.c_str());
    shell_config.sandbox_tools.flatpak_info =
        env_or("ORVALO_HARNESS_FLATPAK_INFO", shell_config.sandbox_tools.flatpak_info.c_str());
    // Tests end the harness with SIGTERM; it then quits like a closed window would.
    g_unix_signal_add(
        SIGTERM,
        [](gpointer) -> gboolean {
            if (GApplication* app = g_application_get_default()) {
                g_application_quit(app);
            }
            return G_SOURCE_REMOVE;
        },
        nullptr);
    auto result = orvalo::shell::run_shell(shell_config, std::move(hooks), argc, argv);
    if (!result) {
        std::fprintf(stderr, "Orvalo Presence could not start: %s\n", result.error().c_str());
        return 1;
    }
    std::exit(*result);
}
