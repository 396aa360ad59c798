/*
 * Maps each of the page's command names to a call of the engine's bus method, and carries the
 * call's reply across the asynchronous round trip. find_remote_command looks the name up in a
 * fixed table. forward_command packs the reply, the table's finish function and an optional result
 * observer into a heap PendingEngineCall, then runs the table's function for that command. That
 * function reads the arguments and starts the generated async method. finish_call, the completion
 * callback, takes the call back and answers it with the engine's record or the engine's own
 * sentence. All of this runs on the main thread, where the bus's callbacks arrive too.
 */
#include "window/engine_commands.hpp"

#include <array>
#include <utility>

#include "bus/names.hpp"
#include "window/command_args.hpp"
#include "window/sentences.hpp"

namespace orvalo {

using nlohmann::json;

// One call on its way to the engine: answered from the engine's reply, with the engine's own
// sentence, or (the engine gone, the call timed out) with the command's fallback sentence.
struct PendingEngineCall {
    Reply reply;
    // The generated finish function that matches the started method; for Quit, which returns no
    // string, finish_quit wraps it so every command yields a record.
    EngineCallFinish finish;
    std::function<void(const std::string&)> on_result;
};

// Lives only for one forward_command call, since args is a reference into the caller's JSON. call
// is released to the bus when forwarded; when an argument is refused, call stays here and is
// destroyed with the context.
struct CallContext {
    std::string_view command;
    const json& args;
    OrvaloBusEngine* proxy;
    std::unique_ptr<PendingEngineCall> call;
};

namespace {

// Reclaims the PendingEngineCall released to the bus, so it is freed on every path out of this
// function.
void finish_call(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingEngineCall> call(static_cast<PendingEngineCall*>(data));
    GCharPtr text;
    GErrorPtr error;
    gchar* raw = nullptr;
    // raw receives a newly allocated string only on success; text owns and frees it from then on.
    if (call->finish(ORVALO_BUS_ENGINE(source), &raw, result, GErrorOut(error))) {
        text.reset(raw);
        // on_result sees the record before the page's reply is resolved, so whatever it records is
        // in place by the time the page reads the answer.
        if (call->on_result) {
            call->on_result(text.get());
        }
        call->reply.resolve(text.get());
        return;
    }
    // Only an error the engine itself raised under bus::failed_error carries a sentence meant for
    // the page; a timeout, a vanished engine or any other error falls through.
    GCharPtr remote(error ? g_dbus_error_get_remote_error(error.get()) : nullptr);
    if (remote && bus::failed_error == remote.get()) {
        // Stripping removes the remote error name from the message, leaving the engine's bare
        // sentence.
        g_dbus_error_strip_remote_error(error.get());
        call->reply.reject(error->message);
    }
    // Otherwise the reply's fallback sentence answers as the call is dropped.
}

// Appends no cancellable, finish_call and the released call as user data. String arguments are
// c_str pointers into the caller's strings, which outlive this call.
template <auto Start, typename... Args> void forward(CallContext& context, Args... args) {
    Start(context.proxy, args..., nullptr, finish_call, context.call.release());
}

void presence_status(CallContext& c) {
    forward<orvalo_bus_engine_call_presence_status>(c);
}
void set_presence_enabled(CallContext& c) {
    // When the argument is missing or of the wrong type, read_arg answers the reply itself and
    // nothing is forwarded.
    if (auto enabled = read_arg<bool>(c.command, c.args, "enabled", c.call->reply)) {
        forward<orvalo_bus_engine_call_set_presence_enabled>(c, gboolean(*enabled));
    }
}
void restore_presence_device(CallContext& c) {
    if (auto token = read_arg<std::string>(c.command, c.args, "deviceToken", c.call->reply)) {
        forward<orvalo_bus_engine_call_restore_presence_device>(c, token->c_str());
    }
}
void unlink_presence(CallContext& c) {
    forward<orvalo_bus_engine_call_unlink_presence>(c);
}
void start_discord_oauth(CallContext& c) {
    forward<orvalo_bus_engine_call_start_discord_oauth>(c);
}
void pair_presence(CallContext& c) {
    if (auto code = read_arg<std::string>(c.command, c.args, "code", c.call->reply)) {
        forward<orvalo_bus_engine_call_pair_presence>(c, code->c_str());
    }
}
void get_audio_ticket(CallContext& c) {
    forward<orvalo_bus_engine_call_get_audio_ticket>(c);
}
void presence_link_place(CallContext& c) {
    forward<orvalo_bus_engine_call_presence_link_place>(c);
}
void presence_card(CallContext& c) {
    forward<orvalo_bus_engine_call_presence_card>(c);
}

void presence_settings(CallContext& c) {
    forward<orvalo_bus_engine_call_get_settings>(c);
}
void set_presence_setting(CallContext& c) {
    auto key = read_arg<std::string>(c.command, c.args, "key", c.call->reply);
    if (!key) {
        return;
    }
    // The value may be any JSON and travels as its serialized text, e.g. {"a":1} is sent as the
    // string {"a":1}; the temporary from dump() lasts until forward returns.
    if (auto value = read_arg<json>(c.command, c.args, "value", c.call->reply)) {
        forward<orvalo_bus_engine_call_set_setting>(c, key->c_str(), value->dump().c_str());
    }
}
void quit_presence(CallContext& c) {
    forward<orvalo_bus_engine_call_quit>(c);
}
// Quit answers nothing; the page's command answers null.
gboolean finish_quit(OrvaloBusEngine* proxy, gchar** result, GAsyncResult* answer, GError** error) {
    // On success, result gets a newly allocated "null", so finish_call can own and free it like
    // any other record.
    if (!orvalo_bus_engine_call_quit_finish(proxy, answer, error)) {
        return FALSE;
    }
    *result = g_strdup("null");
    return TRUE;
}

// The fallback sentence answers a call that ended with neither record nor engine sentence; e.g.
// start_discord_oauth falls back to browser_failed. Only the first four commands answer with the
// status. Lookup returns the first match, so names must be unique.
constexpr std::array<RemoteCommand, 12> commands{{
    {"presence_status", presence_status, orvalo_bus_engine_call_presence_status_finish,
     sentences::no_result, true},
    {"set_presence_enabled", set_presence_enabled,
     orvalo_bus_engine_call_set_presence_enabled_finish, sentences::no_result, true},
    {"restore_presence_device", restore_presence_device,
     orvalo_bus_engine_call_restore_presence_device_finish, sentences::no_result, true},
    {"unlink_presence", unlink_presence, orvalo_bus_engine_call_unlink_presence_finish,
     sentences::no_result, true},
    {"start_discord_oauth", start_discord_oauth, orvalo_bus_engine_call_start_discord_oauth_finish,
     sentences::browser_failed, false},
    {"pair_presence", pair_presence, orvalo_bus_engine_call_pair_presence_finish,
     sentences::pairing_stopped, false},
    {"get_audio_ticket", get_audio_ticket, orvalo_bus_engine_call_get_audio_ticket_finish,
     sentences::audio_relay_stopped, false},
    {"presence_link_place", presence_link_place, orvalo_bus_engine_call_presence_link_place_finish,
     sentences::no_result, false},
    {"presence_settings", presence_settings, orvalo_bus_engine_call_get_settings_finish,
     sentences::no_result, false},
    {"set_presence_setting", set_presence_setting, orvalo_bus_engine_call_set_setting_finish,
     sentences::no_result, false},
    {"quit_presence", quit_presence, finish_quit, sentences::no_result, false},
    {"presence_card", presence_card, orvalo_bus_engine_call_presence_card_finish,
     sentences::no_result, false},
}};

} // namespace

// A linear search over the twelve entries; a name not in the table gives null.
const RemoteCommand* find_remote_command(std::string_view name) {
    for (const RemoteCommand& candidate : commands) {
        if (candidate.name == name) {
            return &candidate;
        }
    }
    return nullptr;
}

// on_result may be empty; finish_call checks it before calling.
void forward_command(const RemoteCommand& command, OrvaloBusEngine* proxy,
                     const nlohmann::json& args, Reply reply,
                     std::function<void(const std::string&)> on_result) {
    auto call = std::make_unique<PendingEngineCall>(
        PendingEngineCall{std::move(reply), command.finish, std::move(on_result)});
    CallContext context{command.name, args, proxy, std::move(call)};
    command.run(context);
}

} // namespace orvalo
