/*
 * Turns a PresenceStatus into the ordered JSON object the page reads, writing its state as a fixed
 * name.
 */
#include "presence/status.hpp"

namespace presence {

std::string_view state_name(PresenceState state) {
    switch (state) {
    case PresenceState::NeedsDiscordToken:
        return "needsDiscordToken";
    case PresenceState::Connecting:
        return "connecting";
    case PresenceState::Connected:
        return "connected";
    case PresenceState::Idle:
        return "idle";
    case PresenceState::Disabled:
        return "disabled";
    }
    // Reached only for a value outside the five enumerators; it falls back to needsDiscordToken.
    return "needsDiscordToken";
}

nlohmann::ordered_json to_json(const PresenceStatus& status) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["state"] = std::string(state_name(status.state));
    out["message"] = status.message;
    out["enabled"] = status.enabled;
    out["platform"] = std::string(status.platform);
    out["paired"] = status.paired;
    // nowPlaying is always written, as null when no track is set, while discordClient is left out
    // entirely when absent.
    out["nowPlaying"] =
        status.now_playing ? to_json(*status.now_playing) : nlohmann::ordered_json(nullptr);
    if (status.discord_client) {
        out["discordClient"] = *status.discord_client;
    }
    return out;
}

} // namespace presence
