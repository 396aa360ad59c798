#include "window/engine_client.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "bus/events.hpp"
#include "bus/names.hpp"
#include "bus/status_record.hpp"
#include "support/reply.hpp"
#include "support/spawn_process.hpp"
#include "window/engine_commands.hpp"
#include "window/engine_owner.hpp"
#include "window/sentences.hpp"

namespace orvalo {
namespace {

using nlohmann::json;

// Pair and audio-ticket calls may take the service client's whole time limits, and the link
// place waits for the keyring: well within a minute.
constexpr int call_timeout_ms = 60'000;

// Whether a change the engine announced touches the settings rather than the status, which
// changes far more often.
bool touches_settings(GVariant* changed, const gchar* const* invalidated) {
    const auto is_setting = [](std::string_view name) {
        return std::ranges::any_of(bus::setting_properties,
                                   [&](const auto& property) { return property.first == name; });
    };
    GVariantIter iter;
    const gchar* name = nullptr;
    g_variant_iter_init(&iter, changed);
    while (g_variant_iter_next(&iter, "{&sv}", &name, nullptr)) {
        if (is_setting(name)) {
            return true;
        }
    }
    for (const gchar* const* each = invalidated; each != nullptr && *each != nullptr; ++each) {
        if (is_setting(*each)) {
            return true;
        }
    }
    return false;
}

std::string describe_exit(int status) {
    if (WIFEXITED(status)) {
        return "it ended with status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "it was ended by signal " + std::to_string(WTERMSIG(status));
    }
    return "it ended";
}

} // namespace

std::string engine_beside_self() {
    GCharPtr self(g_file_read_link("/proc/self/exe", nullptr));
    if (!self) {
        return {};
    }
    GCharPtr folder(g_path_get_dirname(self.get()));
    GCharPtr path(g_build_filename(folder.get(), "orvalo-presence-engine", nullptr));
    return path.get();
}

EngineClient::EngineClient(Options options) : options_(std::move(options)) {}

void EngineClient::start() {
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, this);
}

void EngineClient::set_events(std::shared_ptr<EventEmitter> events,
                              std::shared_ptr<shell::PageStorage> storage) {
    events_ = std::move(events);
    sweep_ = std::make_unique<StaleCopySweep>(std::move(storage));
}

void EngineClient::on_bus(GObject*, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<EngineClient*>(data);
    GErrorPtr error;
    self->connection_.reset(g_bus_get_finish(result, GErrorOut(error)));
    if (!self->connection_) {
        self->fail(error_text(error, "the session bus cannot be reached"));
        return;
    }
    // The proxy follows the name from one engine to the next and keeps the properties the
    // engine announced; it starts nothing itself, so that a missing engine is noticed at once.
    orvalo_bus_engine_proxy_new(self->connection_.get(),
                                GDBusProxyFlags(G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START |
                                                G_DBUS_PROXY_FLAGS_GET_INVALIDATED_PROPERTIES),
                                std::string(bus::engine_name).c_str(),
                                std::string(bus::engine_path).c_str(), nullptr, on_proxy, self);
}

void EngineClient::on_proxy(GObject*, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<EngineClient*>(data);
    GErrorPtr error;
    self->proxy_.reset(orvalo_bus_engine_proxy_new_finish(result, GErrorOut(error)));
    if (!self->proxy_) {
        self->fail(error_text(error, "the engine's interface could not be bound"));
        return;
    }
    OrvaloBusEngine* proxy = self->proxy_.get();
    g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(proxy), call_timeout_ms);
    g_signal_connect(proxy, "notify::g-name-owner", G_CALLBACK(on_owner), self);
    g_signal_connect(proxy, "sign-in-result",
                     G_CALLBACK(+[](OrvaloBusEngine*, const gchar* result, gpointer data) {
                         auto* self = static_cast<EngineClient*>(data);
                         if (self->events_ && self->phase_ == Phase::Ready) {
                             self->events_->emit(bus::oauth_result_event, result);
                         }
                     }),
                     self);
    g_signal_connect(proxy, "callback-accepted",
                     G_CALLBACK(+[](OrvaloBusEngine*, const gchar* accepted, gpointer data) {
                         auto* self = static_cast<EngineClient*>(data);
                         if (self->events_ && self->phase_ == Phase::Ready) {
                             self->events_->emit(bus::callback_accepted_event, accepted);
                         }
                     }),
                     self);
    // The engine announced a change. The status goes to the page whole, as it is: the page draws
    // from these instead of asking. A setting changed, by the window or past it (a script setting
    // a property): an open settings view shows it.
    g_signal_connect(proxy, "g-properties-changed",
                     G_CALLBACK(+[](GDBusProxy*, GVariant* changed, const gchar* const* invalidated,
                                    gpointer data) {
                         auto* self = static_cast<EngineClient*>(data);
                         const gchar* status = nullptr;
                         if (self->phase_ == Phase::Ready &&
                             g_variant_lookup(changed, "Status", "&s", &status) &&
                             status[0] != '\0') {
                             self->tell_status(status);
                         }
                         if (self->events_ && self->phase_ == Phase::Ready &&
                             touches_settings(changed, invalidated)) {
                             self->events_->emit(bus::settings_changed_event, "null");
                         }
                     }),
                     self);
    // The engine was told to quit on purpose (the settings view, the launcher's action, a
    // script): the presence is over, and the window that shows it goes too instead of starting
    // the engine again.
    g_signal_connect(proxy, "quitting", G_CALLBACK(+[](OrvaloBusEngine*, gpointer data) {
                         auto* self = static_cast<EngineClient*>(data);
                         if (self->phase_ != Phase::Ready) {
                             return; // only the engine itself ends this window
                         }
                         self->quitting_ = true;
                         if (GApplication* app = g_application_get_default()) {
                             g_application_quit(app);
                         }
                     }),
                     self);
    GCharPtr owner(g_dbus_proxy_get_name_owner(G_DBUS_PROXY(proxy)));
    if (owner) {
        self->check_owner();
    } else {
        self->launch();
    }
}

void EngineClient::on_owner(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<EngineClient*>(data);
    GCharPtr owner(g_dbus_proxy_get_name_owner(G_DBUS_PROXY(self->proxy_.get())));
    if (owner) {
        self->check_owner();
    } else if (self->phase_ == Phase::Ready && !self->quitting_) {
        self->lost();
    }
}

void EngineClient::launch() {
    phase_ = Phase::Starting;
    launched_pid_ = 0;
    last_launch_ = std::chrono::steady_clock::now();
    if (start_timer_ != 0) {
        g_source_remove(start_timer_);
    }
    start_timer_ = g_timeout_add(
        static_cast<guint>(options_.start_limit.count()),
        [](gpointer data) -> gboolean {
            auto* self = static_cast<EngineClient*>(data);
            self->start_timer_ = 0;
            self->fail("it did not answer within " +
                       std::to_string(self->options_.start_limit.count() / 1000) + " seconds");
            return G_SOURCE_REMOVE;
        },
        this);
    // The bus starts an installed engine itself (its service file); a build tree has none, and
    // then the engine beside this program is started directly.
    g_dbus_connection_call(
        connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "StartServiceByName", g_variant_new("(su)", std::string(bus::engine_name).c_str(), 0u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* self = static_cast<EngineClient*>(data);
            GErrorPtr error;
            GVariant* reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, GErrorOut(error));
            if (reply != nullptr) {
                g_variant_unref(reply);
            } else if (self->phase_ == Phase::Starting) {
                self->spawn_engine();
            }
        },
        this);
}

void EngineClient::spawn_engine() {
    if (options_.engine_path.empty()) {
        fail("this program's own folder cannot be read");
        return;
    }
    // The engine keeps nothing of the window: no descriptor (the bus, the X connection, WebKit's
    // sockets), no signal disposition or mask.
    // Nor the WebKit settings the window made for its own web processes: the engine opens the
    // user's browser for the sign-in, which must get the user's environment.
    std::vector<char*> environment = environment_without(
        options_.withheld_variables ? options_.withheld_variables() : std::vector<std::string>{});
    // Named by this window's own bus connection, the engine also sees a window that ended
    // before the engine could look for it.
    const std::string for_window =
        std::string("--for-window=") + g_dbus_connection_get_unique_name(connection_.get());
    auto pid =
        spawn_process(options_.engine_path, {options_.engine_path, for_window}, environment.data());
    if (!pid) {
        fail(display_path(options_.engine_path.c_str()) + ": " + std::strerror(pid.error()));
        return;
    }
    launched_pid_ = *pid;
    g_child_watch_add(
        *pid,
        [](GPid pid, gint status, gpointer data) {
            auto* self = static_cast<EngineClient*>(data);
            // Status 0 before the name appeared: another engine had it first, and that one
            // will answer. An engine from an earlier start says nothing of this one.
            if (self->phase_ == Phase::Starting && pid == self->launched_pid_ && status != 0) {
                self->fail(describe_exit(status));
            }
        },
        this);
}

void EngineClient::fail(std::string why) {
    if (start_timer_ != 0) {
        g_source_remove(start_timer_);
        start_timer_ = 0;
    }
    phase_ = Phase::Failed;
    sentence_ = std::string(sentences::engine_failed) + ": " + why + ".";
    std::fprintf(stderr, "%s\n", sentence_.c_str());
    tell_stand_in_status();
    run_waiting();
    if (connection_ && proxy_) {
        schedule_launch();
    }
}

void EngineClient::check_owner() {
    // Calls wait meanwhile, as for an engine that is starting.
    if (phase_ == Phase::Ready || phase_ == Phase::Lost || phase_ == Phase::Failed) {
        phase_ = Phase::Connecting;
    }
    check_engine_owner(connection_.get(), expected_engines(options_.engine_path),
                       [this](bool expected, std::string sentence) {
                           if (expected) {
                               became_ready();
                               return;
                           }
                           // Nothing goes to that program: no call, no token, no callback.
                           if (start_timer_ != 0) {
                               g_source_remove(start_timer_);
                               start_timer_ = 0;
                           }
                           phase_ = Phase::Failed;
                           sentence_ = std::move(sentence);
                           std::fprintf(stderr, "%s\n", sentence_.c_str());
                           run_waiting();
                           // Looked at again after the usual spacing, until the name is free or
                           // held by the engine.
                           last_launch_ = std::chrono::steady_clock::now();
                           schedule_launch();
                       });
}

void EngineClient::became_ready() {
    if (start_timer_ != 0) {
        g_source_remove(start_timer_);
        start_timer_ = 0;
    }
    if (restart_timer_ != 0) {
        g_source_remove(restart_timer_);
        restart_timer_ = 0;
    }
    phase_ = Phase::Ready;
    sentence_.clear();
    // An engine that just appeared (the first, or one started again) has its own status.
    GCharPtr status(orvalo_bus_engine_dup_status(proxy_.get()));
    if (status && status.get()[0] != '\0') {
        tell_status(status.get());
    }
    run_waiting();
}

void EngineClient::tell_status(std::string status) {
    last_status_ = std::move(status);
    if (events_) {
        events_->emit(bus::status_changed_event, last_status_);
    }
}

void EngineClient::tell_stand_in_status() const {
    if (events_) {
        events_->emit(bus::status_changed_event, stand_in_status());
    }
}

void EngineClient::lost() {
    phase_ = Phase::Lost;
    sentence_ = std::string(sentences::engine_stopped);
    std::fprintf(stderr, "%s\n", sentence_.c_str());
    tell_stand_in_status();
    schedule_launch();
}

void EngineClient::schedule_launch() {
    if (restart_timer_ != 0) {
        return;
    }
    auto due = std::chrono::milliseconds(0);
    if (last_launch_) {
        const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - *last_launch_);
        if (since < options_.restart_spacing) {
            due = options_.restart_spacing - since;
        }
    }
    restart_timer_ = g_timeout_add(
        static_cast<guint>(due.count()),
        [](gpointer data) -> gboolean {
            auto* self = static_cast<EngineClient*>(data);
            self->restart_timer_ = 0;
            if (self->phase_ == Phase::Lost || self->phase_ == Phase::Failed) {
                // A name held by another program is looked at again, not started over.
                GCharPtr owner(g_dbus_proxy_get_name_owner(G_DBUS_PROXY(self->proxy_.get())));
                if (owner) {
                    self->check_owner();
                } else {
                    self->launch();
                }
            }
            return G_SOURCE_REMOVE;
        },
        this);
}

void EngineClient::run_waiting() {
    auto waiting = std::exchange(waiting_, {});
    for (auto& step : waiting) {
        step();
    }
}

std::string EngineClient::stand_in_status() const {
    return bus::stand_in_status(bus::read_status_gist(last_status_), sentence_);
}

DispatchOutcome EngineClient::dispatch(std::string_view command, const json& args,
                                       std::shared_ptr<ReplySink> sink) {
    const RemoteCommand* found = find_remote_command(command);
    if (found == nullptr) {
        return DispatchOutcome::UnknownCommand;
    }
    if (phase_ == Phase::Connecting || phase_ == Phase::Starting) {
        // Answered once the engine answers or cannot start.
        waiting_.push_back([this, command = found->name, args, sink = std::move(sink)] {
            dispatch(command, args, sink);
        });
        return DispatchOutcome::Handled;
    }
    Reply reply(std::move(sink), std::string(found->fallback));
    if (phase_ != Phase::Ready) {
        if (found->answers_status && found->name == "presence_status") {
            reply.resolve(stand_in_status());
        } else {
            reply.reject(sentence_);
        }
        return DispatchOutcome::Handled;
    }
    // Answered from the status the engine announced last, without a call, unless none arrived
    // yet.
    if (found->name == "presence_status") {
        GCharPtr cached(orvalo_bus_engine_dup_status(proxy_.get()));
        if (cached && cached.get()[0] != '\0') {
            last_status_ = cached.get();
            reply.resolve(last_status_);
            return DispatchOutcome::Handled;
        }
    }
    static const json no_arguments = json::object();
    const json& arguments = args.is_null() ? no_arguments : args;
    if (!arguments.is_object()) {
        reply.reject(argument_error(found->name, "the arguments must be a JSON object"));
        return DispatchOutcome::Handled;
    }
    std::function<void(const std::string&)> on_result;
    if (found->answers_status) {
        on_result = [this](const std::string& status) { last_status_ = status; };
    } else if (found->name == "presence_link_place" && sweep_ && sweep_->pending()) {
        // The page asks where the link lasts whenever it shows one.
        on_result = [this](const std::string& place) { sweep_->after_link_place(place); };
    }
    forward_command(*found, proxy_.get(), arguments, std::move(reply), std::move(on_result));
    return DispatchOutcome::Handled;
}

void EngineClient::deliver_callbacks(std::string payload) {
    if (phase_ == Phase::Ready) {
        orvalo_bus_engine_call_deliver_callbacks(
            proxy_.get(), payload.c_str(), nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                GErrorPtr error;
                if (!orvalo_bus_engine_call_deliver_callbacks_finish(ORVALO_BUS_ENGINE(source),
                                                                     result, GErrorOut(error))) {
                    // The engine ended with the answer in hand: the page hears it was lost.
                    static_cast<EngineClient*>(data)->sign_in_failed(sentences::engine_stopped);
                }
            },
            this);
    } else if (phase_ == Phase::Failed) {
        // The page waits for the sign-in's result: without an engine it is this sentence.
        sign_in_failed(sentence_);
    } else {
        // A callback that started the program waits for the engine it starts.
        waiting_.push_back(
            [this, payload = std::move(payload)]() mutable { deliver_callbacks(payload); });
    }
}

void EngineClient::sign_in_failed(std::string_view sentence) {
    if (events_) {
        events_->emit(bus::oauth_result_event, bus::oauth_failure_payload(sentence));
    }
}

shell::ShellHooks make_window_hooks(std::shared_ptr<EngineClient> client) {
    shell::ShellHooks hooks;
    hooks.startup = [client] { client->start(); };
    hooks.setup = [client](std::shared_ptr<EventEmitter> events,
                           std::shared_ptr<shell::PageStorage> storage) -> shell::UrlHandler {
        client->set_events(std::move(events), std::move(storage));
        return
            [client](std::string_view payload) { client->deliver_callbacks(std::string(payload)); };
    };
    hooks.call = [client](std::string_view message, std::shared_ptr<ReplySink> reply) {
        handle_bridge_call(
            [&client](std::string_view command, const nlohmann::json& args,
                      std::shared_ptr<ReplySink> sink) {
                return client->dispatch(command, args, std::move(sink));
            },
            message, std::move(reply));
    };
    return hooks;
}

} // namespace orvalo
