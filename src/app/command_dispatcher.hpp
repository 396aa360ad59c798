#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "ports.hpp"

namespace orvalo {

namespace sentences {
inline constexpr std::string_view browser_failed =
    "Could not open the browser to sign in with Discord.";
inline constexpr std::string_view pairing_stopped = "The pairing service stopped unexpectedly.";
inline constexpr std::string_view audio_relay_stopped =
    "The audio relay service stopped unexpectedly.";
inline constexpr std::string_view invalid_call =
    "Invalid command call: expected an object with a \"command\" string.";
} // namespace sentences

enum class DispatchOutcome { Handled, UnknownCommand };

// The shell's own answers to calls it refuses before any command runs.
std::string unknown_command_error(std::string_view command);
std::string argument_error(std::string_view command, std::string_view detail);

// The seven commands the page may call. Holds no state of its own: the controller is read from
// the AppState on every call. Synchronous commands answer before dispatch returns; the two
// network commands answer later, from a blocking task.
class CommandDispatcher {
public:
    CommandDispatcher(std::shared_ptr<const AppState> state, std::shared_ptr<TaskRunner> tasks,
                      std::shared_ptr<UrlOpener> opener);

    // args: the call's argument object (null counts as empty). On UnknownCommand nothing was
    // answered and no controller operation ran.
    DispatchOutcome dispatch(std::string_view command, const nlohmann::json& args,
                             std::shared_ptr<ReplySink> reply) const;

private:
    std::shared_ptr<const AppState> state_;
    std::shared_ptr<TaskRunner> tasks_;
    std::shared_ptr<UrlOpener> opener_;
};

// One call as the page's bridge posts it: the JSON text {"command": name, "args": {...}}.
// Answers every call exactly once, with the shell's own errors for malformed calls and
// unknown names.
void handle_bridge_call(const CommandDispatcher& dispatcher, std::string_view message_json,
                        std::shared_ptr<ReplySink> reply);

} // namespace orvalo
