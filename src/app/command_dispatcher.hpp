#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/ports.hpp"
#include "app/sentences.hpp"
#include "presence/controller.hpp"

namespace orvalo {

enum class DispatchOutcome { Handled, UnknownCommand };

// The shell's own answers to calls it refuses before any command runs.
std::string unknown_command_error(std::string_view command);
std::string argument_error(std::string_view command, std::string_view detail);

// The seven commands the page may call. Holds no state of its own: every command works on the one
// engine controller. Synchronous commands answer before dispatch returns; the three network
// commands (pairing, the audio ticket and unlink) answer later, from a blocking task.
class CommandDispatcher {
public:
    CommandDispatcher(std::shared_ptr<presence::PresenceController> controller,
                      std::shared_ptr<TaskRunner> tasks, std::shared_ptr<UrlOpener> opener);

    // args: the call's argument object (null counts as empty). On UnknownCommand nothing was
    // answered and no controller operation ran.
    DispatchOutcome dispatch(std::string_view command, const nlohmann::json& args,
                             std::shared_ptr<ReplySink> reply) const;

private:
    std::shared_ptr<presence::PresenceController> controller_;
    std::shared_ptr<TaskRunner> tasks_;
    std::shared_ptr<UrlOpener> opener_;
};

// One call as the page's bridge posts it: the JSON text {"command": name, "args": {...}}.
// Answers every call exactly once, with the shell's own errors for malformed calls and
// unknown names.
void handle_bridge_call(const CommandDispatcher& dispatcher, std::string_view message_json,
                        std::shared_ptr<ReplySink> reply);

// The same over any dispatch with the dispatcher's contract (the window's, which forwards to the
// engine process).
using BridgeDispatch = std::function<DispatchOutcome(
    std::string_view command, const nlohmann::json& args, std::shared_ptr<ReplySink> reply)>;
void handle_bridge_call(const BridgeDispatch& dispatch, std::string_view message_json,
                        std::shared_ptr<ReplySink> reply);

} // namespace orvalo
