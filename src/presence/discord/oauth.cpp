/*
 * Builds the pieces of a Discord OAuth sign-in with PKCE: random URL-safe tokens from OpenSSL's
 * generator, the S256 challenge of a verifier, and the percent-encodings for URLs and form bodies.
 * new_pkce_challenge draws the verifier first and derives the challenge from it, so the two always
 * match, while the state is a separate draw.
 */
#include "presence/discord/oauth.hpp"

#include <array>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "presence/common/fatal.hpp"
#include "presence/common/utf8.hpp"

namespace presence::oauth {

namespace {

std::string base64_url(const unsigned char* data, std::size_t size) {
    // EVP_EncodeBlock writes four characters per started group of three bytes plus a terminating
    // NUL, hence the extra byte; 64 bytes need 4 * 22 + 1 = 89.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(written));
    // The padding goes: 64 bytes encode to 88 characters ending in "==", leaving the 86 of a
    // verifier; a 32-byte digest gives 44 and leaves 43.
    while (!out.empty() && out.back() == '=') {
        out.pop_back();
    }
    for (char& c : out) {
        if (c == '+') {
            c = '-';
        } else if (c == '/') {
            c = '_';
        }
    }
    return out;
}

bool is_ascii_alnum(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

enum class Space { Percent, Plus };

// Keeps ASCII letters, digits and `unreserved`; every other byte becomes %XX in upper-case hex.
std::string percent_encode(std::string_view text, std::string_view unreserved, Space space) {
    std::string out;
    out.reserve(text.size() * 3);
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_ascii_alnum(c) || unreserved.find(ch) != std::string_view::npos) {
            out += ch;
        } else if (c == ' ' && space == Space::Plus) {
            out += '+';
        } else {
            out += '%';
            // High nibble first, then low: the byte 0x2F ('/') becomes %2F.
            out += hex_digit(c >> 4);
            out += hex_digit(c & 0x0F);
        }
    }
    return out;
}

} // namespace

std::string random_url_safe_token(std::size_t byte_count) {
    // A zero count skips the generator and yields an empty token; a failed draw ends the program
    // instead of returning a token made from unfilled bytes.
    std::vector<unsigned char> bytes(byte_count);
    // OpenSSL keeps a generator per thread, seeded from the operating system.
    if (byte_count > 0 && RAND_bytes(bytes.data(), static_cast<int>(byte_count)) != 1) {
        abort_with("the secure random generator failed");
    }
    std::string token = base64_url(bytes.data(), bytes.size());
    // The raw bytes are wiped once encoded, so only the returned token still carries the secret.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return token;
}

std::string urlencode(std::string_view text) {
    return percent_encode(text, "-._~", Space::Percent);
}

std::string pkce_s256(std::string_view verifier) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
    return base64_url(digest.data(), digest.size());
}

PkceChallenge new_pkce_challenge() {
    PkceChallenge pkce;
    pkce.verifier = random_url_safe_token(64);
    pkce.challenge = pkce_s256(pkce.verifier);
    pkce.state = random_url_safe_token(24);
    return pkce;
}

std::string form_encode(std::string_view text) {
    return percent_encode(text, "*-._", Space::Plus);
}

std::string redirect_uri(std::string_view client_id) {
    return "discord-" + std::string(client_id) + ":/authorize/callback";
}

} // namespace presence::oauth
