#include "app/command_dispatcher.hpp"

#include <array>
#include <functional>
#include <optional>
#include <utility>

#include "app/command_args.hpp"
#include "app/reply.hpp"

namespace orvalo {
namespace {

using nlohmann::json;

template <typename Record> std::string encode(const Record& record) {
    return presence::to_json(record).dump();
}

// Replies with the record, or the operation's own sentence.
template <typename Record>
void reply_with(Reply& reply, const std::expected<Record, std::string>& result) {
    if (result) {
        reply.resolve(encode(*result));
    } else {
        reply.reject(result.error());
    }
}

using Controller = std::shared_ptr<presence::PresenceController>;

// Runs a network operation on a blocking task. Whatever happens to the task (it throws, or the
// runner cannot start it), the call is answered: with the fallback sentence at worst.
template <typename Operation>
void run_blocking(TaskRunner& tasks, Reply reply, Controller controller, Operation operation) {
    auto shared_reply = std::make_shared<Reply>(std::move(reply));
    tasks.spawn([shared_reply, controller = std::move(controller),
                 operation = std::move(operation)]() mutable {
        try {
            reply_with(*shared_reply, operation(*controller));
        } catch (...) {
            // The reply's fallback sentence answers the call when the task is destroyed.
        }
    });
    // If spawn refused, the task (and with it the last reference to the reply) is gone and the
    // fallback sentence has been sent.
}

struct CallContext {
    std::string_view command;
    const json& args;
    Reply& reply;
    const Controller& controller;
    TaskRunner& tasks;
    UrlOpener& opener;
};

void presence_status(CallContext& call) {
    call.reply.resolve(encode(call.controller->status()));
}

void set_presence_enabled(CallContext& call) {
    if (auto enabled = read_arg<bool>(call.command, call.args, "enabled", call.reply)) {
        call.reply.resolve(encode(call.controller->set_enabled(*enabled)));
    }
}

void restore_presence_device(CallContext& call) {
    if (auto token = read_arg<std::string>(call.command, call.args, "deviceToken", call.reply)) {
        reply_with(call.reply, call.controller->restore_device_token(*token));
    }
}

// The service is told on a blocking task: its answer may take the client's whole time limits,
// and the page's calls are delivered on the window's thread.
void unlink_presence(CallContext& call) {
    Reply task_reply = std::move(call.reply);
    run_blocking(call.tasks, std::move(task_reply), call.controller,
                 [](presence::PresenceController& controller)
                     -> std::expected<presence::PresenceStatus, std::string> {
                     return controller.unlink();
                 });
}

void start_discord_oauth(CallContext& call) {
    const std::string address = call.controller->start_discord_oauth();
    // The pending sign-in stays recorded even when no browser starts: a callback that still
    // arrives for it is completed normally.
    if (call.opener.open(address)) {
        call.reply.resolve("null");
    } else {
        call.reply.reject(std::string(sentences::browser_failed));
    }
}

void pair_presence(CallContext& call) {
    if (auto code = read_arg<std::string>(call.command, call.args, "code", call.reply)) {
        Reply task_reply = std::move(call.reply);
        run_blocking(call.tasks, std::move(task_reply), call.controller,
                     [code = std::move(*code)](presence::PresenceController& controller) {
                         return controller.pair(code);
                     });
    }
}

void get_audio_ticket(CallContext& call) {
    Reply task_reply = std::move(call.reply);
    run_blocking(
        call.tasks, std::move(task_reply), call.controller,
        [](presence::PresenceController& controller) { return controller.fetch_audio_ticket(); });
}

// Where the link lasts, for the page. A write may still be on its way to the keyring, so the
// answer waits for it on a blocking task.
void presence_link_place(CallContext& call) {
    Reply task_reply = std::move(call.reply);
    run_blocking(call.tasks, std::move(task_reply), call.controller,
                 [](presence::PresenceController& controller)
                     -> std::expected<std::optional<presence::LinkPlace>, std::string> {
                     return controller.device_link_place(std::chrono::seconds(5));
                 });
}

struct Command {
    std::string_view name;
    void (*run)(CallContext&);
    std::string_view fallback; // answers a call that ended without a result
};

constexpr std::array<Command, 8> commands{{
    {"presence_status", presence_status, sentences::no_result},
    {"set_presence_enabled", set_presence_enabled, sentences::no_result},
    {"restore_presence_device", restore_presence_device, sentences::no_result},
    {"unlink_presence", unlink_presence, sentences::no_result},
    {"start_discord_oauth", start_discord_oauth, sentences::browser_failed},
    {"pair_presence", pair_presence, sentences::pairing_stopped},
    {"get_audio_ticket", get_audio_ticket, sentences::audio_relay_stopped},
    {"presence_link_place", presence_link_place, sentences::no_result},
}};

} // namespace

std::string unknown_command_error(std::string_view command) {
    return std::string(sentences::unknown_command) + std::string(command);
}

std::string argument_error(std::string_view command, std::string_view detail) {
    return std::string(sentences::invalid_arguments) + std::string(command) + ": " +
           std::string(detail);
}

CommandDispatcher::CommandDispatcher(std::shared_ptr<presence::PresenceController> controller,
                                     std::shared_ptr<TaskRunner> tasks,
                                     std::shared_ptr<UrlOpener> opener)
    : controller_(std::move(controller)), tasks_(std::move(tasks)), opener_(std::move(opener)) {}

DispatchOutcome CommandDispatcher::dispatch(std::string_view command, const json& args,
                                            std::shared_ptr<ReplySink> sink) const {
    const Command* found = nullptr;
    for (const Command& candidate : commands) {
        if (candidate.name == command) {
            found = &candidate;
        }
    }
    if (found == nullptr) {
        return DispatchOutcome::UnknownCommand;
    }
    Reply reply(std::move(sink), std::string(found->fallback));
    static const json no_arguments = json::object();
    const json& arguments = args.is_null() ? no_arguments : args;
    if (!arguments.is_object()) {
        reply.reject(argument_error(found->name, "the arguments must be a JSON object"));
        return DispatchOutcome::Handled;
    }
    CallContext call{found->name, arguments, reply, controller_, *tasks_, *opener_};
    found->run(call);
    return DispatchOutcome::Handled;
}

void handle_bridge_call(const CommandDispatcher& dispatcher, std::string_view message_json,
                        std::shared_ptr<ReplySink> sink) {
    handle_bridge_call(
        [&dispatcher](std::string_view command, const json& args,
                      std::shared_ptr<ReplySink> reply) {
            return dispatcher.dispatch(command, args, std::move(reply));
        },
        message_json, std::move(sink));
}

void handle_bridge_call(const BridgeDispatch& dispatch, std::string_view message_json,
                        std::shared_ptr<ReplySink> sink) {
    json message = json::parse(message_json, nullptr, /*allow_exceptions=*/false);
    if (message_json.find('\0') != std::string_view::npos || !message.is_object() ||
        !message.contains("command") || !message["command"].is_string()) {
        sink->reject(std::string(sentences::invalid_call));
        return;
    }
    const std::string command = message["command"].get<std::string>();
    const json args = message.contains("args") ? message["args"] : json();
    if (dispatch(command, args, sink) == DispatchOutcome::UnknownCommand) {
        sink->reject(unknown_command_error(command));
    }
}

} // namespace orvalo
