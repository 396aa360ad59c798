#pragma once

#include <string_view>
#include <utility>

// Where the engine is found on the session bus and how it answers; the interface itself is
// app.orvalo.Presence.Engine.xml.
namespace orvalo::bus {

inline constexpr std::string_view engine_name = "app.orvalo.Presence.Engine";
inline constexpr std::string_view engine_path = "/app/orvalo/Presence/Engine";
inline constexpr std::string_view engine_interface = "app.orvalo.Presence.Engine";
// The user's settings as writable properties, each with its key in the settings view's record.
inline constexpr std::pair<std::string_view, std::string_view> setting_properties[] = {
    {"StartAtLogin", "startAtLogin"},     {"KeepRunning", "keepRunning"},
    {"TrayWithWindow", "trayWithWindow"}, {"MemberListShows", "memberListShows"},
    {"WhenPaused", "whenPaused"},         {"HiddenTexts", "hiddenTexts"},
    {"PrivateUntil", "privateUntil"},
};
// The one error the engine's methods fail with; its message is the page's sentence.
inline constexpr std::string_view failed_error = "app.orvalo.Presence.Engine.Error.Failed";
// Said instead of the device token wherever a record has a "deviceToken" key: the engine keeps
// the token, and a client only learns that a link was made.
inline constexpr std::string_view device_token_marker = "kept-by-engine";

} // namespace orvalo::bus
