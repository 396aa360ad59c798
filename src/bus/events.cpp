/*
 * Builds the sign-in failure payload. The sorted object puts "error" before "ok", and invalid
 * UTF-8 is replaced rather than thrown.
 */
#include "bus/events.hpp"

#include <nlohmann/json.hpp>

namespace orvalo::bus {

std::string oauth_failure_payload(std::string_view sentence) {
    nlohmann::json payload; // sorts its keys
    payload["error"] = std::string(sentence);
    payload["ok"] = false;
    return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace orvalo::bus
