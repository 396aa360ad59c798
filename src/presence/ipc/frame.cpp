/*
 * Reads and writes Discord IPC frames: an 8-byte little-endian header of opcode and payload
 * length, followed by a JSON payload. read_raw_frame bounds the length, reads the payload in
 * chunks and refuses NUL bytes; parse_payload then builds the DOM with a depth limit.
 * read_json_frame always parses. read_reply_frame first lets scan_reply pick out the reply fields
 * and parses only pings and the payloads the scanner does not vouch for. The writers put header
 * and payload into one buffer, so each frame goes out in one write_all followed by a flush.
 */
#include "presence/ipc/frame.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace presence::ipc {

namespace {

// Byte 3 is shifted in first, so it ends up highest: the bytes 01 02 00 00 give 0x00000201, which
// is 513.
std::uint32_t load_le32(const std::byte* bytes) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | std::to_integer<std::uint32_t>(bytes[i]);
    }
    return value;
}

// This is the inverse of load_le32, with the lowest byte first, so 513 is stored as 01 02 00 00.
void store_le32(std::byte* bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<std::byte>((value >> (8 * i)) & 0xFFu);
    }
}

// Thrown from the parser callback to abort a parse that nests too deep. It is not a nlohmann
// exception, so it needs its own catch.
struct TooDeep {};

constexpr std::size_t payload_chunk = 64 * 1024;

// A frame's opcode and its payload, not yet parsed.
struct RawFrame {
    std::uint32_t opcode = 0;
    std::string payload;
};

std::expected<RawFrame, IpcError> read_raw_frame(ReadWrite& stream) {
    std::array<std::byte, frame_header_size> header{};
    if (auto read = stream.read_exact(header); !read) {
        return std::unexpected(std::move(read.error()));
    }
    RawFrame frame{load_le32(header.data()), {}};
    const std::uint32_t length = load_le32(header.data() + 4);
    if (length > max_incoming_payload) {
        // The payload stays unread; the caller drops the connection after any failure.
        return std::unexpected(
            IpcError{IpcErrorKind::InvalidData, "Discord RPC frame exceeds the safety limit"});
    }

    // The payload grows as its bytes arrive, so a header that announces a large frame and then
    // stops costs no more memory than what was actually sent.
    std::string& payload = frame.payload;
    while (payload.size() < length) {
        const std::size_t at = payload.size();
        // Each step reads at most payload_chunk bytes, so a length of 150000 is read as 65536,
        // 65536 and 18928.
        payload.resize(at + std::min<std::size_t>(length - at, payload_chunk));
        const std::span<std::byte> rest(reinterpret_cast<std::byte*>(payload.data()) + at,
                                        payload.size() - at);
        if (auto read = stream.read_exact(rest); !read) {
            return std::unexpected(std::move(read.error()));
        }
    }
    // The JSON lexer treats a NUL byte as the end of input, which would let trailing bytes pass
    // unseen; the whole payload must be the document.
    if (payload.find('\0') != std::string::npos) {
        return std::unexpected(
            IpcError{IpcErrorKind::InvalidData, "Discord RPC frame contains a NUL byte"});
    }
    return frame;
}

std::expected<nlohmann::json, IpcError> parse_payload(std::string_view text) {
    try {
        // Returning true keeps every value. Only the opening of an object or array at depth
        // max_incoming_depth or more stops the parse, by throwing.
        const nlohmann::json::parser_callback_t limit_depth =
            [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
                if (event == nlohmann::json::parse_event_t::object_start ||
                    event == nlohmann::json::parse_event_t::array_start) {
                    if (depth >= max_incoming_depth) {
                        throw TooDeep{};
                    }
                }
                return true;
            };
        // Parse errors surface as nlohmann exceptions and become InvalidData with the library's
        // message.
        return nlohmann::json::parse(text.begin(), text.end(), limit_depth);
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(IpcError{IpcErrorKind::InvalidData, error.what()});
    } catch (const TooDeep&) {
        return std::unexpected(
            IpcError{IpcErrorKind::InvalidData, "Discord RPC frame is nested too deeply"});
    }
}

} // namespace

std::expected<JsonFrame, IpcError> read_json_frame(ReadWrite& stream) {
    auto frame = read_raw_frame(stream);
    if (!frame) {
        return std::unexpected(std::move(frame.error()));
    }
    auto document = parse_payload(frame->payload);
    if (!document) {
        return std::unexpected(std::move(document.error()));
    }
    return JsonFrame{frame->opcode, std::move(*document)};
}

std::expected<ReplyFrame, IpcError> read_reply_frame(ReadWrite& stream) {
    auto frame = read_raw_frame(stream);
    if (!frame) {
        return std::unexpected(std::move(frame.error()));
    }
    // Pings skip the scanner because their whole document is needed for the pong.
    if (frame->opcode != opcode::ping) {
        if (auto fields = scan_reply(frame->payload)) {
            return ReplyFrame{frame->opcode, std::move(*fields), nullptr};
        }
    }
    // Reached for pings and for payloads the scanner refused. The DOM parse gives the same errors
    // read_json_frame would, and reply_fields reads the same fields the scanner would have.
    auto document = parse_payload(frame->payload);
    if (!document) {
        return std::unexpected(std::move(document.error()));
    }
    ReplyFrame reply{frame->opcode, reply_fields(*document), nullptr};
    if (frame->opcode == opcode::ping) {
        reply.document = std::move(*document);
    }
    return reply;
}

std::expected<std::vector<std::byte>, IpcError> encode_frame(std::uint32_t opcode,
                                                             std::string_view payload) {
    // With a 64-bit size_t a payload can exceed what the 32-bit length field holds, hence this
    // check before the cast below.
    if (payload.size() > max_outgoing_payload) {
        return std::unexpected(IpcError{IpcErrorKind::InvalidInput, "RPC payload is too large"});
    }
    std::vector<std::byte> bytes(payload.size() + frame_header_size);
    store_le32(bytes.data(), opcode);
    store_le32(bytes.data() + 4, static_cast<std::uint32_t>(payload.size()));
    // The copy is skipped for an empty payload, whose data pointer may be null.
    if (!payload.empty()) {
        std::memcpy(bytes.data() + frame_header_size, payload.data(), payload.size());
    }
    return bytes;
}

std::expected<void, IpcError> write_json_frame(ReadWrite& stream, std::uint32_t opcode,
                                               const nlohmann::json& document) {
    std::string payload;
    try {
        // dump() throws for a string that is not well-formed UTF-8; that becomes InvalidData
        // rather than an escaping exception.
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
    return stream.flush();
}

std::expected<void, IpcError> write_built_frame(ReadWrite& stream, std::uint32_t opcode,
                                                std::string& frame) {
    // frame must hold at least frame_header_size bytes. A frame of 8 + 50 bytes gets 50 in its
    // length field.
    const std::size_t payload_size = frame.size() - frame_header_size;
    if (payload_size > max_outgoing_payload) {
        return std::unexpected(IpcError{IpcErrorKind::InvalidInput, "RPC payload is too large"});
    }
    auto* bytes = reinterpret_cast<std::byte*>(frame.data());
    store_le32(bytes, opcode);
    store_le32(bytes + 4, static_cast<std::uint32_t>(payload_size));
    if (auto written = stream.write_all(std::span<const std::byte>(bytes, frame.size()));
        !written) {
        return written;
    }
    return stream.flush();
}

} // namespace presence::ipc
