#pragma once

// Discord's local IPC framing as the stand-ins for the Discord client speak it: an 8-byte header
// (opcode, then payload length, each a little-endian 32-bit word) and the payload. Shared by the
// test fake, the stand-in's peer and the benchmark's peer, over POSIX sockets only.

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace discord_framing {

inline constexpr std::size_t header_size = 8;

namespace opcode {
inline constexpr std::uint32_t handshake = 0;
inline constexpr std::uint32_t frame = 1;
inline constexpr std::uint32_t close = 2;
inline constexpr std::uint32_t ping = 3;
inline constexpr std::uint32_t pong = 4;
} // namespace opcode

struct Header {
    std::uint32_t opcode = 0;
    std::uint32_t length = 0;
};

// Just a header, announcing `length` payload bytes.
inline std::string header_bytes(std::uint32_t opcode, std::uint32_t length) {
    std::string out;
    out.reserve(header_size);
    for (const std::uint32_t word : {opcode, length}) {
        for (int i = 0; i < 4; ++i) {
            out += static_cast<char>((word >> (8 * i)) & 0xFFu);
        }
    }
    return out;
}

inline std::string frame_bytes(std::uint32_t opcode, std::string_view payload) {
    std::string out = header_bytes(opcode, static_cast<std::uint32_t>(payload.size()));
    out.append(payload);
    return out;
}

// The header at the start of `bytes`, which holds at least header_size bytes.
inline Header parse_header(std::string_view bytes) {
    const auto word = [&](std::size_t at) {
        std::uint32_t value = 0;
        for (int i = 3; i >= 0; --i) {
            value =
                (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
        }
        return value;
    };
    return {word(0), word(4)};
}

// Reads exactly `size` bytes; false on end of stream or an error.
inline bool receive_exact(int fd, char* buffer, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::recv(fd, buffer + got, size - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

inline std::optional<Header> receive_header(int fd) {
    char bytes[header_size];
    if (!receive_exact(fd, bytes, sizeof bytes)) {
        return std::nullopt;
    }
    return parse_header(std::string_view(bytes, sizeof bytes));
}

// Sends all of `bytes` without raising SIGPIPE. A non-blocking socket that is full gets up to two
// seconds to take more.
inline bool send_all(int fd, std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd writable{fd, POLLOUT, 0};
            if (::poll(&writable, 1, 2000) <= 0) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

// One whole frame in one send where the socket takes it, so that a client reading whatever has
// arrived sees the header and the payload together.
inline bool send_frame(int fd, std::uint32_t opcode, std::string_view payload) {
    return send_all(fd, frame_bytes(opcode, payload));
}

} // namespace discord_framing
