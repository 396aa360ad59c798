#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

namespace orvalo::engine {

// Tells the program's window from any other caller on the session bus, by the executable its
// process runs. The bus admits only the user's own processes, but any of them (a script, a
// browser's helper) may call; the calls that sign in, link or unlink are the window's alone.
class WindowCallers {
public:
    // `windows`: the window executables this engine answers, as absolute paths.
    explicit WindowCallers(std::vector<std::string> windows);

    // The window beside this engine's own executable (a build tree, an install) and the window
    // installed under the configured prefix.
    static std::vector<std::string> expected_windows();

    // Calls `done` with whether `sender`, a unique bus name, belongs to one of the windows: at
    // once for a name found before, else once the bus has named the caller's process. Never
    // waits on the bus. On the thread whose main context the engine serves.
    void check(GDBusConnection* connection, const char* sender, std::function<void(bool)> done);

private:
    bool is_window(const std::string& executable) const;

    std::vector<std::string> windows_;
    // The bus never gives a unique name twice, so a name once found to be a window stays one.
    std::unordered_set<std::string> found_;
};

} // namespace orvalo::engine
