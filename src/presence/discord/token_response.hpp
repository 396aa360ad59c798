#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace presence::oauth {

// Discord's answer to the token request. Every member is optional (missing and null are both
// absent); unknown members are skipped. The tokens are secrets.
struct TokenResponse {
    std::optional<std::string> access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::int64_t> expires_in;
    std::optional<std::string> error;
    std::optional<std::string> error_description;
};

// Strict decoding of the whole body as one JSON object.
std::expected<TokenResponse, std::string> decode_token_response(std::string_view body);

} // namespace presence::oauth
