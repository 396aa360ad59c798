#pragma once

#include <filesystem>

namespace presence {

// $XDG_CONFIG_HOME, or ~/.config when it is unset or relative (a relative value is ignored, as
// the base directory rules ask). Read from the environment each time rather than through GLib's
// cached copy, so a process that is given another folder sees it.
std::filesystem::path user_config_home();

} // namespace presence
