#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace presence {

// Written under "deviceToken" where the page once received the token itself: the engine keeps
// the link, and the page only learns that one was made. Never a valid device token.
inline constexpr std::string_view link_made_marker = "linked";

// What pairing returns to the page: keys "deviceToken" (the marker), "guildId", "expiresAt".
// The new device token is the engine's alone.
struct PairingResult {
    std::string guild_id;
    std::string expires_at;
};

// A relay ticket for the page: keys "socketUrl", "expiresAt" (an integer).
struct AudioTicket {
    std::string socket_url;
    std::int64_t expires_at = 0;
};

// A finished Discord sign-in: the service's expiry text. The engine installed the new token.
struct OAuthLinkResult {
    std::string expires_at;
};

nlohmann::ordered_json to_json(const PairingResult& result);
nlohmann::ordered_json to_json(const AudioTicket& ticket);

} // namespace presence
