/*
 * Decides whether a bus caller is the program's window. It asks the bus daemon for the caller's
 * process and user IDs, reads that process's /proc exe link and compares it with a list of
 * accepted executable paths. expected_windows builds that list. check runs the lookup
 * asynchronously and remembers each unique name that passed in found_. A heap PendingCheck carries
 * the object, the sender and the continuation across the async call, and the reply callback takes
 * ownership and frees it.
 */
#include "engine/window_callers.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include "support/glib_handle.hpp"

#ifndef ORVALO_INSTALL_BINDIR
#error "ORVALO_INSTALL_BINDIR names the folder the program is installed to"
#endif

namespace orvalo::engine {
namespace {

constexpr const char* window_executable = "orvalo-presence";

// A process whose file was replaced (an upgrade while it runs) reads as "… (deleted)"; the
// new file stands at the same path.
std::string without_deleted(std::string path) {
    // Example: "/usr/bin/orvalo-presence (deleted)" becomes "/usr/bin/orvalo-presence".
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted)) {
        path.resize(path.size() - deleted.size());
    }
    return path;
}

// Gives an empty string when the link cannot be read, for example when the process has gone or
// belongs to another user; is_window never matches an empty path.
std::string executable_of(guint32 pid) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    GCharPtr target(g_file_read_link(link.c_str(), nullptr));
    return target ? without_deleted(target.get()) : std::string();
}

// The path as the kernel names a running file: every link resolved.
std::string resolved(const std::string& path) {
    // A path that cannot be resolved, such as a file not present, is kept unchanged so it can
    // still compare exactly.
    char real[PATH_MAX];
    return realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
}

struct PendingCheck {
    WindowCallers* callers;
    std::string sender;
    std::function<void(bool)> done;
};

} // namespace

WindowCallers::WindowCallers(std::vector<std::string> windows) : windows_(std::move(windows)) {}

// The first entry sits in the folder of this engine's own running file, so an engine in a build
// tree accepts the window built beside it. The second entry is resolved because the /proc links it
// is compared against name the real file.
std::vector<std::string> WindowCallers::expected_windows() {
    std::vector<std::string> windows;
    const std::string self = executable_of(static_cast<guint32>(getpid()));
    if (!self.empty()) {
        GCharPtr folder(g_path_get_dirname(self.c_str()));
        GCharPtr beside(g_build_filename(folder.get(), window_executable, nullptr));
        windows.emplace_back(beside.get());
    }
    GCharPtr installed(g_build_filename(ORVALO_INSTALL_BINDIR, window_executable, nullptr));
    windows.push_back(resolved(installed.get()));
    return windows;
}

bool WindowCallers::is_window(const std::string& executable) const {
    return !executable.empty() && std::ranges::find(windows_, executable) != windows_.end();
}

// A null sender is refused without a bus call. A cached name is answered before check returns, so
// `done` may run synchronously.
void WindowCallers::check(GDBusConnection* connection, const char* sender,
                          std::function<void(bool)> done) {
    if (sender == nullptr) {
        done(false);
        return;
    }
    if (found_.contains(sender)) {
        done(true);
        return;
    }
    // The GLib callback receives only a gpointer, so the request is heap-allocated and freed by
    // the callback's unique_ptr on every path. It holds `this`, so this object must outlive any
    // call still pending.
    auto* pending = new PendingCheck{this, sender, std::move(done)};
    g_dbus_connection_call(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionCredentials", g_variant_new("(s)", sender), G_VARIANT_TYPE("(a{sv})"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Any failure of the call, such as a bus error or a reply of another type, leaves
            // `reply` null and the answer false.
            std::unique_ptr<PendingCheck> pending(static_cast<PendingCheck*>(data));
            GVariantPtr reply(
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
            guint32 pid = 0;
            guint32 uid = 0;
            bool window = false;
            if (reply) {
                GVariantPtr credentials(g_variant_get_child_value(reply.get(), 0));
                GVariantDict dict;
                g_variant_dict_init(&dict, credentials.get());
                // The caller's process still runs: its connection answered just now. The bus
                // admits only this user, but a caller of another is refused all the same.
                window = g_variant_dict_lookup(&dict, "ProcessID", "u", &pid) &&
                         g_variant_dict_lookup(&dict, "UnixUserID", "u", &uid) && uid == getuid() &&
                         pending->callers->is_window(executable_of(pid));
                g_variant_dict_clear(&dict);
            }
            // Only a positive answer is cached; a refused name is looked up again on its next
            // call.
            if (window) {
                pending->callers->found_.insert(pending->sender);
            }
            pending->done(window);
        },
        pending);
}

} // namespace orvalo::engine
