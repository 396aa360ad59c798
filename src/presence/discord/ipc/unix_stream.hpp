#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "presence/discord/ipc/read_write.hpp"
#include "presence/discord/ipc/unique_fd.hpp"

namespace presence::ipc {

// The monotonic clock a stream measures its exchanges with (tests pass a simulated one).
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// A connected Unix-domain stream socket. Closing happens when the object goes away.
class UnixStream final : public ReadWrite {
public:
    // Connects to the socket file at `path` (raw bytes, as the environment gave them). A listener
    // whose queue is full makes connect block; `limit` bounds that wait (WouldBlock after it).
    static std::expected<UnixStream, IpcError> connect(std::string_view path,
                                                       std::chrono::milliseconds limit);

    explicit UnixStream(UniqueFd fd) : fd_(std::move(fd)) {}
    UnixStream(UnixStream&&) noexcept = default;
    UnixStream& operator=(UnixStream&&) noexcept = default;

    // Sets the receive limit, then the send limit. A blocked read or write then fails with
    // WouldBlock once the limit has passed.
    std::expected<void, IpcError> set_time_limits(std::chrono::milliseconds receive,
                                                  std::chrono::milliseconds send);

    // Bounds each exchange as a whole: once `limit` has passed on `clock` since start_exchange,
    // every read or write of that exchange fails with WouldBlock, however the peer spaces its
    // bytes. Without this only the per-call limits above apply.
    void limit_exchanges(std::chrono::milliseconds limit, MonotonicClock clock);
    void start_exchange() override;

    // The effective user ID of the process at the other end, as the kernel recorded it when that
    // process connected or listened.
    std::expected<uid_t, IpcError> peer_uid() const;

    std::expected<void, IpcError> read_exact(std::span<std::byte> buffer) override;
    std::expected<void, IpcError> write_all(std::span<const std::byte> bytes) override;
    std::expected<void, IpcError> flush() override { return {}; }
    // A peer that quit (or was killed) leaves this end open until it reads: a hang-up or an
    // orderly end shows up here as HungUp without anything being written.
    std::expected<Incoming, IpcError> incoming() override;

    int native_handle() const { return fd_.get(); }

private:
    // Waits until the socket is ready for `events` or the exchange's time is up.
    std::expected<void, IpcError> wait_until_ready(short events) const;

    UniqueFd fd_;
    std::chrono::milliseconds exchange_limit_{0};
    MonotonicClock clock_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
};

} // namespace presence::ipc
