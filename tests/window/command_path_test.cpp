// The window's real command path against the real engine process on a private session bus (one
// per test, started here): the page's JSON calls as the window reads and forwards them, the
// engine's answers and sentences as the page gets them, the engine's status changes as the page
// hears them, and an engine that dies under a call.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "bus/events.hpp"
#include "bus/names.hpp"
#include "support/glib_handle.hpp"
#include "window/engine_client.hpp"
#include "window/sentences.hpp"

#ifndef ORVALO_ENGINE_BINARY
#error "ORVALO_ENGINE_BINARY names the engine executable under test"
#endif

namespace orvalo::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct Answer {
    bool ok = false;
    std::string text;
};

class RecordingReply final : public ReplySink {
public:
    void resolve(std::string json_text) override {
        answers.push_back({true, std::move(json_text)});
    }
    void reject(std::string sentence) override { answers.push_back({false, std::move(sentence)}); }
    std::vector<Answer> answers;
};

class RecordingEvents final : public EventEmitter {
public:
    bool emit(std::string_view event, std::string payload_json) override {
        if (event == bus::status_changed_event) {
            statuses.push_back(json::parse(payload_json));
        }
        return true;
    }
    std::vector<json> statuses;
};

class NoStorage final : public shell::PageStorage {
public:
    void clear_local_storage() override {}
};

// Turns the main loop until `done` holds or `limit` passes.
bool turn_until(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(2000);
    }
    return true;
}

std::optional<pid_t> engine_pid() {
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", std::string(bus::engine_name).c_str()),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    if (!reply) {
        return std::nullopt;
    }
    guint32 pid = 0;
    g_variant_get(reply.get(), "(u)", &pid);
    return static_cast<pid_t>(pid);
}

class CommandPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each engine keeps what it saves (a link, the settings) in a home of this test's own, so
        // no run starts with what an earlier one left.
        char* made = g_dir_make_tmp("orvalo-command-path-XXXXXX", nullptr);
        ASSERT_NE(made, nullptr);
        home_ = made;
        g_free(made);
        for (const char* variable :
             {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
            g_setenv(variable, home_.c_str(), TRUE);
        }
        // The bus ends with this process: GLib's watcher takes it down.
        test_bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(test_bus_);
        client = std::make_shared<EngineClient>(
            EngineClient::Options{.engine_path = ORVALO_ENGINE_BINARY,
                                  .start_limit = 20s,
                                  .restart_spacing = 100ms,
                                  .withheld_variables = {}});
        hooks = make_window_hooks(client);
        hooks.startup();
        hooks.setup(events, std::make_shared<NoStorage>());
        ASSERT_TRUE(turn_until([] { return engine_pid().has_value(); })) << "no engine started";
        first_engine = *engine_pid();
    }

    void TearDown() override {
        if (auto pid = engine_pid()) {
            ::kill(*pid, SIGKILL);
        }
        if (!home_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(home_, ignored);
        }
    }

    // Sends one call as the page's bridge posts it and returns its only answer.
    Answer call(const std::string& message) {
        auto reply = std::make_shared<RecordingReply>();
        hooks.call(message, reply);
        EXPECT_TRUE(turn_until([&] { return !reply->answers.empty(); }))
            << "no answer to " << message;
        turn_until([] { return false; }, 0s);
        EXPECT_EQ(reply->answers.size(), 1u) << message;
        return reply->answers.empty() ? Answer{false, "<none>"} : reply->answers.front();
    }
    Answer call(const std::string& command, const json& args) {
        return call(json{{"command", command}, {"args", args}}.dump());
    }

    GTestDBus* test_bus_ = nullptr;
    std::string home_;
    std::shared_ptr<EngineClient> client;
    shell::ShellHooks hooks;
    std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
    pid_t first_engine = 0;
};

// Each argument reaches the engine as its D-Bus type: the engine's answers show it arrived.
TEST_F(CommandPathTest, EachCommandsArgumentArrivesTyped) {
    const Answer off = call("set_presence_enabled", {{"enabled", false}});
    ASSERT_TRUE(off.ok) << off.text;
    EXPECT_EQ(json::parse(off.text)["enabled"], false);
    EXPECT_EQ(json::parse(off.text)["state"], "disabled");
    const Answer on = call("set_presence_enabled", {{"enabled", true}});
    ASSERT_TRUE(on.ok) << on.text;
    EXPECT_EQ(json::parse(on.text)["enabled"], true);

    // The engine's own refusals come back as its sentences, unchanged.
    const Answer short_token =
        call("restore_presence_device", {{"deviceToken", std::string(39, 'T')}});
    EXPECT_FALSE(short_token.ok);
    EXPECT_EQ(short_token.text, "The saved Orvalo account link is invalid.");
    const Answer bad_code = call("pair_presence", {{"code", "xyz"}});
    EXPECT_FALSE(bad_code.ok);
    EXPECT_EQ(bad_code.text, "Enter the 12-character code from /presence.");
    const Answer no_link = call("get_audio_ticket", json::object());
    EXPECT_FALSE(no_link.ok);
    EXPECT_EQ(no_link.text, "Connect your Discord account first.");

    // A well-formed link reaches the engine, which answers link calls only for the window's own
    // executable: this test program is not it, so nothing is linked.
    const Answer restored =
        call("restore_presence_device", {{"deviceToken", std::string(40, 'T')}});
    EXPECT_FALSE(restored.ok);
    EXPECT_EQ(restored.text.find(std::string(40, 'T')), std::string::npos);
}

struct RefusedCall {
    const char* message; // the bridge's JSON text
    const char* error;
};

// Calls the window refuses itself, before anything reaches the engine.
TEST_F(CommandPathTest, RefusesUnknownNamesBadArgumentsAndMalformedCalls) {
    const std::string malformed = std::string(sentences::invalid_call);
    const RefusedCall cases[] = {
        {R"({"command":"set_presence_enabled","args":{}})",
         R"(Invalid arguments for set_presence_enabled: "enabled" is missing)"},
        {R"({"command":"set_presence_enabled","args":{"enabled":"true"}})",
         R"(Invalid arguments for set_presence_enabled: "enabled" must be a boolean)"},
        {R"({"command":"set_presence_enabled","args":{"enabled":0}})",
         R"(Invalid arguments for set_presence_enabled: "enabled" must be a boolean)"},
        {R"({"command":"set_presence_enabled","args":{"enabled":null}})",
         R"(Invalid arguments for set_presence_enabled: "enabled" must be a boolean)"},
        {R"({"command":"set_presence_enabled","args":[false]})",
         "Invalid arguments for set_presence_enabled: the arguments must be a JSON object"},
        {R"({"command":"restore_presence_device","args":{}})",
         R"(Invalid arguments for restore_presence_device: "deviceToken" is missing)"},
        {R"({"command":"restore_presence_device","args":{"device_token":"TTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTT"}})",
         R"(Invalid arguments for restore_presence_device: "deviceToken" is missing)"},
        {R"({"command":"restore_presence_device","args":{"deviceToken":["x"]}})",
         R"(Invalid arguments for restore_presence_device: "deviceToken" must be a string)"},
        {R"({"command":"pair_presence","args":{}})",
         R"(Invalid arguments for pair_presence: "code" is missing)"},
        {R"({"command":"pair_presence","args":{"code":123456789012}})",
         R"(Invalid arguments for pair_presence: "code" must be a string)"},
        {R"({"command":"Presence_status","args":{}})", "Unknown command: Presence_status"},
        {R"({"command":"presence_status ","args":{}})", "Unknown command: presence_status "},
        {R"({"command":"open","args":{"path":"https://example.com"}})", "Unknown command: open"},
        {R"({"command":"plugin:shell|open","args":{}})", "Unknown command: plugin:shell|open"},
        {R"({"command":"","args":{}})", "Unknown command: "},
        {"not json", malformed.c_str()},
        {"[]", malformed.c_str()},
        {R"({"args":{}})", malformed.c_str()},
        {R"({"command":7,"args":{}})", malformed.c_str()},
        {R"({"command":null})", malformed.c_str()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const Answer answer = call(c.message);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, c.error);
    }
    const Answer nul = call(std::string(R"({"command":"presence_status"})") + '\0' + "junk");
    EXPECT_EQ(nul.text, malformed);
    // A repeated name, and arguments nested deeper than any reader allows: refused before they
    // are copied or walked, which would recurse once a level.
    const Answer repeated =
        call(R"({"command":"set_presence_enabled","command":"unlink_presence","args":{}})");
    EXPECT_EQ(repeated.text, malformed);
    const Answer deep = call(R"({"command":"set_presence_enabled","args":)" +
                             std::string(130000, '[') + std::string(130000, ']') + "}");
    EXPECT_EQ(deep.text, malformed);
    // Nothing reached the engine: the switch is still on, no link was made.
    const Answer status = call(R"({"command":"presence_status"})");
    ASSERT_TRUE(status.ok);
    EXPECT_EQ(json::parse(status.text)["enabled"], true);
    EXPECT_EQ(json::parse(status.text)["paired"], false);
    // Arguments may be omitted, or null, for commands that take none; unread keys are ignored.
    EXPECT_TRUE(call(R"({"command":"presence_status","args":null})").ok);
    EXPECT_TRUE(call("presence_status", {{"extra", 1}}).ok);
}

// The switch flipped past the page (another client) reaches the page as an event, and the page
// never asked for it.
TEST_F(CommandPathTest, AStatusChangeReachesThePageAsAnEventWithoutAPoll) {
    ASSERT_TRUE(turn_until([&] { return !events->statuses.empty(); }))
        << "the engine's first status was not passed on";
    GObjectPtr<GDBusConnection> other(g_dbus_connection_new_for_address_sync(
        g_getenv("DBUS_SESSION_BUS_ADDRESS"),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
    ASSERT_TRUE(other);
    GVariantPtr reply(g_dbus_connection_call_sync(
        other.get(), std::string(bus::engine_name).c_str(), std::string(bus::engine_path).c_str(),
        std::string(bus::engine_interface).c_str(), "SetPresenceEnabled",
        g_variant_new("(b)", FALSE), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        nullptr));
    ASSERT_TRUE(reply);
    ASSERT_TRUE(turn_until([&] {
        return !events->statuses.empty() && events->statuses.back()["state"] == "disabled";
    })) << "the change was not passed on";
    const json& told = events->statuses.back();
    // The whole record, as the engine announced it.
    EXPECT_EQ(told["enabled"], false);
    EXPECT_EQ(told["message"], "Discord presence is off.");
    EXPECT_TRUE(told.contains("platform"));
    EXPECT_TRUE(told.contains("nowPlaying"));
}

// An engine that dies with a call under way: the call gets the command's fallback sentence, the
// page is told why while it is gone, and a new engine serves the next call.
TEST_F(CommandPathTest, AKilledEngineGivesTheFallbackSentenceAndIsStartedAgain) {
    ASSERT_TRUE(call("presence_status", json::object()).ok);
    // Stopped, the engine holds the calls that reach it; killed, it never answers them.
    ASSERT_EQ(::kill(first_engine, SIGSTOP), 0);
    auto pairing = std::make_shared<RecordingReply>();
    hooks.call(json{{"command", "pair_presence"}, {"args", {{"code", "0123456789AB"}}}}.dump(),
               pairing);
    turn_until([] { return false; }, 1s);
    EXPECT_TRUE(pairing->answers.empty());
    ASSERT_EQ(::kill(first_engine, SIGKILL), 0);
    ASSERT_TRUE(turn_until([&] { return !pairing->answers.empty(); }));
    EXPECT_FALSE(pairing->answers.front().ok);
    EXPECT_EQ(pairing->answers.front().text, sentences::pairing_stopped);

    ASSERT_TRUE(turn_until([&] {
        return std::ranges::any_of(events->statuses, [](const json& status) {
            return status["message"] == sentences::engine_stopped;
        });
    })) << "the page was not told the engine stopped";
    ASSERT_TRUE(turn_until([&] {
        const auto pid = engine_pid();
        return pid && *pid != first_engine;
    })) << "no engine was started again";
    const Answer after = call("set_presence_enabled", {{"enabled", false}});
    ASSERT_TRUE(after.ok) << after.text;
    EXPECT_EQ(json::parse(after.text)["state"], "disabled");
}

} // namespace
} // namespace orvalo::testing
