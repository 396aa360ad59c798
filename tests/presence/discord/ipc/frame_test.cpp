/*
 * Tests the Discord IPC frame layer over a MemoryStream: how errno values map to error kinds,
 * reading and writing frames made of an 8-byte header plus a JSON payload, and the size check in
 * encode_frame. The stream's counters show how many bytes each call requested, wrote or flushed.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "fake_discord.hpp"
#include "memory_stream.hpp"
#include "presence/discord/ipc/frame.hpp"

namespace presence::ipc {
namespace {

using testing::frame_bytes;
using testing::header_bytes;
using testing::MemoryStream;

// kind_name turns each kind into text, so a failed comparison prints names. EIO has no kind of its
// own in this table and must come out as Other.
TEST(IpcError, MapsErrorNumbersToKindsWithTheSystemText) {
    const struct {
        int number;
        IpcErrorKind kind;
    } cases[] = {
        {ENOENT, IpcErrorKind::NotFound},
        {ECONNREFUSED, IpcErrorKind::ConnectionRefused},
        {EPERM, IpcErrorKind::PermissionDenied},
        {EACCES, IpcErrorKind::PermissionDenied},
        {EAGAIN, IpcErrorKind::WouldBlock},
        {ETIMEDOUT, IpcErrorKind::TimedOut},
        {EINTR, IpcErrorKind::Interrupted},
        {EPIPE, IpcErrorKind::BrokenPipe},
        {ECONNRESET, IpcErrorKind::ConnectionReset},
        {EINVAL, IpcErrorKind::InvalidInput},
        {EIO, IpcErrorKind::Other},
    };
    for (const auto& c : cases) {
        const IpcError error = error_from_errno(c.number);
        EXPECT_EQ(kind_name(error.kind), kind_name(c.kind)) << std::strerror(c.number);
        EXPECT_EQ(error.message, std::strerror(c.number));
    }
}

TEST(ReadJsonFrame, ReadsOpcodeAndDocument) {
    MemoryStream stream(frame_bytes(3, R"({"b":[1,2],"a":"x"})"));
    auto frame = read_json_frame(stream);
    ASSERT_TRUE(frame.has_value()) << frame.error().message;
    EXPECT_EQ(frame->opcode, 3u);
    // nlohmann::json keeps object keys sorted, so dump() prints "a" before "b". The check is on
    // the parsed document, not on the bytes received.
    EXPECT_EQ(frame->document.dump(), R"({"a":"x","b":[1,2]})");
}

TEST(ReadJsonFrame, AcceptsExactlyTheSizeLimit) {
    // The payload is exactly max_incoming_payload bytes, quoted at both ends so it parses as one
    // string of max_incoming_payload - 2 letters. consumed then equals the 8-byte header plus the
    // whole payload.
    std::string payload(max_incoming_payload, 'a');
    payload.front() = '"';
    payload.back() = '"';
    MemoryStream stream(frame_bytes(1, payload));
    auto frame = read_json_frame(stream);
    ASSERT_TRUE(frame.has_value()) << frame.error().message;
    EXPECT_EQ(frame->document.get_ref<const std::string&>().size(), max_incoming_payload - 2);
    EXPECT_EQ(stream.consumed, 8 + std::size_t{max_incoming_payload});
}

TEST(ReadJsonFrame, AFrameThatStopsShortCostsOnlyWhatArrived) {
    // A header announcing the largest frame, followed by a few bytes and the end of the stream.
    MemoryStream stream(header_bytes(1, max_incoming_payload) + "{\"cmd\":");
    auto frame = read_json_frame(stream);
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error().kind, IpcErrorKind::UnexpectedEof);
    // The header announces max_incoming_payload bytes, yet no single read_exact may ask for more
    // than 64 KiB, so the payload is requested piece by piece.
    EXPECT_LE(stream.largest_read, std::size_t{64 * 1024});
}

TEST(ReadJsonFrame, RefusesOneByteMoreWithoutReadingThePayload) {
    MemoryStream stream(header_bytes(1, max_incoming_payload + 1) + std::string(64, ' '));
    auto frame = read_json_frame(stream);
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error().kind, IpcErrorKind::InvalidData);
    EXPECT_EQ(frame.error().message, "Discord RPC frame exceeds the safety limit");
    // Only the 8-byte header is requested: the length is refused before any of the 64 payload
    // bytes is read.
    EXPECT_EQ(stream.consumed, 8u);
    EXPECT_EQ(stream.largest_read, 8u);
}

TEST(ReadJsonFrame, RefusesPayloadsThatAreNotOneDocument) {
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    // Each payload is framed correctly yet must fail as InvalidData. The NUL case is joined with +
    // so the NUL stays inside the string. substr keeps the 200,000-byte case out of the failure
    // text.
    const std::string cases[] = {
        "",                                        // empty input
        "not json",                                // garbage
        R"({"a":1} {"b":2})",                      // two documents
        std::string(R"({"a":1})") + '\0' + "junk", // a NUL would end the parse early
        "\"\xff\"",                                // not UTF-8
        deep,                                      // nested deeper than a pong could write back
    };
    for (const auto& payload : cases) {
        MemoryStream stream(frame_bytes(1, payload));
        auto frame = read_json_frame(stream);
        ASSERT_FALSE(frame.has_value()) << payload.substr(0, 20);
        EXPECT_EQ(frame.error().kind, IpcErrorKind::InvalidData) << payload.substr(0, 20);
        EXPECT_FALSE(frame.error().message.empty());
    }
}

TEST(ReadJsonFrame, AcceptsNestingUpToTheDepthLimit) {
    const std::string nested =
        std::string(max_incoming_depth, '[') + std::string(max_incoming_depth, ']');
    MemoryStream stream(frame_bytes(1, nested));
    EXPECT_TRUE(read_json_frame(stream).has_value());
}

TEST(ReadJsonFrame, EndOfStreamInHeaderOrPayloadIsUnexpectedEof) {
    // The first input is three bytes, short of the 8-byte header. The second announces 10 payload
    // bytes but carries only 2.
    for (const std::string& input : {std::string("\x01\x00\x00", 3), header_bytes(1, 10) + "{}"}) {
        MemoryStream stream(input);
        auto frame = read_json_frame(stream);
        ASSERT_FALSE(frame.has_value());
        EXPECT_EQ(frame.error().kind, IpcErrorKind::UnexpectedEof);
    }
}

TEST(WriteJsonFrame, WritesHeaderAndPayloadInOneWriteThenFlushes) {
    MemoryStream stream;
    const nlohmann::json document = {{"v", 1}, {"client_id", "1234567890123456789"}};
    ASSERT_TRUE(write_json_frame(stream, 0, document).has_value());
    EXPECT_EQ(stream.writes, 1);
    EXPECT_EQ(stream.flushes, 1);
    // Opcode 0 fills four bytes, then the length 0x29 = 41 fills four little-endian bytes. dump
    // sorts the keys, so client_id precedes v, and 8 + 41 gives the 49 bytes checked next.
    const std::string expected = std::string("\x00\x00\x00\x00\x29\x00\x00\x00", 8) +
                                 R"({"client_id":"1234567890123456789","v":1})";
    EXPECT_EQ(stream.output.size(), 49u);
    EXPECT_EQ(stream.output, expected);
}

TEST(WriteJsonFrame, FailedWriteSkipsTheFlush) {
    MemoryStream stream;
    stream.fail_writes = true;
    auto written = write_json_frame(stream, 1, nlohmann::json::object());
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind, IpcErrorKind::BrokenPipe);
    // flushes stays 0 because the flush is reached only after a successful write. The stream's
    // BrokenPipe is returned as it is.
    EXPECT_EQ(stream.flushes, 0);
}

TEST(WriteJsonFrame, UnserialisableDocumentIsInvalidData) {
    MemoryStream stream;
    auto written = write_json_frame(stream, 1, nlohmann::json("\xff"));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind, IpcErrorKind::InvalidData);
    // The document is serialised before anything is written. A string that is not valid UTF-8
    // therefore fails as InvalidData with writes still 0.
    EXPECT_EQ(stream.writes, 0);
}

TEST(EncodeFrame, RefusesPayloadsTheLengthFieldCannotHold) {
    // The size is checked before any byte is looked at, so no 4 GiB buffer is needed.
    const char byte = '0';
    // Only the first byte of this view is real memory, so encode_frame must refuse it from the
    // size alone.
    const std::string_view too_long(&byte, max_outgoing_payload + 1);
    auto frame = encode_frame(1, too_long);
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error().kind, IpcErrorKind::InvalidInput);
    EXPECT_EQ(frame.error().message, "RPC payload is too large");
}

} // namespace
} // namespace presence::ipc
