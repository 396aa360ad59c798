#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "presence/track.hpp"

namespace presence {

enum class PresenceState { NeedsDiscordToken, Connecting, Connected, Idle, Disabled };

// "needsDiscordToken", "connecting", "connected", "idle", "disabled".
std::string_view state_name(PresenceState state);

// The sentences the engine shows in the status, exactly as the user reads them.
namespace messages {
inline constexpr std::string_view connect_discord =
    "Connect your Discord account to publish Rich Presence.";
inline constexpr std::string_view link_expired =
    "This account link expired. Connect Discord again.";
inline constexpr std::string_view checking = "Checking what Orvalo is playing.";
inline constexpr std::string_view unreachable =
    "Orvalo is temporarily unreachable. Your last presence is being held.";
inline constexpr std::string_view holding =
    "Orvalo is changing tracks. Holding the current presence.";
inline constexpr std::string_view open_discord =
    "Open the Discord desktop app. Orvalo will connect automatically.";
inline constexpr std::string_view discord_rejected =
    "Discord rejected the local update. Restart Discord, then try again.";
inline constexpr std::string_view discord_not_ready =
    "Discord is not ready yet. Orvalo will keep trying quietly.";
inline constexpr std::string_view live = "This track is live on your Discord profile.";
inline constexpr std::string_view mixing = "Mixing live on your Discord profile.";
inline constexpr std::string_view paced =
    "Discord takes only a few updates at a time. This track goes live shortly.";
inline constexpr std::string_view idle = "Linked. Join a Orvalo session to publish a track.";
inline constexpr std::string_view presence_off = "Discord presence is off.";
} // namespace messages

// What the page renders. Always written whole; platform is always "Linux".
struct PresenceStatus {
    PresenceState state = PresenceState::NeedsDiscordToken;
    std::string message{messages::connect_discord};
    bool enabled = true;
    std::string_view platform = "Linux";
    bool paired = false;
    std::optional<NowPlayingTrack> now_playing;
    // Which Discord the worker is connected to when it is not the plain desktop app
    // ("Discord (Flatpak)", ...); absent otherwise.
    std::optional<std::string> discord_client;

    bool operator==(const PresenceStatus&) const = default;
};

// Keys "state", "message", "enabled", "platform", "paired", "nowPlaying", in that order, then
// "discordClient" only when there is one.
nlohmann::ordered_json to_json(const PresenceStatus& status);

} // namespace presence
