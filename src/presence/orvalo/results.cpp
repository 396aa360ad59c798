/*
 * Turns pairing and audio-ticket results into JSON for the page; ordered_json keeps the keys in
 * the order they are set here.
 */
#include "presence/orvalo/results.hpp"

namespace presence {

nlohmann::ordered_json to_json(const PairingResult& result) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // The link marker goes out under this key, never a device token.
    out["deviceToken"] = link_made_marker;
    out["guildId"] = result.guild_id;
    out["expiresAt"] = result.expires_at;
    return out;
}

nlohmann::ordered_json to_json(const AudioTicket& ticket) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["socketUrl"] = ticket.socket_url;
    out["expiresAt"] = ticket.expires_at;
    return out;
}

} // namespace presence
