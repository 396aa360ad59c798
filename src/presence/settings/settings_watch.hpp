#pragma once

#include <filesystem>
#include <functional>
#include <memory>

namespace presence {

// Tells when the user may have changed settings.ini by hand: an edit in place, an editor's
// save that renames a new file over it, its removal or creation, and, when it is a symbolic
// link, a change to the file the link leads to. A burst of such events (an editor writes, then
// renames) is told once, a moment after it ends, on the main context of the thread that made the
// watch. What changed is not said: the caller reads the file again.
class SettingsWatch {
public:
    SettingsWatch(std::filesystem::path file, std::function<void()> changed);
    ~SettingsWatch();
    SettingsWatch(const SettingsWatch&) = delete;
    SettingsWatch& operator=(const SettingsWatch&) = delete;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace presence
