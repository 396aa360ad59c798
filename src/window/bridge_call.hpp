#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/reply.hpp"

namespace orvalo {

enum class DispatchOutcome { Handled, UnknownCommand };

// The shell's own answers to calls it refuses before any command runs.
std::string unknown_command_error(std::string_view command);
std::string argument_error(std::string_view command, std::string_view detail);

// Hands one command with its argument object (null counts as empty) on, or reports that the
// name is not one of the page's commands; on UnknownCommand nothing was answered.
using BridgeDispatch = std::function<DispatchOutcome(
    std::string_view command, const nlohmann::json& args, std::shared_ptr<ReplySink> reply)>;

// One call as the page's bridge posts it: the JSON text {"command": name, "args": {...}}.
// Answers every call exactly once, with the shell's own errors for malformed calls and unknown
// names.
void handle_bridge_call(const BridgeDispatch& dispatch, std::string_view message_json,
                        std::shared_ptr<ReplySink> reply);

} // namespace orvalo
