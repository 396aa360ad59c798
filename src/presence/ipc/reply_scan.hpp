#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace presence::ipc {

// What the waits for READY and for a command's acknowledgement look at in a frame from Discord.
// An acknowledgement echoes the whole activity, so taking only these beats building its DOM.
struct ReplyFields {
    std::optional<std::string> evt;   // the top-level "evt", when it is a string
    std::optional<std::string> nonce; // the top-level "nonce", when it is a string
    std::optional<std::string>
        message; // "data"."message", when "data" is an object and this a string

    bool operator==(const ReplyFields&) const = default;
};

// The fields of a parsed document. A document that is not an object has none.
ReplyFields reply_fields(const nlohmann::json& document);

// The fields read straight from a payload, without a DOM. It answers only for payloads it can
// vouch for: nlohmann's parser accepts them without nesting deeper than max_incoming_depth, and
// reply_fields of the parse equals the answer (a repeated key counts with its last value, as in
// the DOM). Everything else, malformed or merely unusual (a byte order mark, a number near the
// edge of the double range), gets no answer, and the caller parses it in full, which either gives
// the same fields or fails with the parser's own message.
std::optional<ReplyFields> scan_reply(std::string_view payload);

} // namespace presence::ipc
