#include "presence/discord/ipc/unix_stream.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace presence::ipc {

namespace {

std::expected<void, IpcError> set_time_limit(int fd, int option, std::chrono::milliseconds limit) {
    // A zero timeval would mean "wait for ever"; the smallest limit we ask for is one microsecond.
    const auto micros = std::max<std::chrono::microseconds::rep>(
        std::chrono::duration_cast<std::chrono::microseconds>(limit).count(), 1);
    timeval value{};
    value.tv_sec = static_cast<time_t>(micros / 1'000'000);
    value.tv_usec = static_cast<suseconds_t>(micros % 1'000'000);
    if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0) {
        return std::unexpected(error_from_errno(errno));
    }
    return {};
}

} // namespace

std::expected<UnixStream, IpcError> UnixStream::connect(std::string_view path,
                                                        std::chrono::milliseconds limit) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must fit with its terminating NUL; a NUL inside it would name another file.
    if (path.size() >= sizeof address.sun_path || path.find('\0') != std::string_view::npos) {
        return std::unexpected(
            IpcError{IpcErrorKind::InvalidInput, "socket path is too long or contains a NUL byte"});
    }
    std::memcpy(address.sun_path, path.data(), path.size());

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        return std::unexpected(error_from_errno(errno));
    }
    // On a Unix socket the send limit also bounds connect.
    if (auto bounded = set_time_limit(fd.get(), SO_SNDTIMEO, limit); !bounded) {
        return std::unexpected(std::move(bounded.error()));
    }
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    for (;;) {
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) {
            return UnixStream(std::move(fd));
        }
        if (errno != EINTR) {
            return std::unexpected(error_from_errno(errno));
        }
    }
}

std::expected<void, IpcError> UnixStream::set_time_limits(std::chrono::milliseconds receive,
                                                          std::chrono::milliseconds send) {
    if (auto result = set_time_limit(fd_.get(), SO_RCVTIMEO, receive); !result) {
        return result;
    }
    return set_time_limit(fd_.get(), SO_SNDTIMEO, send);
}

void UnixStream::limit_exchanges(std::chrono::milliseconds limit, MonotonicClock clock) {
    exchange_limit_ = limit;
    clock_ = std::move(clock);
}

void UnixStream::start_exchange() {
    if (clock_) {
        deadline_ = clock_() + exchange_limit_;
    }
}

std::expected<uid_t, IpcError> UnixStream::peer_uid() const {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        return std::unexpected(error_from_errno(errno));
    }
    return credentials.uid;
}

std::expected<void, IpcError> UnixStream::wait_until_ready(short events) const {
    if (!deadline_) {
        return {};
    }
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - clock_());
        if (left.count() <= 0) {
            // The same kind and text as a per-call socket time-out, which this tightens.
            return std::unexpected(error_from_errno(EAGAIN));
        }
        pollfd watched{.fd = fd_.get(), .events = events, .revents = 0};
        const int ready = ::poll(
            &watched, 1,
            static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX)));
        if (ready > 0) {
            // Errors and hang-ups count as ready: the next call reports them.
            return {};
        }
        if (ready < 0 && errno != EINTR) {
            return std::unexpected(error_from_errno(errno));
        }
    }
}

std::expected<Incoming, IpcError> UnixStream::incoming() {
    pollfd watched{.fd = fd_.get(), .events = POLLIN | POLLRDHUP, .revents = 0};
    int ready = 0;
    do {
        ready = ::poll(&watched, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        return std::unexpected(error_from_errno(errno));
    }
    if (ready == 0) {
        return Incoming::Nothing;
    }
    if ((watched.revents & POLLNVAL) != 0) {
        return std::unexpected(error_from_errno(EBADF));
    }
    if ((watched.revents & POLLERR) != 0 || (watched.revents & POLLIN) == 0) {
        return Incoming::HungUp;
    }
    // Readable, hung up or not: bytes sent just before a hang-up are still read, since Discord
    // says why it ends a connection in a CLOSE frame before it hangs up. A peek tells bytes from
    // the end of the stream.
    std::byte first{};
    const ssize_t got = ::recv(fd_.get(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got > 0) {
        return Incoming::Bytes;
    }
    if (got == 0) {
        return Incoming::HungUp;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        return Incoming::Nothing;
    }
    return std::unexpected(error_from_errno(errno));
}

std::expected<void, IpcError> UnixStream::read_exact(std::span<std::byte> buffer) {
    // Within an exchange every wait happens in poll, with the time left; the call itself never
    // blocks, so a peer that drips bytes cannot stretch the exchange.
    const int flags = deadline_ ? MSG_DONTWAIT : 0;
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        if (auto ready = wait_until_ready(POLLIN); !ready) {
            return ready;
        }
        const ssize_t got =
            ::recv(fd_.get(), buffer.data() + filled, buffer.size() - filled, flags);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got == 0) {
            return std::unexpected(IpcError{IpcErrorKind::UnexpectedEof,
                                            "the stream ended before the whole frame arrived"});
        } else if (errno != EINTR && !(deadline_ && errno == EAGAIN)) {
            return std::unexpected(error_from_errno(errno));
        }
    }
    return {};
}

std::expected<void, IpcError> UnixStream::write_all(std::span<const std::byte> bytes) {
    // MSG_NOSIGNAL: a peer that went away is an EPIPE error value, not a SIGPIPE that ends the
    // whole program.
    const int flags = MSG_NOSIGNAL | (deadline_ ? MSG_DONTWAIT : 0);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        if (auto ready = wait_until_ready(POLLOUT); !ready) {
            return ready;
        }
        const ssize_t put = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent, flags);
        if (put > 0) {
            sent += static_cast<std::size_t>(put);
        } else if (put == 0) {
            return std::unexpected(
                IpcError{IpcErrorKind::Other, "the stream accepted no bytes of the frame"});
        } else if (errno != EINTR && !(deadline_ && errno == EAGAIN)) {
            return std::unexpected(error_from_errno(errno));
        }
    }
    return {};
}

} // namespace presence::ipc
