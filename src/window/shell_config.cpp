/*
 * Fills the shell's configuration from this build's config constants, with the page files under
 * the given resource prefix.
 */
#include "window/shell_config.hpp"

#include <utility>

#include "orvalo/config.hpp"

namespace orvalo {

shell::ShellConfig shipped_shell_config(std::string resource_prefix) {
    shell::ShellConfig config;
    config.app_id = std::string(config::app_id);
    config.title = std::string(config::product_name);
    config.resource_prefix = std::move(resource_prefix);
    // Set only in builds with the dev server on; otherwise the field keeps its default.
    if (config::dev_server) {
        config.dev_server_url = std::string(config::dev_server_url);
    }
    config.extra_ca_file = std::string(config::extra_ca_file);
    return config;
}

} // namespace orvalo
