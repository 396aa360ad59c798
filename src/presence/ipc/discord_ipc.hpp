#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "presence/ipc/ipc_error.hpp"
#include "presence/ipc/read_write.hpp"

namespace presence::ipc {

// How long one socket read or write may block before it fails with WouldBlock.
inline constexpr std::chrono::milliseconds discord_io_limit{4000};
// How many frames a handshake or a command may read while waiting for its answer.
inline constexpr int reply_frame_budget = 12;

// An open, handshaken connection to the local Discord client. It owns the stream and nothing
// else; destroying it closes the stream without sending anything.
class DiscordIpc {
public:
    // Finds Discord's socket (unix_socket_candidates), connects to the first one that accepts,
    // sets the 4-second receive and send limits and performs the handshake.
    static std::expected<DiscordIpc, IpcError> connect(std::string_view client_id);

    // The same over an explicit candidate list and time limit (tests use short limits and
    // their own socket directory).
    static std::expected<DiscordIpc, IpcError> connect(std::string_view client_id,
                                                       const std::vector<std::string>& candidates,
                                                       std::chrono::milliseconds io_limit);

    // Handshakes over an already open stream.
    static std::expected<DiscordIpc, IpcError> handshake(std::unique_ptr<ReadWrite> stream,
                                                         std::string_view client_id);

    DiscordIpc(DiscordIpc&&) noexcept = default;
    DiscordIpc& operator=(DiscordIpc&&) noexcept = default;
    DiscordIpc(const DiscordIpc&) = delete;
    DiscordIpc& operator=(const DiscordIpc&) = delete;
    ~DiscordIpc() = default;

    // Shows `activity` (an activity object as Discord takes it) on the user's profile and waits
    // for Discord's acknowledgement of `nonce`.
    std::expected<void, IpcError> set_activity(std::string_view nonce, nlohmann::json activity);

    // Removes the activity (set_activity with a null activity).
    std::expected<void, IpcError> clear_activity(std::string_view nonce);

    ReadWrite& stream() { return *stream_; }

private:
    explicit DiscordIpc(std::unique_ptr<ReadWrite> stream) : stream_(std::move(stream)) {}

    std::unique_ptr<ReadWrite> stream_;
};

// The SET_ACTIVITY envelope: {"args":{"activity":..,"pid":..},"cmd":"SET_ACTIVITY","nonce":..}.
nlohmann::json set_activity_envelope(nlohmann::json activity, std::uint64_t pid,
                                     std::string_view nonce);

} // namespace presence::ipc
