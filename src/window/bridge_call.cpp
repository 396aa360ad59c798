/*
 * Turns one posted bridge message into a dispatched command: text that is not a strict JSON object
 * with a string "command" is rejected, and so is a name the dispatcher reports unknown.
 */
#include "window/bridge_call.hpp"

#include "support/strict_json.hpp"
#include "window/sentences.hpp"

namespace orvalo {

std::string unknown_command_error(std::string_view command) {
    return std::string(sentences::unknown_command) + std::string(command);
}

std::string argument_error(std::string_view command, std::string_view detail) {
    return std::string(sentences::invalid_arguments) + std::string(command) + ": " +
           std::string(detail);
}

void handle_bridge_call(const BridgeDispatch& dispatch, std::string_view message_json,
                        std::shared_ptr<ReplySink> sink) {
    using nlohmann::json;
    auto parsed = strict_json::parse(message_json);
    // A parse failure becomes null, so it meets the same invalid-call rejection as a non-object.
    json message = parsed ? std::move(*parsed) : json();
    if (!message.is_object() || !message.contains("command") || !message["command"].is_string()) {
        sink->reject(std::string(sentences::invalid_call));
        return;
    }
    const std::string command = message["command"].get<std::string>();
    // A missing "args" is passed on as null rather than refused here.
    const json args = message.contains("args") ? message["args"] : json();
    // Only UnknownCommand is answered here; on Handled the dispatcher has taken the sink.
    if (dispatch(command, args, sink) == DispatchOutcome::UnknownCommand) {
        sink->reject(unknown_command_error(command));
    }
}

} // namespace orvalo
