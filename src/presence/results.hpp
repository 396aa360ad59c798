#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace presence {

// What pairing returns to the page: keys "deviceToken", "guildId", "expiresAt".
struct PairingResult {
    std::string device_token;
    std::string guild_id;
    std::string expires_at;
};

// A relay ticket for the page: keys "socketUrl", "expiresAt" (an integer).
struct AudioTicket {
    std::string socket_url;
    std::int64_t expires_at = 0;
};

// A finished Discord sign-in: the new device token and the service's expiry text.
struct OAuthLinkResult {
    std::string device_token;
    std::string expires_at;
};

nlohmann::ordered_json to_json(const PairingResult& result);
nlohmann::ordered_json to_json(const AudioTicket& ticket);

} // namespace presence
