#pragma once

#include <cstdint>
#include <expected>

#include <nlohmann/json.hpp>

#include "presence/common/json_decode.hpp"
#include "presence/discord/ipc/ipc_error.hpp"
#include "presence/discord/ipc/read_write.hpp"

namespace presence::ipc {

// Opcodes of Discord's local IPC frames.
namespace opcode {
inline constexpr std::uint32_t handshake = 0;
inline constexpr std::uint32_t frame = 1;
inline constexpr std::uint32_t close = 2; // Discord ends the connection
inline constexpr std::uint32_t ping = 3;
inline constexpr std::uint32_t pong = 4;
} // namespace opcode

// Largest incoming payload we accept. It bounds what a misbehaving peer can make us allocate.
inline constexpr std::uint32_t max_incoming_payload = 8 * 1024 * 1024;
// Largest outgoing payload: what the 32-bit length field can describe.
inline constexpr std::uint64_t max_outgoing_payload = 0xFFFF'FFFFu;
// Deepest nesting of arrays and objects accepted in an incoming document: the same cap as for
// the service's answers. Writing a document back (a pong) recurses once per level.
inline constexpr int max_incoming_depth = json_decode::max_nesting_depth;

struct JsonFrame {
    std::uint32_t opcode = 0;
    nlohmann::json document;
};

// Reads one whole frame: 8-byte header (opcode, length; little-endian), then one JSON document.
std::expected<JsonFrame, IpcError> read_json_frame(ReadWrite& stream);

// Writes one whole frame, header and payload in a single write, then flushes.
std::expected<void, IpcError> write_json_frame(ReadWrite& stream, std::uint32_t opcode,
                                               const nlohmann::json& document);

// The frame bytes for a payload that is already serialised.
std::expected<std::vector<std::byte>, IpcError> encode_frame(std::uint32_t opcode,
                                                             std::string_view payload);

} // namespace presence::ipc
