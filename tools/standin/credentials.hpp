#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace standin {

// n random bytes from OpenSSL, URL-safe Base64 without padding.
std::string random_token(std::size_t bytes);

// base64url(sha256(text)) without padding: the PKCE S256 transform.
std::string s256(const std::string& text);

// Every secret the stand-ins hand out and later check. Single-threaded: all HTTP handlers run on
// the stand-in's main loop.
class Credentials {
public:
    struct AuthorizationCode {
        std::string challenge;
        std::string redirect_uri;
        std::string scope;
        bool used = false;
    };

    // Discord side.
    std::string issue_code(AuthorizationCode code);
    AuthorizationCode* find_code(const std::string& code);
    std::string issue_access_token();
    bool access_token_valid(const std::string& token) const;

    // Orvalo side.
    std::string issue_pairing_code(); // 12 upper-case hexadecimal characters
    enum class PairingCheck { Valid, Used, Unknown };
    PairingCheck redeem_pairing_code(const std::string& code);
    std::string issue_device_token();
    bool device_token_valid(const std::string& token) const;
    bool revoke_device_token(const std::string& token);
    std::size_t revoke_all_device_tokens();

    // Every device token and access token handed out and every PKCE verifier received, revoked or
    // not: an end-to-end run looks for them where the program must never write them.
    void note_verifier(const std::string& verifier);
    struct Handed {
        std::vector<std::string> device_tokens, access_tokens, verifiers;
    };
    const Handed& handed_out() const { return handed_; }

    std::string issue_ticket(std::int64_t expires_us);
    bool redeem_ticket(const std::string& ticket, std::int64_t now_us); // single use

private:
    std::map<std::string, AuthorizationCode> codes_;
    std::set<std::string> access_tokens_;
    std::map<std::string, bool> pairing_codes_; // code -> used
    std::set<std::string> device_tokens_;
    std::map<std::string, std::int64_t> tickets_;
    Handed handed_;
};

} // namespace standin
