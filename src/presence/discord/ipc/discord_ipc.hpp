#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "presence/discord/ipc/ipc_error.hpp"
#include "presence/discord/ipc/read_write.hpp"
#include "presence/discord/ipc/socket_discovery.hpp"
#include "presence/discord/ipc/unix_stream.hpp"

namespace presence::ipc {

// How long one socket read or write may block before it fails with WouldBlock, and how long a
// whole handshake or command exchange may take however the peer spaces its bytes.
inline constexpr std::chrono::milliseconds discord_io_limit{4000};
// How long connecting to one candidate socket may block (a listener whose queue is full), so a
// socket that never accepts costs a moment, not the whole exchange limit.
inline constexpr std::chrono::milliseconds discord_connect_limit{250};
// How many frames a handshake or a command may read while waiting for its answer.
inline constexpr int reply_frame_budget = 12;

// An open, handshaken connection to the local Discord client. It owns the stream and nothing
// else; destroying it closes the stream without sending anything.
class DiscordIpc {
public:
    // Finds Discord's socket (socket_candidates), connects to the first one that accepts and
    // belongs to this user, sets the 4-second receive and send limits and performs the handshake.
    // A socket of another user is passed over like one that refuses the connection: whoever
    // listens there would receive the client ID and every activity. A candidate that is not a
    // socket file of this user is skipped before connecting (another user's listener with a full
    // queue could otherwise hold each attempt), and connecting to one candidate may block for
    // discord_connect_limit at most; the peer's credentials stay the final check.
    static std::expected<DiscordIpc, IpcError> connect(std::string_view client_id);

    // The same over an explicit candidate list and time limit (tests use short limits and
    // their own socket directory).
    static std::expected<DiscordIpc, IpcError> connect(std::string_view client_id,
                                                       const std::vector<std::string>& candidates,
                                                       std::chrono::milliseconds io_limit);

    // The same with the labels of the places and the clock the exchanges are measured with.
    static std::expected<DiscordIpc, IpcError>
    connect_first_of(std::string_view client_id, const std::vector<SocketCandidate>& candidates,
                     std::chrono::milliseconds io_limit, MonotonicClock clock);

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

    // Reads what Discord sent since the last exchange and answers its pings, without sending
    // anything else. Fails when Discord hung up or announced the end of the connection: a Discord
    // that quit or restarted leaves this end open until it is read, so a caller that only writes
    // when something changes would go on believing the old connection.
    std::expected<void, IpcError> answer_incoming();

    ReadWrite& stream() { return *stream_; }

    // Which Discord answered when it is not the plain desktop app ("Discord (Flatpak)", ...);
    // empty for the plain one.
    std::string_view client_label() const { return client_label_; }

private:
    explicit DiscordIpc(std::unique_ptr<ReadWrite> stream) : stream_(std::move(stream)) {}

    std::unique_ptr<ReadWrite> stream_;
    std::string_view client_label_;
};

// The SET_ACTIVITY envelope: {"args":{"activity":..,"pid":..},"cmd":"SET_ACTIVITY","nonce":..}.
nlohmann::json set_activity_envelope(nlohmann::json activity, std::uint64_t pid,
                                     std::string_view nonce);

} // namespace presence::ipc
