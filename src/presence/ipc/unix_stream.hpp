#pragma once

#include <chrono>
#include <expected>
#include <string_view>

#include "presence/ipc/read_write.hpp"
#include "presence/ipc/unique_fd.hpp"

namespace presence::ipc {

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

    std::expected<void, IpcError> read_exact(std::span<std::byte> buffer) override;
    std::expected<void, IpcError> write_all(std::span<const std::byte> bytes) override;
    std::expected<void, IpcError> flush() override { return {}; }

    int native_handle() const { return fd_.get(); }

private:
    UniqueFd fd_;
};

} // namespace presence::ipc
