/*
 * Builds the shell's two hooks around one Assembly and fixes the shell's configuration from build
 * constants. The setup hook creates the command dispatcher once the shell supplies the page
 * storage, and returns a URL handler that passes desktop deliveries to a sign-in callback handler.
 * The call hook forwards each bridge message to that dispatcher. Both hooks share the dispatcher
 * through one heap-held pointer slot, so a call that arrives before setup is rejected with the
 * no-result sentence.
 */
#include "app/assembly.hpp"

#include <utility>

#include "app/oauth_callback.hpp"
#include "app/sentences.hpp"
#include "orvalo/config.hpp"

namespace orvalo {

shell::ShellHooks make_shell_hooks(const Assembly& assembly) {
    shell::ShellHooks hooks;
    // The dispatcher needs the pages' storage, which the shell hands over at setup, before any
    // call; both hooks run on the shell's main thread.
    auto dispatcher = std::make_shared<std::shared_ptr<const CommandDispatcher>>();
    hooks.setup = [assembly,
                   dispatcher](std::shared_ptr<EventEmitter> events,
                               std::shared_ptr<PageStorage> storage) -> shell::UrlHandler {
        *dispatcher = std::make_shared<const CommandDispatcher>(
            assembly.controller, assembly.tasks, assembly.opener, std::move(storage));
        // Tells the page how many completions a delivery started, so it keeps waiting for their
        // results.
        auto announce = [events](std::size_t completions) {
            events->emit(callback_accepted_event, callback_accepted_payload(completions));
        };
        auto handler = std::make_shared<OAuthCallbackHandler>(
            std::move(events), assembly.controller, assembly.tasks, assembly.discord_client_id,
            std::move(announce));
        return [handler](std::string_view payload) { handler->handle(payload); };
    };
    hooks.call = [dispatcher](std::string_view message, std::shared_ptr<ReplySink> reply) {
        if (!*dispatcher) {
            reply->reject(std::string(sentences::no_result));
            return;
        }
        handle_bridge_call(**dispatcher, message, std::move(reply));
    };
    return hooks;
}

shell::ShellConfig shipped_shell_config(std::string resource_prefix) {
    shell::ShellConfig config;
    config.app_id = std::string(config::app_id);
    config.title = std::string(config::product_name);
    config.resource_prefix = std::move(resource_prefix);
    // The dev-server address is set only when the build enables it; otherwise the field keeps its
    // default.
    if (config::dev_server) {
        config.dev_server_url = std::string(config::dev_server_url);
    }
    config.extra_ca_file = std::string(config::extra_ca_file);
    return config;
}

} // namespace orvalo
