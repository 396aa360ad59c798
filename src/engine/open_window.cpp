/*
 * Finds the window program and starts it as a child process without waiting for it. A copy in the
 * engine's own directory wins over one found on PATH. Each failure path prints one line on stderr
 * and returns, and the main loop reaps the child when it exits.
 */
#include "engine/open_window.hpp"

#include <glib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "support/glib_handle.hpp"
#include "support/spawn_process.hpp"

namespace orvalo::engine {
namespace {

constexpr const char* window_executable = "orvalo-presence";

} // namespace

std::string window_program() {
    GCharPtr self(g_file_read_link("/proc/self/exe", nullptr));
    if (self) {
        std::string path = self.get();
        // Replaced by an upgrade while it runs, the engine reads its old file as "… (deleted)".
        constexpr std::string_view replaced = " (deleted)";
        // Example: "/opt/app/engine (deleted)" becomes "/opt/app/engine", so the sibling lookup
        // uses the directory the upgrade installed into.
        if (path.ends_with(replaced)) {
            path.resize(path.size() - replaced.size());
        }
        const auto beside = std::filesystem::path(path).parent_path() / window_executable;
        if (g_file_test(beside.c_str(), G_FILE_TEST_IS_EXECUTABLE)) {
            return beside;
        }
    }
    GCharPtr found(g_find_program_in_path(window_executable));
    return found ? std::string(found.get()) : std::string();
}

void open_window() {
    const std::string program = window_program();
    if (program.empty()) {
        std::fprintf(stderr, "orvalo-presence-engine: the window (%s) is not installed\n",
                     window_executable);
        return;
    }
    auto child = spawn_process(program, {program});
    if (!child) {
        std::fprintf(stderr, "orvalo-presence-engine: the window could not start: %s\n",
                     std::strerror(child.error()));
        return;
    }
    // The callback does nothing, but the watch itself reaps the child when it exits, so no zombie
    // is left behind.
    g_child_watch_add(
        *child, [](GPid, gint, gpointer) {}, nullptr);
}

} // namespace orvalo::engine
