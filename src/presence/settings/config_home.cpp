/*
 * Finds the user's config folder: XDG_CONFIG_HOME if it is an absolute path, otherwise GLib's home
 * directory plus .config.
 */
#include "presence/settings/config_home.hpp"

#include <glib.h>

#include <cstdlib>

namespace presence {

std::filesystem::path user_config_home() {
    const char* config_home = std::getenv("XDG_CONFIG_HOME");
    if (config_home != nullptr && config_home[0] == '/') {
        return config_home;
    }
    return std::filesystem::path(g_get_home_dir()) / ".config";
}

} // namespace presence
