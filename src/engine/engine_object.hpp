#pragma once

#include <gio/gio.h>

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bus/engine_interface.h"
#include "engine/commands.hpp"
#include "engine/oauth_callback.hpp"
#include "presence/controller.hpp"
#include "presence/settings/presence_settings.hpp"
#include "support/glib_handle.hpp"

namespace orvalo::engine {

// The record's text with any "deviceToken" value replaced by the marker: what crosses the bus
// says that a link was made, never which.
std::string without_device_token(std::string json_text);

// The engine's one D-Bus object: each of the page's commands as a method whose handler runs the
// command with its typed arguments,
// the status as properties, the outcomes of sign-in callbacks as signals. Lives on the main
// loop's thread; status changes and signals may be reported from any thread.
class EngineObject {
public:
    EngineObject();
    EngineObject(const EngineObject&) = delete;
    EngineObject& operator=(const EngineObject&) = delete;

    // Exports the object at its path. Called before the name is requested, so that nobody who
    // sees the name finds it without the object.
    std::expected<void, std::string> export_on(GDBusConnection* connection);

    // Puts the running controller behind the methods; until then they fail with a sentence.
    void serve(std::shared_ptr<presence::PresenceController> controller,
               std::shared_ptr<TaskRunner> tasks, std::shared_ptr<UrlOpener> opener,
               std::string discord_client_id);

    // Puts the user's settings behind GetSettings, SetSetting and the writable properties; until
    // then those fail with a sentence. On the main loop's thread, which alone touches `keeper`.
    void keep_settings(std::unique_ptr<presence::PresenceSettingsKeeper> keeper);
    // The settings file may have been changed by hand: reads it again, and the properties and the
    // card follow what it says now.
    void settings_file_changed();
    // Whether the user asked the engine to keep publishing after the window closes, as the
    // settings say now.
    bool keep_running() const;

    // Any thread: the controller's status may have changed.
    void status_changed();

    // Runs when a caller asks the engine to end.
    std::function<void()> on_quit;

    // The commands behind the methods, or null after failing `invocation` with the sentence for
    // an engine still starting.
    const EngineCommands* serving(GDBusMethodInvocation* invocation) const;
    // The URLs the desktop delivered, for the sign-in.
    void deliver_callbacks(GDBusMethodInvocation* invocation, std::string_view urls);
    void quit(GDBusMethodInvocation* invocation);
    // Ends the engine as Quit does, for a caller other than the bus (the tray's menu).
    void end();
    // The properties as clients see them, for the engine's other objects to follow.
    OrvaloBusEngine* skeleton() const { return skeleton_.get(); }
    void get_settings(GDBusMethodInvocation* invocation);
    void set_setting(GDBusMethodInvocation* invocation, std::string_view key,
                     std::string_view value_json);
    // One setting changed by a caller (the bus, the tray's menu); the properties follow the
    // record it leaves.
    std::expected<presence::SettingsRecord, std::string>
    change_setting(std::string_view key, const nlohmann::json& value);

private:
    void publish_status();
    // Whether the controller's status tells clients anything the properties do not say yet.
    bool status_is_news();
    void show_settings(const presence::SettingsRecord& record);

    GObjectPtr<OrvaloBusEngine> skeleton_;
    GMainContext* context_;
    std::shared_ptr<presence::PresenceController> controller_;
    std::unique_ptr<const EngineCommands> commands_;
    std::shared_ptr<OAuthCallbackHandler> callbacks_;
    std::unique_ptr<presence::PresenceSettingsKeeper> settings_;
    std::atomic<bool> publish_pending_{false};
    // Held while the status is read and compared with what the properties say, from any thread;
    // guards shown_, and controller_ for the threads that report changes.
    std::mutex shown_mutex_;
    std::optional<presence::PresenceStatus> shown_; // what the properties say
};

} // namespace orvalo::engine
