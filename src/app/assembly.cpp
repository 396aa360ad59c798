#include "app/assembly.hpp"

#include <utility>

#include "app/oauth_callback.hpp"
#include "orvalo/config.hpp"

namespace orvalo {

shell::ShellHooks make_shell_hooks(const Assembly& assembly) {
    shell::ShellHooks hooks;
    hooks.setup = [controller = assembly.controller, tasks = assembly.tasks,
                   client_id = assembly.discord_client_id](
                      std::shared_ptr<EventEmitter> events) -> shell::UrlHandler {
        auto announce = [events] { events->emit(callback_accepted_event, "{}"); };
        auto handler = std::make_shared<OAuthCallbackHandler>(std::move(events), controller, tasks,
                                                              client_id, std::move(announce));
        return [handler](std::string_view payload) { handler->handle(payload); };
    };
    auto dispatcher = std::make_shared<const CommandDispatcher>(assembly.controller, assembly.tasks,
                                                                assembly.opener);
    hooks.call = [dispatcher](std::string_view message, std::shared_ptr<ReplySink> reply) {
        handle_bridge_call(*dispatcher, message, std::move(reply));
    };
    return hooks;
}

shell::ShellConfig shipped_shell_config(std::string resource_prefix) {
    shell::ShellConfig config;
    config.app_id = std::string(config::app_id);
    config.title = std::string(config::product_name);
    config.resource_prefix = std::move(resource_prefix);
    if (config::dev_server) {
        config.dev_server_url = std::string(config::dev_server_url);
    }
    config.extra_ca_file = std::string(config::extra_ca_file);
    return config;
}

} // namespace orvalo
