#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bus/engine_interface.h"
#include "shell/shell.hpp"
#include "support/glib_handle.hpp"
#include "window/bridge_call.hpp"
#include "window/stale_copy_sweep.hpp"

namespace orvalo {

// The engine executable beside this process's own, as a build tree and an install both place
// it; empty when this process's path cannot be read.
std::string engine_beside_self();

// The window's side of the engine process, on the window's main thread. Finds the session's
// engine (or starts it: through the bus's activation where a service file is installed, else
// from `engine_path`), forwards the page's commands to it without ever waiting on the bus, tells
// the page every status the engine announces (and answers its one question at load from the
// last), and passes the sign-in's URLs and events across. When the engine ends while the window is
// open it says so in the status and starts it again, at most once per `restart_spacing`.
class EngineClient {
public:
    struct Options {
        std::string engine_path;
        std::chrono::milliseconds start_limit{5000};
        std::chrono::milliseconds restart_spacing{10000};
        // The environment variables the engine must not inherit (those this process set for its
        // own use); asked at each start. Empty: none.
        std::function<std::vector<std::string>()> withheld_variables;
    };

    explicit EngineClient(Options options);
    EngineClient(const EngineClient&) = delete;
    EngineClient& operator=(const EngineClient&) = delete;

    // Connects to the bus and finds or starts the engine; once, on the main thread.
    void start();
    // Where the engine's sign-in events go, and the pages' storage, cleared of an old page's copy
    // of the link once the engine says the link lasts beyond this run.
    void set_events(std::shared_ptr<EventEmitter> events,
                    std::shared_ptr<shell::PageStorage> storage);
    // The page's commands, with the dispatcher's contract.
    DispatchOutcome dispatch(std::string_view command, const nlohmann::json& args,
                             std::shared_ptr<ReplySink> reply);
    // A delivery of URLs the desktop opened the program with (a JSON array of strings).
    void deliver_callbacks(std::string payload);

private:
    enum class Phase { Connecting, Starting, Ready, Lost, Failed };

    static void on_bus(GObject*, GAsyncResult* result, gpointer self);
    static void on_proxy(GObject*, GAsyncResult* result, gpointer self);
    static void on_owner(GObject*, GParamSpec*, gpointer self);
    void launch();
    void spawn_engine();
    void fail(std::string why);
    // The name has an owner: forwarded to only once it is found to be the expected engine.
    void check_owner();
    void became_ready();
    void lost();
    void schedule_launch();
    void run_waiting();
    // The page's wait for a sign-in result ends with this sentence.
    void sign_in_failed(std::string_view sentence);
    // The status the page sees while no engine answers: the last one known, with the sentence.
    std::string stand_in_status() const;
    // Tells the page the engine's status, which the engine just announced.
    void tell_status(std::string status);
    // Tells the page the status it sees while no engine answers.
    void tell_stand_in_status() const;

    Options options_;
    Phase phase_ = Phase::Connecting;
    std::string sentence_; // why the engine does not answer, in Lost and Failed
    GObjectPtr<GDBusConnection> connection_;
    GObjectPtr<OrvaloBusEngine> proxy_;
    std::shared_ptr<EventEmitter> events_;
    std::unique_ptr<StaleCopySweep> sweep_;
    bool quitting_ = false; // the engine announced that it ends on purpose
    std::optional<std::chrono::steady_clock::time_point> last_launch_;
    GPid launched_pid_ = 0; // the engine this window started itself for the current start
    guint start_timer_ = 0;
    guint restart_timer_ = 0;
    std::string last_status_;
    std::vector<std::function<void()>> waiting_; // until the engine answers or cannot start
};

// The window's hooks around one engine client.
shell::ShellHooks make_window_hooks(std::shared_ptr<EngineClient> client);

} // namespace orvalo
