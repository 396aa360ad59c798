#include "engine/commands.hpp"

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/sentences.hpp"

namespace orvalo {
namespace {

template <typename Record> std::string encode(const Record& record) {
    return presence::to_json(record).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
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

} // namespace

class CallsUnderWay {
public:
    // Adds the reply to the call under way for `key`; true when there was none, and the caller
    // is to run it.
    bool join(const std::string& key, Reply reply) {
        std::lock_guard lock(mutex_);
        auto [entry, started] = waiting_.try_emplace(key);
        entry->second.push_back(std::move(reply));
        return started;
    }
    // The replies waiting for the call, which is no longer under way: an identical call from now
    // on runs afresh.
    std::vector<Reply> finish(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto entry = waiting_.find(key);
        if (entry == waiting_.end()) {
            return {};
        }
        std::vector<Reply> replies = std::move(entry->second);
        waiting_.erase(entry);
        return replies;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::vector<Reply>> waiting_;
};

class SignInPace {
public:
    // Takes the next opening if the last one was long enough ago. Returns the one it replaced,
    // for give_back.
    std::optional<std::optional<std::chrono::steady_clock::time_point>>
    take(std::chrono::steady_clock::time_point now) {
        std::lock_guard lock(mutex_);
        if (last_ && now - *last_ < sign_in_page_spacing) {
            return std::nullopt;
        }
        return std::exchange(last_, now);
    }
    // An opening that opened nothing does not count.
    void give_back(std::optional<std::chrono::steady_clock::time_point> previous) {
        std::lock_guard lock(mutex_);
        last_ = previous;
    }

private:
    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> last_;
};

namespace {

// Ends one call under way however its task ends: each waiting reply gets the result, or, when
// the task throws or is dropped without running, its fallback sentence.
class CallRun {
public:
    CallRun(std::shared_ptr<CallsUnderWay> calls, std::string key)
        : calls_(std::move(calls)), key_(std::move(key)) {}
    CallRun(const CallRun&) = delete;
    CallRun& operator=(const CallRun&) = delete;
    ~CallRun() {
        if (!answered_) {
            calls_->finish(key_); // the replies' fallback sentences answer
        }
    }

    template <typename Record> void answer(const std::expected<Record, std::string>& result) {
        // From here on an identical call starts a run of its own, which this one must not end.
        answered_ = true;
        for (Reply& reply : calls_->finish(key_)) {
            reply_with(reply, result);
        }
    }

private:
    std::shared_ptr<CallsUnderWay> calls_;
    std::string key_;
    bool answered_ = false;
};

} // namespace

EngineCommands::EngineCommands(std::shared_ptr<presence::PresenceController> controller,
                               std::shared_ptr<TaskRunner> tasks, std::shared_ptr<UrlOpener> opener,
                               Clock clock)
    : controller_(std::move(controller)), tasks_(std::move(tasks)), opener_(std::move(opener)),
      clock_(std::move(clock)), under_way_(std::make_shared<CallsUnderWay>()),
      pace_(std::make_unique<SignInPace>()) {}

EngineCommands::~EngineCommands() = default;

// Runs a network operation on a blocking task, or joins the identical call under way (same
// command, same arguments: `key`). Whatever happens to the task (it throws, or the runner cannot
// start it), every joined call is answered: with the fallback sentence at worst.
template <typename Operation>
void EngineCommands::run_blocking(std::string key, Reply reply, Operation operation) const {
    if (!under_way_->join(key, std::move(reply))) {
        return;
    }
    auto run = std::make_shared<CallRun>(under_way_, std::move(key));
    tasks_->spawn([run, controller = controller_, operation = std::move(operation)]() mutable {
        try {
            run->answer(operation(*controller));
        } catch (...) {
            // The replies' fallback sentence answers when the run ends.
        }
    });
    // If spawn refused, the task (and with it the run) is gone and the fallback sentences have
    // been sent.
}

void EngineCommands::presence_status(Sink sink) const {
    Reply(std::move(sink), std::string(sentences::no_result))
        .resolve(encode(controller_->status()));
}

void EngineCommands::set_presence_enabled(bool enabled, Sink sink) const {
    Reply(std::move(sink), std::string(sentences::no_result))
        .resolve(encode(controller_->set_enabled(enabled)));
}

void EngineCommands::restore_presence_device(const std::string& device_token, Sink sink) const {
    Reply reply(std::move(sink), std::string(sentences::no_result));
    reply_with(reply, controller_->restore_device_link(device_token));
}

// The service is told on a blocking task: its answer may take the client's whole time limits,
// and the bus's calls are delivered on the main loop's thread.
void EngineCommands::unlink_presence(Sink sink) const {
    run_blocking("unlink_presence", Reply(std::move(sink), std::string(sentences::no_result)),
                 [](presence::PresenceController& controller)
                     -> std::expected<presence::PresenceStatus, std::string> {
                     return controller.unlink();
                 });
}

// A page that calls again and again would open tab after tab: one opening per few seconds.
void EngineCommands::start_discord_oauth(Sink sink) const {
    Reply reply(std::move(sink), std::string(sentences::browser_failed));
    const auto now = clock_ ? clock_() : std::chrono::steady_clock::now();
    const auto previous = pace_->take(now);
    if (!previous) {
        // The pending sign-in of the page just opened stays as it is.
        reply.reject(std::string(sentences::sign_in_page_just_opened));
        return;
    }
    const std::string address = controller_->start_discord_oauth();
    // The pending sign-in stays recorded even when no browser starts: a callback that still
    // arrives for it is completed normally.
    if (opener_->open(address)) {
        reply.resolve("null");
    } else {
        pace_->give_back(*previous);
        reply.reject(std::string(sentences::browser_failed));
    }
}

void EngineCommands::pair_presence(std::string code, Sink sink) const {
    std::string key = "pair_presence\n" + code;
    run_blocking(std::move(key), Reply(std::move(sink), std::string(sentences::pairing_stopped)),
                 [code = std::move(code)](presence::PresenceController& controller) {
                     return controller.pair(code);
                 });
}

void EngineCommands::get_audio_ticket(Sink sink) const {
    run_blocking(
        "get_audio_ticket", Reply(std::move(sink), std::string(sentences::audio_relay_stopped)),
        [](presence::PresenceController& controller) { return controller.fetch_audio_ticket(); });
}

// Where the link lasts, for the page. A write may still be on its way to the keyring, so the
// answer waits for it on a blocking task.
void EngineCommands::presence_link_place(Sink sink) const {
    run_blocking("presence_link_place", Reply(std::move(sink), std::string(sentences::no_result)),
                 [](presence::PresenceController& controller)
                     -> std::expected<std::optional<presence::LinkPlace>, std::string> {
                     return controller.device_link_place(std::chrono::seconds(5));
                 });
}

// What Discord was last told, for the window's preview: read from the controller's memory, so
// it answers at once.
void EngineCommands::presence_card(Sink sink) const {
    Reply(std::move(sink), std::string(sentences::no_result))
        .resolve(encode(controller_->presence_card()));
}

} // namespace orvalo
