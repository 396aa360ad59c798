#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace presence::oauth {

// One pending Discord sign-in. Every field is a secret or tied to one: never log or print it.
struct PkceChallenge {
    std::string verifier;  // 86 URL-safe Base64 characters (64 random bytes)
    std::string challenge; // 43 characters: URL-safe Base64 of SHA-256(verifier), no padding
    std::string state;     // 32 URL-safe Base64 characters (24 random bytes)
};

// How long a sign-in stays pending: a callback that arrives later finds none, so an authorization
// code carried off to be replayed hours afterwards meets no verifier.
inline constexpr std::chrono::minutes pending_sign_in_lifetime{10};

// n cryptographically secure random bytes as URL-safe Base64 without padding.
std::string random_url_safe_token(std::size_t byte_count);

// Percent-encodes every byte except ASCII letters, digits and "-._~"; upper-case hex.
std::string urlencode(std::string_view text);

// S256 code challenge of a verifier.
std::string pkce_s256(std::string_view verifier);

// A fresh verifier, its challenge and a fresh state.
PkceChallenge new_pkce_challenge();

// application/x-www-form-urlencoded: ASCII letters, digits and "*-._" stay, a space becomes "+",
// every other byte "%XX" (upper-case hex).
std::string form_encode(std::string_view text);

// "discord-<client id>:/authorize/callback"
std::string redirect_uri(std::string_view client_id);

} // namespace presence::oauth
