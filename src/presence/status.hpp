#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "presence/common/track.hpp"
#include "presence/messages.hpp"

namespace presence {

enum class PresenceState { NeedsDiscordToken, Connecting, Connected, Idle, Disabled };

// "needsDiscordToken", "connecting", "connected", "idle", "disabled".
std::string_view state_name(PresenceState state);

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
