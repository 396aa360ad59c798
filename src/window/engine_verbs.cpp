#include "window/engine_verbs.hpp"

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include <gio/gio.h>

#include "bus/names.hpp"
#include "support/glib_handle.hpp"
#include "support/spawn_process.hpp"
#include "window/engine_client.hpp"
#include "window/private_choice.hpp"

namespace orvalo {
namespace {

constexpr auto start_limit = std::chrono::seconds(5);

bool engine_running(GDBusConnection* bus) {
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", std::string(bus::engine_name).c_str()),
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    gboolean has_owner = FALSE;
    if (reply) {
        g_variant_get(reply.get(), "(b)", &has_owner);
    }
    return has_owner != FALSE;
}

int start_in_background(GDBusConnection* bus) {
    if (engine_running(bus)) {
        return EXIT_SUCCESS;
    }
    // Not through the bus's service file: that starts an engine that follows the window it was
    // started for. This one runs on its own, as the login entry's does, and a window opened on it
    // later leaves it running when it closes. The engine lies beside this program both in a
    // build tree and installed.
    const std::string engine = engine_beside_self();
    if (engine.empty()) {
        std::fprintf(stderr, "orvalo-presence: this program's own folder cannot be read\n");
        return EXIT_FAILURE;
    }
    auto pid = spawn_process(engine, {engine});
    if (!pid) {
        std::fprintf(stderr, "orvalo-presence: %s: %s\n", engine.c_str(),
                     std::strerror(pid.error()));
        return EXIT_FAILURE;
    }
    const auto deadline = std::chrono::steady_clock::now() + start_limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (engine_running(bus)) {
            return EXIT_SUCCESS;
        }
        int status = 0;
        if (waitpid(*pid, &status, WNOHANG) == *pid) {
            // Status 0: another engine took the name first, and that one runs.
            return WIFEXITED(status) && WEXITSTATUS(status) == 0 && engine_running(bus)
                       ? EXIT_SUCCESS
                       : EXIT_FAILURE;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "orvalo-presence: the presence engine did not answer within %lld s\n",
                 static_cast<long long>(start_limit.count()));
    return EXIT_FAILURE;
}

int quit_engine(GDBusConnection* bus) {
    GErrorPtr error;
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus, std::string(bus::engine_name).c_str(), std::string(bus::engine_path).c_str(),
        std::string(bus::engine_name).c_str(), "Quit", nullptr, nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, GErrorOut(error)));
    if (!reply && error &&
        (g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))) {
        return EXIT_SUCCESS; // nothing runs, so nothing publishes
    }
    if (!reply) {
        std::fprintf(stderr, "orvalo-presence: the presence engine did not quit: %s\n",
                     error_text(error, "no answer").c_str());
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}

constexpr std::string_view private_verb = "--private=";

// Sets the private session through the engine, started first when none runs; the engine keeps
// the session's end in the settings file.
int set_private(GDBusConnection* bus, std::string_view choice) {
    const std::int64_t now_s = g_get_real_time() / G_USEC_PER_SEC;
    const std::optional<std::int64_t> until = window::private_until_for(choice, now_s);
    if (!until) {
        std::fprintf(stderr, "orvalo-presence: --private takes 1h, until-tomorrow, on or off\n");
        return EXIT_FAILURE;
    }
    if (const int started = start_in_background(bus); started != EXIT_SUCCESS) {
        return started;
    }
    GErrorPtr error;
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus, std::string(bus::engine_name).c_str(), std::string(bus::engine_path).c_str(),
        std::string(bus::engine_interface).c_str(), "SetSetting",
        g_variant_new("(ss)", "privateUntil", std::to_string(*until).c_str()),
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, GErrorOut(error)));
    if (!reply) {
        // The engine's sentence, when it answered with one.
        if (error) {
            g_dbus_error_strip_remote_error(error.get());
        }
        std::fprintf(stderr, "orvalo-presence: %s\n", error_text(error, "no answer").c_str());
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}

} // namespace

std::optional<int> run_engine_verb(int argc, char** argv) {
    if (argc != 2) {
        return std::nullopt;
    }
    const std::string_view verb = argv[1];
    if (verb != "--background" && verb != "--quit" && !verb.starts_with(private_verb)) {
        return std::nullopt;
    }
    GErrorPtr error;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, GErrorOut(error)));
    if (!bus) {
        std::fprintf(stderr, "orvalo-presence: %s\n",
                     error_text(error, "the session bus cannot be reached").c_str());
        return EXIT_FAILURE;
    }
    if (verb.starts_with(private_verb)) {
        return set_private(bus.get(), verb.substr(private_verb.size()));
    }
    return verb == "--quit" ? quit_engine(bus.get()) : start_in_background(bus.get());
}

} // namespace orvalo
