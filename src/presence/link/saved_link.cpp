/*
 * Converts a SavedLink to and from the JSON text the stores keep. Decoding also accepts a bare
 * token, which stands for a link saved at time 0.
 */
#include "presence/link/saved_link.hpp"

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "presence/common/json_decode.hpp"
#include "presence/link/device_token.hpp"

namespace presence {

namespace {

constexpr const char* token_key = "deviceToken";
constexpr const char* time_key = "savedAt";

} // namespace

std::string encode_saved_link(const SavedLink& link) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out[token_key] = link.token;
    out[time_key] = link.saved_at_ms;
    return out.dump();
}

std::optional<SavedLink> decode_saved_link(std::string_view text) {
    // The bare token is tried before any parsing. Its time of 0 means any link with a recorded
    // time beats it.
    if (is_valid_device_token(text)) {
        return SavedLink{std::string(text), 0};
    }
    auto parsed = json_decode::parse_strict(text);
    // Exactly two members: an extra key makes the link unreadable rather than being ignored.
    if (!parsed || !parsed->is_object() || parsed->size() != 2) {
        return std::nullopt;
    }
    auto token = json_decode::required_string(*parsed, token_key);
    auto saved_at = json_decode::required_u64(*parsed, time_key);
    // savedAt is read unsigned and must fit int64_t, so 2^63 or more is rejected instead of
    // wrapping to a negative time.
    if (!token || !saved_at || !is_valid_device_token(*token) ||
        *saved_at > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
    }
    return SavedLink{std::move(*token), static_cast<std::int64_t>(*saved_at)};
}

} // namespace presence
