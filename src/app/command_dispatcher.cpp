#include "app/command_dispatcher.hpp"

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "app/command_args.hpp"
#include "app/reply.hpp"

namespace orvalo {
namespace {

using nlohmann::json;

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

using Controller = std::shared_ptr<presence::PresenceController>;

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

// Removes the copies of the link an earlier version of the page kept in its local storage once
// the link lasts beyond this run. Nothing puts one back, so once a run is enough.
class StaleCopySweep : public std::enable_shared_from_this<StaleCopySweep> {
public:
    explicit StaleCopySweep(std::shared_ptr<PageStorage> storage) : storage_(std::move(storage)) {}

    // Where the link lasts, just learned.
    void after(const std::optional<presence::LinkPlace>& place) {
        if (storage_ && place && place->kept != presence::LinkKept::ThisRunOnly &&
            !swept_.exchange(true)) {
            storage_->clear_local_storage();
        }
    }

    // A status shows a link: where it lasts is asked on a blocking task, which may wait for the
    // link's write.
    void when_linked(TaskRunner& tasks,
                     const std::shared_ptr<presence::PresenceController>& controller) {
        if (!storage_ || swept_.load() || asking_.exchange(true)) {
            return;
        }
        const bool started = tasks.spawn([self = shared_from_this(), controller] {
            try {
                self->after(controller->device_link_place(std::chrono::seconds(5)));
            } catch (...) {
                // Asked again with the next status.
            }
            self->asking_ = false;
        });
        if (!started) {
            asking_ = false;
        }
    }

private:
    std::shared_ptr<PageStorage> storage_;
    std::atomic<bool> swept_{false};
    std::atomic<bool> asking_{false};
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

struct CallContext {
    std::string_view command;
    const json& args;
    Reply& reply;
    const Controller& controller;
    TaskRunner& tasks;
    UrlOpener& opener;
    const std::shared_ptr<StaleCopySweep>& sweep;
    const std::shared_ptr<CallsUnderWay>& under_way;
    SignInPace& pace;
    const CommandDispatcher::Clock& clock;
};

// Runs a network operation on a blocking task, or joins the identical call under way (same
// command, same arguments: `key`). Whatever happens to the task (it throws, or the runner cannot
// start it), every joined call is answered: with the fallback sentence at worst.
template <typename Operation>
void run_blocking(CallContext& call, std::string key, Operation operation) {
    if (!call.under_way->join(key, std::move(call.reply))) {
        return;
    }
    auto run = std::make_shared<CallRun>(call.under_way, std::move(key));
    call.tasks.spawn(
        [run, controller = call.controller, operation = std::move(operation)]() mutable {
            try {
                run->answer(operation(*controller));
            } catch (...) {
                // The replies' fallback sentence answers when the run ends.
            }
        });
    // If spawn refused, the task (and with it the run) is gone and the fallback sentences have
    // been sent.
}

void presence_status(CallContext& call) {
    const presence::PresenceStatus status = call.controller->status();
    if (status.paired) {
        call.sweep->when_linked(call.tasks, call.controller);
    }
    call.reply.resolve(encode(status));
}

void set_presence_enabled(CallContext& call) {
    if (auto enabled = read_arg<bool>(call.command, call.args, "enabled", call.reply)) {
        call.reply.resolve(encode(call.controller->set_enabled(*enabled)));
    }
}

void restore_presence_device(CallContext& call) {
    if (auto token = read_arg<std::string>(call.command, call.args, "deviceToken", call.reply)) {
        reply_with(call.reply, call.controller->restore_device_link(*token));
    }
}

// The service is told on a blocking task: its answer may take the client's whole time limits,
// and the page's calls are delivered on the window's thread.
void unlink_presence(CallContext& call) {
    run_blocking(call, std::string(call.command),
                 [](presence::PresenceController& controller)
                     -> std::expected<presence::PresenceStatus, std::string> {
                     return controller.unlink();
                 });
}

// A page that calls again and again would open tab after tab: one opening per few seconds.
void start_discord_oauth(CallContext& call) {
    const auto now = call.clock ? call.clock() : std::chrono::steady_clock::now();
    const auto previous = call.pace.take(now);
    if (!previous) {
        // The pending sign-in of the page just opened stays as it is.
        call.reply.reject(std::string(sentences::sign_in_page_just_opened));
        return;
    }
    const std::string address = call.controller->start_discord_oauth();
    // The pending sign-in stays recorded even when no browser starts: a callback that still
    // arrives for it is completed normally.
    if (call.opener.open(address)) {
        call.reply.resolve("null");
    } else {
        call.pace.give_back(*previous);
        call.reply.reject(std::string(sentences::browser_failed));
    }
}

void pair_presence(CallContext& call) {
    if (auto code = read_arg<std::string>(call.command, call.args, "code", call.reply)) {
        std::string key = std::string(call.command) + "\n" + *code;
        run_blocking(call, std::move(key),
                     [code = std::move(*code)](presence::PresenceController& controller) {
                         return controller.pair(code);
                     });
    }
}

void get_audio_ticket(CallContext& call) {
    run_blocking(call, std::string(call.command), [](presence::PresenceController& controller) {
        return controller.fetch_audio_ticket();
    });
}

// Where the link lasts, for the page. A write may still be on its way to the keyring, so the
// answer waits for it on a blocking task.
void presence_link_place(CallContext& call) {
    run_blocking(call, std::string(call.command),
                 [sweep = call.sweep](presence::PresenceController& controller)
                     -> std::expected<std::optional<presence::LinkPlace>, std::string> {
                     auto place = controller.device_link_place(std::chrono::seconds(5));
                     sweep->after(place);
                     return place;
                 });
}

// What Discord was last told, for the window's preview: read from the controller's memory, so
// it answers at once.
void presence_card(CallContext& call) {
    call.reply.resolve(encode(call.controller->presence_card()));
}

struct Command {
    std::string_view name;
    void (*run)(CallContext&);
    std::string_view fallback; // answers a call that ended without a result
};

constexpr std::array<Command, 9> commands{{
    {"presence_status", presence_status, sentences::no_result},
    {"set_presence_enabled", set_presence_enabled, sentences::no_result},
    {"restore_presence_device", restore_presence_device, sentences::no_result},
    {"unlink_presence", unlink_presence, sentences::no_result},
    {"start_discord_oauth", start_discord_oauth, sentences::browser_failed},
    {"pair_presence", pair_presence, sentences::pairing_stopped},
    {"get_audio_ticket", get_audio_ticket, sentences::audio_relay_stopped},
    {"presence_link_place", presence_link_place, sentences::no_result},
    {"presence_card", presence_card, sentences::no_result},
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
                                     std::shared_ptr<UrlOpener> opener,
                                     std::shared_ptr<PageStorage> storage, Clock clock)
    : controller_(std::move(controller)), tasks_(std::move(tasks)), opener_(std::move(opener)),
      sweep_(std::make_shared<StaleCopySweep>(std::move(storage))), clock_(std::move(clock)),
      under_way_(std::make_shared<CallsUnderWay>()), pace_(std::make_unique<SignInPace>()) {}

CommandDispatcher::~CommandDispatcher() = default;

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
    CallContext call{found->name, arguments, reply,      controller_, *tasks_,
                     *opener_,    sweep_,    under_way_, *pace_,      clock_};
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
