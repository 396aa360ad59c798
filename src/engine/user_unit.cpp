/*
 * Works out whether this process is the installed engine, and hands the start of a background
 * engine to the session's systemd user manager instead of running it in this process. All of it
 * goes over a blocking session-bus connection. The bus daemon is first asked whether the engine's
 * well-known name has an owner. Then the manager is asked to start the unit, and the name is
 * polled until it appears or the caller's limit passes.
 */
#include "engine/user_unit.hpp"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include <gio/gio.h>

#include "bus/names.hpp"
#include "support/glib_handle.hpp"

#ifndef ORVALO_INSTALL_BINDIR
#error "ORVALO_INSTALL_BINDIR names the folder the program is installed to"
#endif

namespace orvalo::engine {
namespace {

// The unit's instance that runs the engine on its own (data/app.orvalo.Presence.Engine@.service).
constexpr const char* unit_on_its_own = "app.orvalo.Presence.Engine@background.service";

// A user manager answers in milliseconds, or not at all.
constexpr int manager_timeout_ms = 5000;

// A failed call leaves no reply and so reads as "not owned". The timeout of -1 leaves the wait to
// the bus's default.
bool engine_name_owned(GDBusConnection* bus) {
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", std::string(bus::engine_name).c_str()),
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply.get(), "(b)", &owned);
    }
    return owned != FALSE;
}

} // namespace

// The kernel's link for this process names the real file, so the installed path is resolved too
// before comparing; a symlinked prefix still matches. The result is false when either path cannot
// be read or resolved, for example when nothing is installed there.
bool is_installed_engine() {
    GCharPtr self(g_file_read_link("/proc/self/exe", nullptr));
    GCharPtr installed(g_build_filename(ORVALO_INSTALL_BINDIR, "orvalo-presence-engine", nullptr));
    char real[PATH_MAX];
    return self && realpath(installed.get(), real) != nullptr &&
           std::string_view(self.get()) == std::string_view(real);
}

bool start_as_user_unit(std::chrono::milliseconds limit) {
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    // An engine that already owns the name, or no session bus at all, gives false, and the caller
    // then runs the engine itself.
    if (!bus || engine_name_owned(bus.get())) {
        return false;
    }
    GErrorPtr error;
    // NO_AUTO_START keeps the bus from activating a manager that is not already on it, so a
    // missing manager and an unknown unit both come back as an error here.
    GVariantPtr job(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
        "org.freedesktop.systemd1.Manager", "StartUnit",
        g_variant_new("(ss)", unit_on_its_own, "replace"), G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, manager_timeout_ms, nullptr, GErrorOut(error)));
    if (!job) {
        return false;
    }
    // A queued job does not mean the engine runs yet, so the name is polled every 50 ms; a 2000 ms
    // limit allows about 40 polls. Once the deadline passes the result is still true, because the
    // manager accepted the unit and this process must not start a second engine.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!engine_name_owned(bus.get())) {
        if (std::chrono::steady_clock::now() >= deadline) {
            std::fprintf(stderr,
                         "orvalo-presence-engine: the user unit %s did not take the "
                         "engine's name in time\n",
                         unit_on_its_own);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

} // namespace orvalo::engine
