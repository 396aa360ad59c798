#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "engine/ports.hpp"
#include "presence/controller.hpp"

namespace orvalo {

// Blocking calls under way, by what they ask; a call identical to one under way waits for that
// one's answer instead of doing the work again.
class CallsUnderWay;
// When the sign-in page was last opened.
class SignInPace;

// Least time between two sign-in pages opened in the browser.
inline constexpr std::chrono::seconds sign_in_page_spacing{3};

// The page's commands as the engine runs them: each takes its typed arguments, calls the
// controller's operation and answers its reply exactly once, with the record's JSON text or the
// operation's sentence. Synchronous commands answer before they return; the network commands
// (pairing, the audio ticket, unlink and the link's place) answer later, from a blocking task. A
// reply dropped unanswered answers with the command's fallback sentence. Beyond the controller,
// this only remembers which blocking calls are under way and when it last opened the sign-in
// page.
class EngineCommands {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Sink = std::shared_ptr<ReplySink>;

    // clock: empty reads std::chrono::steady_clock.
    EngineCommands(std::shared_ptr<presence::PresenceController> controller,
                   std::shared_ptr<TaskRunner> tasks, std::shared_ptr<UrlOpener> opener,
                   Clock clock = {});
    ~EngineCommands();

    void presence_status(Sink reply) const;
    void set_presence_enabled(bool enabled, Sink reply) const;
    void restore_presence_device(const std::string& device_token, Sink reply) const;
    void unlink_presence(Sink reply) const;
    void start_discord_oauth(Sink reply) const;
    void pair_presence(std::string code, Sink reply) const;
    void get_audio_ticket(Sink reply) const;
    void presence_link_place(Sink reply) const;
    void presence_card(Sink reply) const;

private:
    template <typename Operation>
    void run_blocking(std::string key, Reply reply, Operation operation) const;

    std::shared_ptr<presence::PresenceController> controller_;
    std::shared_ptr<TaskRunner> tasks_;
    std::shared_ptr<UrlOpener> opener_;
    Clock clock_;
    std::shared_ptr<CallsUnderWay> under_way_;
    std::unique_ptr<SignInPace> pace_;
};

} // namespace orvalo
