#include "credentials.hpp"

#include <stdexcept>
#include <vector>

#include <openssl/rand.h>
#include <openssl/sha.h>

namespace standin {

namespace {

// Encodes each 3-byte group as four 6-bit characters, then writes the leftover bytes without '='
// padding: 1 leftover byte gives 2 characters and 2 give 3. A 32-byte SHA-256 digest is 10 groups
// plus 2 bytes, so it becomes 40 + 3 = 43 characters.
std::string base64url(const unsigned char* data, std::size_t size) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    if (size - i == 1) {
        unsigned v = data[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
    } else if (size - i == 2) {
        unsigned v = (data[i] << 16) | (data[i + 1] << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
    }
    return out;
}

} // namespace

// The text is about 4/3 of the byte count: 24 bytes give 32 characters and 48 give 64. A failing
// generator throws instead of returning a token.
std::string random_token(std::size_t bytes) {
    std::vector<unsigned char> buffer(bytes);
    if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1) {
        throw std::runtime_error("the random generator failed");
    }
    return base64url(buffer.data(), buffer.size());
}

std::string s256(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return base64url(digest, sizeof digest);
}

std::string Credentials::issue_code(AuthorizationCode code) {
    std::string value = random_token(24);
    codes_[value] = std::move(code);
    return value;
}

Credentials::AuthorizationCode* Credentials::find_code(const std::string& code) {
    auto it = codes_.find(code);
    return it == codes_.end() ? nullptr : &it->second;
}

std::string Credentials::issue_access_token() {
    std::string token = random_token(24);
    access_tokens_.insert(token);
    handed_.access_tokens.push_back(token);
    return token;
}

bool Credentials::access_token_valid(const std::string& token) const {
    return access_tokens_.contains(token);
}

void Credentials::note_verifier(const std::string& verifier) {
    handed_.verifiers.push_back(verifier);
}

// Each of the 6 random bytes becomes two upper-case hex digits, high nibble first, so 0x3F gives
// "3F" and the code has 12 characters. Every issued code is entered as unused.
std::string Credentials::issue_pairing_code() {
    static constexpr char hex[] = "0123456789ABCDEF";
    unsigned char bytes[6];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        throw std::runtime_error("the random generator failed");
    }
    std::string code;
    for (unsigned char b : bytes) {
        code += hex[b >> 4];
        code += hex[b & 15];
    }
    pairing_codes_[code] = false;
    return code;
}

// A code redeems once. The first call flips its flag and answers Valid, later calls answer Used,
// and a code that was never issued answers Unknown.
Credentials::PairingCheck Credentials::redeem_pairing_code(const std::string& code) {
    auto it = pairing_codes_.find(code);
    if (it == pairing_codes_.end()) {
        return PairingCheck::Unknown;
    }
    if (it->second) {
        return PairingCheck::Used;
    }
    it->second = true;
    return PairingCheck::Valid;
}

std::string Credentials::issue_device_token() {
    std::string token = random_token(48); // 64 characters of [A-Za-z0-9_-]
    device_tokens_.insert(token);
    handed_.device_tokens.push_back(token);
    return token;
}

bool Credentials::device_token_valid(const std::string& token) const {
    return device_tokens_.contains(token);
}

bool Credentials::revoke_device_token(const std::string& token) {
    return device_tokens_.erase(token) > 0;
}

// Returns how many tokens were live before the clear; handed_out() still lists them.
std::size_t Credentials::revoke_all_device_tokens() {
    std::size_t count = device_tokens_.size();
    device_tokens_.clear();
    return count;
}

std::string Credentials::issue_ticket(std::int64_t expires_us) {
    std::string ticket = random_token(24);
    tickets_[ticket] = expires_us;
    return ticket;
}

// A ticket is erased the first time it is presented, fresh or not, so an expired ticket also
// answers false ever after. Equality still counts: expires_us 1000 with now_us 1000 is fresh.
bool Credentials::redeem_ticket(const std::string& ticket, std::int64_t now_us) {
    auto it = tickets_.find(ticket);
    if (it == tickets_.end()) {
        return false;
    }
    bool fresh = now_us <= it->second;
    tickets_.erase(it);
    return fresh;
}

} // namespace standin
