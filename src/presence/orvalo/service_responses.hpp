#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace presence {

// The service's answers, decoded strictly from the whole body: "ok" is required, every other
// member may be missing or null (absent), unknown members are skipped, and a member of the wrong
// type, a repeated member or text after the object makes the answer invalid.

struct PairApiResponse {
    bool ok = false;
    std::optional<std::string> error;
    std::optional<std::string> device_token; // a secret
    std::optional<std::string> guild_id;
    std::optional<std::string> expires_at;
};

struct AudioTicketApiResponse {
    bool ok = false;
    std::optional<std::string> error;
    std::optional<std::string> socket_url;
    std::optional<std::int64_t> expires_at;
};

struct OAuthLinkApiResponse {
    bool ok = false;
    std::optional<std::string> error;
    std::optional<std::string> device_token; // a secret
    std::optional<std::string> expires_at;
};

std::expected<PairApiResponse, std::string> decode_pair_response(std::string_view body);
std::expected<AudioTicketApiResponse, std::string>
decode_audio_ticket_response(std::string_view body);
std::expected<OAuthLinkApiResponse, std::string> decode_oauth_link_response(std::string_view body);

} // namespace presence
