#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "presence/ipc/ipc_error.hpp"
#include "presence/ipc/read_write.hpp"
#include "presence/ipc/reply_scan.hpp"

namespace presence::ipc {

// Opcodes of Discord's local IPC frames.
namespace opcode {
inline constexpr std::uint32_t handshake = 0;
inline constexpr std::uint32_t frame = 1;
inline constexpr std::uint32_t ping = 3;
inline constexpr std::uint32_t pong = 4;
} // namespace opcode

// Largest incoming payload we accept. It bounds what a misbehaving peer can make us allocate.
inline constexpr std::uint32_t max_incoming_payload = 8 * 1024 * 1024;
// Largest outgoing payload: what the 32-bit length field can describe.
inline constexpr std::uint64_t max_outgoing_payload = 0xFFFF'FFFFu;
// Deepest nesting of arrays and objects accepted in an incoming document. Writing a document
// back (a pong) recurses once per level, so an unbounded depth could exhaust the stack.
inline constexpr int max_incoming_depth = 256;

// Bytes of the header in front of every payload.
inline constexpr std::size_t frame_header_size = 8;

struct JsonFrame {
    std::uint32_t opcode = 0;
    nlohmann::json document;
};

// Reads one whole frame: 8-byte header (opcode, length; little-endian), then one JSON document.
std::expected<JsonFrame, IpcError> read_json_frame(ReadWrite& stream);

// A frame from Discord as the waits for an answer see it.
struct ReplyFrame {
    std::uint32_t opcode = 0;
    ReplyFields fields;
    nlohmann::json document; // the whole document of a ping (a pong sends it back); null otherwise
};

// Reads one whole frame as read_json_frame does, with the same failures and messages, but builds
// the DOM only for pings and for the payloads scan_reply does not vouch for.
std::expected<ReplyFrame, IpcError> read_reply_frame(ReadWrite& stream);

// Writes one whole frame, header and payload in a single write, then flushes.
std::expected<void, IpcError> write_json_frame(ReadWrite& stream, std::uint32_t opcode,
                                               const nlohmann::json& document);

// Writes a frame built in place, in a single write, then flushes: `frame` holds
// frame_header_size bytes of room, which this fills with the header, then the payload.
std::expected<void, IpcError> write_built_frame(ReadWrite& stream, std::uint32_t opcode,
                                                std::string& frame);

// The frame bytes for a payload that is already serialised.
std::expected<std::vector<std::byte>, IpcError> encode_frame(std::uint32_t opcode,
                                                             std::string_view payload);

} // namespace presence::ipc
