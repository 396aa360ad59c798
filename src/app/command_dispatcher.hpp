#pragma once

#include <chrono>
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

// Blocking calls under way, by what they ask; a call identical to one under way waits for that
// one's answer instead of doing the work again.
class CallsUnderWay;
// When the sign-in page was last opened.
class SignInPace;
// Old copies of the link in the page's storage.
class StaleCopySweep;

// Least time between two sign-in pages opened in the browser.
inline constexpr std::chrono::seconds sign_in_page_spacing{3};

// The commands the page may call. Every command works on the one engine controller; the
// dispatcher itself only remembers which blocking calls are under way and when it last opened the
// sign-in page. Synchronous commands answer before dispatch returns; the network commands
// (pairing, the audio ticket, unlink and the link's place) answer later, from a blocking task.
class CommandDispatcher {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // storage: the pages' storage, cleared of old copies once the link lasts beyond this run
    // (learned from a status that shows a link, or from the link's place); may be null. clock:
    // empty reads std::chrono::steady_clock.
    CommandDispatcher(std::shared_ptr<presence::PresenceController> controller,
                      std::shared_ptr<TaskRunner> tasks, std::shared_ptr<UrlOpener> opener,
                      std::shared_ptr<PageStorage> storage = nullptr, Clock clock = {});
    ~CommandDispatcher();

    // args: the call's argument object (null counts as empty). On UnknownCommand nothing was
    // answered and no controller operation ran.
    DispatchOutcome dispatch(std::string_view command, const nlohmann::json& args,
                             std::shared_ptr<ReplySink> reply) const;

private:
    std::shared_ptr<presence::PresenceController> controller_;
    std::shared_ptr<TaskRunner> tasks_;
    std::shared_ptr<UrlOpener> opener_;
    std::shared_ptr<StaleCopySweep> sweep_;
    Clock clock_;
    std::shared_ptr<CallsUnderWay> under_way_;
    std::unique_ptr<SignInPace> pace_;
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
