/*
 * Frames Discord's local IPC messages as an 8-byte little-endian header (opcode, then payload
 * length) followed by one JSON document. Reading takes the header, checks the length against
 * max_incoming_payload, pulls the payload in bounded chunks, rejects NUL bytes and parses with a
 * nesting-depth cap. Writing serialises the document, builds header and payload in one buffer via
 * encode_frame, writes it whole and flushes. Every failure comes back as an IpcError rather than
 * an exception.
 */
#include "presence/discord/ipc/frame.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace presence::ipc {

namespace {

// Byte 3 is shifted in first so it ends up highest; bytes 01 00 00 00 give 1.
std::uint32_t load_le32(const std::byte* bytes) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | std::to_integer<std::uint32_t>(bytes[i]);
    }
    return value;
}

// Low byte first: 0x12345678 is stored as 78 56 34 12.
void store_le32(std::byte* bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<std::byte>((value >> (8 * i)) & 0xFFu);
    }
}

// Thrown from the parser callback to abort parsing; its own type lets the catch tell it apart from
// the library's exceptions.
struct NestedTooDeep {};

constexpr std::size_t payload_chunk = 64 * 1024;

} // namespace

std::expected<JsonFrame, IpcError> read_json_frame(ReadWrite& stream) {
    std::array<std::byte, 8> header{};
    if (auto read = stream.read_exact(header); !read) {
        return std::unexpected(std::move(read.error()));
    }
    const std::uint32_t op = load_le32(header.data());
    const std::uint32_t length = load_le32(header.data() + 4);
    if (length > max_incoming_payload) {
        // The payload stays unread; the caller drops the connection after any failure.
        return std::unexpected(
            IpcError{IpcErrorKind::InvalidData, "Discord RPC frame exceeds the safety limit"});
    }

    // The payload grows as its bytes arrive, so a header that announces a large frame and then
    // stops costs no more memory than what was actually sent.
    std::vector<std::byte> payload;
    while (payload.size() < length) {
        const std::size_t at = payload.size();
        // A 200000-byte payload grows by 65536 three times, then by the remaining 3392.
        payload.resize(at + std::min<std::size_t>(length - at, payload_chunk));
        if (auto read = stream.read_exact(std::span(payload).subspan(at)); !read) {
            return std::unexpected(std::move(read.error()));
        }
    }
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    // The JSON lexer treats a NUL byte as the end of input, which would let trailing bytes pass
    // unseen; the whole payload must be the document.
    if (text.find('\0') != std::string_view::npos) {
        return std::unexpected(
            IpcError{IpcErrorKind::InvalidData, "Discord RPC frame contains a NUL byte"});
    }
    try {
        // Returning true keeps every value, so throwing is the only way this callback stops the
        // parse.
        const nlohmann::json::parser_callback_t limit_depth =
            [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
                if (json_decode::opens_too_deep(depth, event)) {
                    throw NestedTooDeep{};
                }
                return true;
            };
        return JsonFrame{op, nlohmann::json::parse(text.begin(), text.end(), limit_depth)};
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(IpcError{IpcErrorKind::InvalidData, error.what()});
    } catch (const NestedTooDeep&) {
        return std::unexpected(
            IpcError{IpcErrorKind::InvalidData, "Discord RPC frame is nested too deeply"});
    }
}

std::expected<std::vector<std::byte>, IpcError> encode_frame(std::uint32_t opcode,
                                                             std::string_view payload) {
    if (payload.size() > max_outgoing_payload) {
        return std::unexpected(IpcError{IpcErrorKind::InvalidInput, "RPC payload is too large"});
    }
    std::vector<std::byte> bytes(payload.size() + 8);
    store_le32(bytes.data(), opcode);
    // The check above guarantees the size fits in 32 bits, so this cast never truncates.
    store_le32(bytes.data() + 4, static_cast<std::uint32_t>(payload.size()));
    // An empty view may have a null data pointer, which memcpy must not receive even for zero
    // bytes.
    if (!payload.empty()) {
        std::memcpy(bytes.data() + 8, payload.data(), payload.size());
    }
    return bytes;
}

std::expected<void, IpcError> write_json_frame(ReadWrite& stream, std::uint32_t opcode,
                                               const nlohmann::json& document) {
    std::string payload;
    try {
        // dump throws on a string that is not valid UTF-8; that becomes InvalidData instead of
        // escaping.
        payload = document.dump();
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(IpcError{IpcErrorKind::InvalidData, error.what()});
    }
    auto bytes = encode_frame(opcode, payload);
    if (!bytes) {
        return std::unexpected(std::move(bytes.error()));
    }
    if (auto written = stream.write_all(*bytes); !written) {
        return written;
    }
    // The flush makes sure the frame has left before the caller waits for a reply.
    return stream.flush();
}

} // namespace presence::ipc
