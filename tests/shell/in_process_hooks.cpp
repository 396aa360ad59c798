/*
 * Builds the shell's hooks for the window tests, so that the page's bridge calls run against a
 * presence controller inside the harness's own process. The setup hook makes the stale-copy sweep
 * from the page storage it is given, and returns a URL handler that passes sign-in callbacks to an
 * OAuthCallbackHandler. The call hook gives each bridge message to handle_bridge_call, which
 * routes the command and its arguments into InProcess::dispatch. Both hooks share one InProcess,
 * whose sweep stays null until setup has run.
 */
#include "in_process_hooks.hpp"

#include <glib.h>

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "bus/events.hpp"
#include "engine/commands.hpp"
#include "engine/oauth_callback.hpp"
#include "window/bridge_call.hpp"
#include "window/command_args.hpp"
#include "window/stale_copy_sweep.hpp"

namespace orvalo::testing {
namespace {

using nlohmann::json;

// Sees the answer before the page does.
class WatchedReply final : public ReplySink {
public:
    WatchedReply(std::shared_ptr<ReplySink> reply, std::function<void(const std::string&)> watch)
        : reply_(std::move(reply)), watch_(std::move(watch)) {}
    // The watcher runs before the answer is forwarded, so the sweep is queued before the page
    // receives the link; reject skips the watcher, so a refused link queues no sweep.
    void resolve(std::string json_text) override {
        watch_(json_text);
        reply_->resolve(std::move(json_text));
    }
    void reject(std::string sentence) override { reply_->reject(std::move(sentence)); }

private:
    std::shared_ptr<ReplySink> reply_;
    std::function<void(const std::string&)> watch_;
};

struct InProcess {
    std::shared_ptr<const EngineCommands> commands;
    std::shared_ptr<StaleCopySweep> sweep;

    DispatchOutcome dispatch(std::string_view command, const json& args,
                             std::shared_ptr<ReplySink> sink) const {
        // A name not in the list returns UnknownCommand before the sink is used at all.
        if (!known(command)) {
            return DispatchOutcome::UnknownCommand;
        }
        static const json no_arguments = json::object();
        // A null argument value is read as an empty object, so commands that take no arguments
        // still run; an array such as [1] is refused just below.
        const json& arguments = args.is_null() ? no_arguments : args;
        // Answers only a refused call; a call that runs takes its sink back.
        Reply reply(std::move(sink), "");
        if (!arguments.is_object()) {
            reply.reject(argument_error(command, "the arguments must be a JSON object"));
            return DispatchOutcome::Handled;
        }
        const EngineCommands& run = *commands;
        if (command == "presence_status") {
            run.presence_status(reply.release());
        } else if (command == "set_presence_enabled") {
            // The command runs only when read_arg yields a value; otherwise reply keeps the sink.
            if (auto enabled = read_arg<bool>(command, arguments, "enabled", reply)) {
                run.set_presence_enabled(*enabled, reply.release());
            }
        } else if (command == "restore_presence_device") {
            if (auto token = read_arg<std::string>(command, arguments, "deviceToken", reply)) {
                run.restore_presence_device(*token, reply.release());
            }
        } else if (command == "unlink_presence") {
            run.unlink_presence(reply.release());
        } else if (command == "start_discord_oauth") {
            run.start_discord_oauth(reply.release());
        } else if (command == "pair_presence") {
            if (auto code = read_arg<std::string>(command, arguments, "code", reply)) {
                run.pair_presence(*code, reply.release());
            }
        } else if (command == "get_audio_ticket") {
            run.get_audio_ticket(reply.release());
        } else if (command == "presence_link_place") {
            // The answer comes from a blocking task; the sweep runs on the main thread, as the
            // window's does.
            run.presence_link_place(std::make_shared<WatchedReply>(
                reply.release(),
                [sweep = sweep](const std::string& place) { sweep_on_main_thread(sweep, place); }));
        } else if (command == "presence_card") {
            run.presence_card(reply.release());
        }
        return DispatchOutcome::Handled;
    }

    // This list has to match the branches in dispatch, because any name listed here returns
    // Handled even when no branch runs for it.
    static bool known(std::string_view command) {
        for (std::string_view name :
             {"presence_status", "set_presence_enabled", "restore_presence_device",
              "unlink_presence", "start_discord_oauth", "pair_presence", "get_audio_ticket",
              "presence_link_place", "presence_card"}) {
            if (name == command) {
                return true;
            }
        }
        return false;
    }

    // g_idle_add runs the callback on the thread that iterates the default main context. The
    // heap-allocated pair carries the sweep and the place across to that callback, and the
    // unique_ptr frees the pair after its single run. G_SOURCE_REMOVE stops the idle source from
    // firing a second time.
    static void sweep_on_main_thread(std::shared_ptr<StaleCopySweep> sweep, std::string place) {
        using Due = std::pair<std::shared_ptr<StaleCopySweep>, std::string>;
        g_idle_add(
            [](gpointer data) -> gboolean {
                std::unique_ptr<Due> due(static_cast<Due*>(data));
                due->first->after_link_place(due->second);
                return G_SOURCE_REMOVE;
            },
            new Due(std::move(sweep), std::move(place)));
    }
};

} // namespace

shell::ShellHooks make_in_process_hooks(const Assembly& assembly) {
    shell::ShellHooks hooks;
    // The sweep needs the pages' storage, which the shell hands over at setup, before any call;
    // both hooks run on the shell's main thread.
    auto in_process = std::make_shared<InProcess>();
    // The commands are built once from the assembly and are shared, const, by every call.
    in_process->commands = std::make_shared<const EngineCommands>(assembly.controller,
                                                                  assembly.tasks, assembly.opener);
    hooks.setup = [assembly,
                   in_process](std::shared_ptr<EventEmitter> events,
                               std::shared_ptr<shell::PageStorage> storage) -> shell::UrlHandler {
        // The sweep is stored on the shared InProcess, so each later presence_link_place dispatch
        // captures the sweep set here.
        in_process->sweep = std::make_shared<StaleCopySweep>(std::move(storage));
        // Each accepted callback is announced on the bus as a callback_accepted event, carrying
        // its completion count.
        auto announce = [events](std::size_t completions) {
            events->emit(bus::callback_accepted_event, callback_accepted_payload(completions));
        };
        auto handler = std::make_shared<OAuthCallbackHandler>(
            std::move(events), assembly.controller, assembly.tasks, assembly.discord_client_id,
            std::move(announce));
        // The returned URL handler holds the OAuth handler by shared pointer, which keeps it alive
        // for as long as the shell keeps the URL handler.
        return [handler](std::string_view payload) { handler->handle(payload); };
    };
    hooks.call = [in_process](std::string_view message, std::shared_ptr<ReplySink> reply) {
        handle_bridge_call(
            [&in_process](std::string_view command, const json& args,
                          std::shared_ptr<ReplySink> sink) {
                return in_process->dispatch(command, args, std::move(sink));
            },
            message, std::move(reply));
    };
    return hooks;
}

} // namespace orvalo::testing
