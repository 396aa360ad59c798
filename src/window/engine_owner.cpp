/*
 * Decides whether the process that owns the engine's bus name runs one of the accepted engine
 * executables. expected_engines builds the list of accepted paths. check_engine_owner asks the bus
 * daemon for the owner's process id, reads that process's executable link under /proc, and
 * compares the path exactly against the list. It then reports the result and, on a mismatch, a
 * sentence that names the process.
 */
#include "window/engine_owner.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include "bus/names.hpp"
#include "support/glib_handle.hpp"
#include "window/sentences.hpp"

#ifndef ORVALO_INSTALL_BINDIR
#error "ORVALO_INSTALL_BINDIR names the folder the program is installed to"
#endif

namespace orvalo {
namespace {

// Lives on the heap from the call until the reply callback, which frees it.
struct PendingOwnerCheck {
    std::vector<std::string> expected;
    std::function<void(bool, std::string)> done;
};

// A process whose file was replaced while it runs (an upgrade) reads as "… (deleted)".
std::string executable_of(guint32 pid) {
    // Empty when the link cannot be read, for example once the process has ended.
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    GCharPtr target(g_file_read_link(link.c_str(), nullptr));
    if (!target) {
        return {};
    }
    std::string path = target.get();
    constexpr std::string_view deleted = " (deleted)";
    // Stripping the marker lets an engine upgraded while running still match its installed path.
    if (path.ends_with(deleted)) {
        path.resize(path.size() - deleted.size());
    }
    return path;
}

} // namespace

std::vector<std::string> expected_engines(const std::string& beside) {
    std::vector<std::string> engines;
    if (!beside.empty()) {
        engines.push_back(beside);
    }
    GCharPtr installed(g_build_filename(ORVALO_INSTALL_BINDIR, "orvalo-presence-engine", nullptr));
    char real[PATH_MAX];
    // Resolved through realpath so it can equal the kernel's resolved /proc link; when the file
    // does not exist, the unresolved path is kept.
    engines.emplace_back(realpath(installed.get(), real) != nullptr ? real : installed.get());
    return engines;
}

void check_engine_owner(GDBusConnection* connection, std::vector<std::string> expected,
                        std::function<void(bool, std::string)> done) {
    auto* pending = new PendingOwnerCheck{std::move(expected), std::move(done)};
    g_dbus_connection_call(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", std::string(bus::engine_name).c_str()),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<PendingOwnerCheck> pending(static_cast<PendingOwnerCheck*>(data));
            GVariantPtr reply(
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
            // A failed call leaves pid at 0, which then counts as an unknown program and never as
            // expected.
            guint32 pid = 0;
            if (reply) {
                g_variant_get(reply.get(), "(u)", &pid);
            }
            const std::string executable = pid != 0 ? executable_of(pid) : std::string();
            if (!executable.empty() &&
                std::ranges::find(pending->expected, executable) != pending->expected.end()) {
                pending->done(true, {});
                return;
            }
            std::string sentence(sentences::engine_name_taken);
            // e.g. a reply of pid 4242 whose link cannot be read gives engine_name_taken followed
            // by "pid 4242, an unknown program).".
            sentence += "pid " + std::to_string(pid) + ", " +
                        (executable.empty() ? std::string("an unknown program")
                                            : display_path(executable.c_str())) +
                        ").";
            pending->done(false, std::move(sentence));
        },
        pending);
}

} // namespace orvalo
