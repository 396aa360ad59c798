// orvalo-presence-engine: the controller, the worker and the sign-in, without any window, behind
// one D-Bus object on the session bus. One runs per user session.
//
//   orvalo-presence-engine               runs until told to quit (Quit, SIGTERM or SIGINT)
//   orvalo-presence-engine --for-window  also ends when the window that started it goes away,
//                                        unless the user asked it to keep running
//   orvalo-presence-engine --for-window=:1.42
//                                        the same, for the window on that bus connection
//   orvalo-presence-engine --unit=window
//   orvalo-presence-engine --unit=background
//                                        as the user unit's instance: the same as --for-window,
//                                        or as no flag
//
// The installed engine started with no flag (by `orvalo-presence --background` or at login)
// hands its start to the session's systemd user manager where one answers, so that a crash
// brings it back; elsewhere it runs itself.

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gio/gio.h>
#include <glib-unix.h>

#include "bus/names.hpp"
#include "engine/bounded_task_pool.hpp"
#include "engine/engine_object.hpp"
#include "engine/open_window.hpp"
#include "engine/start_engine.hpp"
#include "engine/tray.hpp"
#include "engine/url_opener.hpp"
#include "engine/user_unit.hpp"
#include "orvalo/config.hpp"
#include "presence/settings/presence_settings.hpp"
#include "presence/settings/settings_watch.hpp"

namespace {

using orvalo::engine::EngineObject;

constexpr std::string_view usage =
    "usage: orvalo-presence-engine [--for-window[=UNIQUE-BUS-NAME] | --unit=window|background]\n";

// How long an engine the bus started for a window waits for that window, or for a call of its
// interface, before it takes the window for one that ended before the engine could look.
constexpr guint window_grace_seconds = 2;

struct Engine {
    GMainLoop* loop = nullptr;
    EngineObject object;
    bool for_window = false;
    bool owns_name = false;
    // The window's own connection, when the window started this engine itself and said which.
    std::string window_connection;
    bool window_seen = false;
    std::atomic<bool> called{false};
    int exit_status = EXIT_SUCCESS;
    guint window_watch = 0;
    std::shared_ptr<presence::PresenceController> controller;
    std::unique_ptr<orvalo::engine::Tray> tray;
};

void quit(Engine& engine, int status = EXIT_SUCCESS) {
    engine.exit_status = status;
    g_main_loop_quit(engine.loop);
}

// The window that started this engine holds the application's name while it is open. However
// it ends (closed, signalled, killed), the name goes, and so does this engine.
void follow_window(Engine& engine, GDBusConnection* connection) {
    engine.window_watch = g_bus_watch_name_on_connection(
        connection, std::string(orvalo::config::app_id).c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
            static_cast<Engine*>(data)->window_seen = true;
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
            auto& engine = *static_cast<Engine*>(data);
            if (engine.window_seen) {
                if (!engine.object.keep_running()) {
                    quit(engine);
                }
                return;
            }
            // No window yet: either a script woke this engine through the bus, and its call
            // follows, or the window that asked for it ended before the engine could look. An
            // engine nobody calls then is one nobody wants.
            g_timeout_add_seconds(
                window_grace_seconds,
                [](gpointer data) -> gboolean {
                    auto& engine = *static_cast<Engine*>(data);
                    if (!engine.window_seen && !engine.called && !engine.object.keep_running()) {
                        quit(engine);
                    }
                    return G_SOURCE_REMOVE;
                },
                &engine);
        },
        &engine, nullptr);
    g_dbus_connection_add_filter(
        connection,
        [](GDBusConnection*, GDBusMessage* message, gboolean incoming,
           gpointer data) -> GDBusMessage* {
            // Only a call of the engine's own interface asks for the presence; a look at its
            // properties (a status bar's script) or its description does not keep it running.
            const char* interface = g_dbus_message_get_interface(message);
            if (incoming &&
                g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
                interface != nullptr && interface == orvalo::bus::engine_interface) {
                static_cast<Engine*>(data)->called = true;
            }
            return message;
        },
        &engine, nullptr);
}

// A window that started this engine itself named its own bus connection. Such a name is never
// given again, so its absence, even before the first look, means that window has ended.
void follow_window_connection(Engine& engine, GDBusConnection* connection) {
    engine.window_watch = g_bus_watch_name_on_connection(
        connection, engine.window_connection.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
        [](GDBusConnection* connection, const gchar*, gpointer data) {
            auto& engine = *static_cast<Engine*>(data);
            if (!engine.object.keep_running()) {
                quit(engine);
                return;
            }
            // Kept running past this window, the engine serves the next one the user opens, and
            // ends with that one unless asked to keep running then.
            g_bus_unwatch_name(std::exchange(engine.window_watch, 0));
            engine.window_connection.clear();
            follow_window(engine, connection);
        },
        &engine, nullptr);
}

void on_bus(GDBusConnection* connection, const gchar*, gpointer data) {
    auto& engine = *static_cast<Engine*>(data);
    if (auto exported = engine.object.export_on(connection); !exported) {
        std::fprintf(stderr, "orvalo-presence-engine: %s\n", exported.error().c_str());
        quit(engine, EXIT_FAILURE);
    }
    // Asked before the engine's own name is requested, so that the bus answers it first: a window
    // that dies while this engine takes its name is still seen, then seen going.
    if (!engine.window_connection.empty()) {
        follow_window_connection(engine, connection);
    } else if (engine.for_window) {
        follow_window(engine, connection);
    }
}

// The card's two choices from the settings file, in force from the start and saved there when a
// caller changes them over the bus. (Stands in until the settings keeper serves the engine.)
void on_name_acquired(GDBusConnection* connection, const gchar*, gpointer data) {
    auto& engine = *static_cast<Engine*>(data);
    engine.owns_name = true;
    // Only the session's one engine touches the keyring, the service and Discord.
    engine.controller = orvalo::start_engine([&engine] { engine.object.status_changed(); });
    engine.object.serve(engine.controller, std::make_shared<orvalo::BoundedTaskPool>(),
                        std::make_shared<orvalo::SpawnUrlOpener>(),
                        std::string(orvalo::config::discord_client_id));
    // The session's engine shows itself on the desktop while it runs without a window.
    engine.tray = std::make_unique<orvalo::engine::Tray>(
        connection, engine.object.skeleton(), orvalo::config::app_id,
        orvalo::engine::TrayMenu::Actions{
            .open_window = orvalo::engine::open_window,
            .set_presence = [&engine](bool on) { engine.controller->set_enabled(on); },
            .go_private =
                [&engine] {
                    // The same change as the PrivateUntil property's: saved, then in force.
                    constexpr gint64 hour = 3600;
                    const gint64 now = g_get_real_time() / G_USEC_PER_SEC;
                    if (auto changed = engine.object.change_setting("privateUntil", now + hour);
                        !changed) {
                        std::fprintf(stderr, "orvalo-presence-engine: %s\n",
                                     changed.error().c_str());
                    }
                },
            .quit = [&engine] { engine.object.end(); }});
}

// The login entry runs this very executable, on its own: an installed engine by its installed
// path, one in a build tree by the tree's path, and either keeps running without a window.
std::vector<std::string> login_command() {
    orvalo::GCharPtr self(g_file_read_link("/proc/self/exe", nullptr));
    if (!self) {
        return {"orvalo-presence-engine"};
    }
    // An engine running all day through an upgrade reads its old file as "… (deleted)"; the new
    // one stands at the same path.
    std::string path = self.get();
    constexpr std::string_view replaced = " (deleted)";
    if (path.ends_with(replaced)) {
        path.resize(path.size() - replaced.size());
    }
    return {path};
}

std::unique_ptr<presence::PresenceSettingsKeeper> user_settings() {
    const std::string_view app_id = orvalo::config::app_id;
    return std::make_unique<presence::PresenceSettingsKeeper>(
        presence::SettingsStore(presence::SettingsStore::default_file(app_id)),
        presence::Autostart::for_user(app_id), login_command());
}

void on_name_lost(GDBusConnection* connection, const gchar*, gpointer data) {
    auto& engine = *static_cast<Engine*>(data);
    if (connection == nullptr) {
        std::fprintf(stderr, "orvalo-presence-engine: the session bus cannot be reached\n");
        quit(engine, EXIT_FAILURE);
    } else if (!engine.owns_name) {
        quit(engine); // this session has its engine already
    } else {
        std::fprintf(stderr, "orvalo-presence-engine: the session bus took the name away\n");
        quit(engine, EXIT_FAILURE);
    }
}

} // namespace

int main(int argc, char** argv) {
    // A handful of threads that each allocate a little, all day: one malloc arena serves them,
    // where an arena per thread keeps its own partly used pages.
    mallopt(M_ARENA_MAX, 1);
    // A large block (a caller's oversized message, read whole before it is refused) goes back to
    // the system when freed. Left to itself the allocator raises this limit to the largest block
    // it has freed, and keeps up to twice that much in its heap for the engine's whole life.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    Engine engine;
    bool supervised = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        constexpr std::string_view for_window = "--for-window";
        if (flag == for_window || flag == "--unit=window") {
            engine.for_window = true;
            supervised = flag != for_window;
        } else if (flag == "--unit=background") {
            supervised = true;
        } else if (flag.starts_with(for_window) && flag[for_window.size()] == '=' &&
                   g_dbus_is_unique_name(argv[i] + for_window.size() + 1)) {
            engine.for_window = true;
            engine.window_connection = flag.substr(for_window.size() + 1);
        } else {
            std::fputs(usage.data(), std::strcmp(argv[i], "--help") == 0 ? stdout : stderr);
            return std::strcmp(argv[i], "--help") == 0 ? EXIT_SUCCESS : 2;
        }
    }
    if (!engine.for_window && !supervised && orvalo::engine::is_installed_engine() &&
        orvalo::engine::start_as_user_unit(std::chrono::seconds(5))) {
        return EXIT_SUCCESS;
    }
    engine.loop = g_main_loop_new(nullptr, FALSE);
    engine.object.on_quit = [&engine] { quit(engine); };
    engine.object.keep_settings(user_settings());
    // A hand edit of the settings file is in force, and on the bus, a moment after it is saved.
    const presence::SettingsWatch settings_watch(
        presence::SettingsStore::default_file(orvalo::config::app_id),
        [&engine] { engine.object.settings_file_changed(); });
    for (const int signal : {SIGTERM, SIGINT}) {
        g_unix_signal_add(
            signal,
            [](gpointer data) -> gboolean {
                quit(*static_cast<Engine*>(data));
                return G_SOURCE_CONTINUE;
            },
            &engine);
    }
    const guint owner =
        g_bus_own_name(G_BUS_TYPE_SESSION, std::string(orvalo::bus::engine_name).c_str(),
                       G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, on_bus, on_name_acquired, on_name_lost,
                       &engine, nullptr);
    g_main_loop_run(engine.loop);

    // The saved link settles while the name is still held: the next engine takes the name only
    // then, so it reads the link this one last wrote or erased, never the one before.
    if (engine.controller) {
        engine.controller->settle_saved_device_token(std::chrono::seconds(2));
    }
    // Then the name goes, so that a new engine can start while this one says goodbye to
    // Discord; the tray item goes with it.
    g_bus_unown_name(owner);
    engine.tray.reset();
    if (engine.controller) {
        // Discord stops showing the track now, not whenever it notices the socket closed.
        engine.controller->say_farewell(std::chrono::seconds(2));
    }
    // The worker and blocking tasks may be inside the HTTP or TLS library at any moment, so the
    // process ends without exit handlers or static destructors, which would tear those libraries
    // down under them.
    std::fflush(nullptr);
    _exit(engine.exit_status);
}
