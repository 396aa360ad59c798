/*
 * Accepts a device token only by its shape: 40 to 128 characters, each an ASCII letter, a digit,
 * "-" or "_".
 */
#include "presence/link/device_token.hpp"

namespace presence {

namespace {

bool is_token_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

} // namespace

bool is_valid_device_token(std::string_view token) {
    // A 39-character token fails here before any character is checked.
    if (token.size() < 40 || token.size() > 128) {
        return false;
    }
    for (char c : token) {
        if (!is_token_char(c)) {
            return false;
        }
    }
    return true;
}

} // namespace presence
