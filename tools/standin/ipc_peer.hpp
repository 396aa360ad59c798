#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace standin {

// Plays the local Discord client on a Unix socket: frames of u32 LE opcode, u32 LE length and a
// JSON payload. Answers the handshake with READY, checks each SET_ACTIVITY as Discord does and
// answers a refused one with Discord's ERROR event, acknowledges the others by echoing the nonce,
// answers pings, prints each activity as one line and logs every received frame, payload kept
// byte for byte, as one JSON line. Runs on its own thread.
class IpcPeer {
public:
    struct Frame {
        std::uint64_t seq = 0;
        std::int64_t at_ms = 0;
        std::uint64_t connection = 0;
        std::uint32_t opcode = 0;
        std::string payload;
    };

    IpcPeer(std::string socket_path, std::string client_id, std::string log_path, bool quiet);
    ~IpcPeer();
    IpcPeer(const IpcPeer&) = delete;
    IpcPeer& operator=(const IpcPeer&) = delete;

    // Binds the socket (replacing a stale one) and starts the thread.
    std::expected<void, std::string> start();

    std::vector<Frame> frames_since(std::uint64_t seq) const;
    std::size_t open_connections() const;

    // Sends a ping (opcode 3) on every open connection, as Discord does now and then.
    void ping_all();

    // From now on refuses every activity with a text that contains `text`, for a reason no
    // sender can foresee.
    void refuse_text(std::string text);

private:
    struct Client {
        std::uint64_t id = 0;
        std::string buffer;
        bool ready = false;
    };

    void run();
    bool handle_frame(int fd, Client& client, std::uint32_t opcode, const std::string& payload);
    void record(const Client& client, std::uint32_t opcode, const std::string& payload);
    std::vector<std::string> refused_texts() const;

    std::string socket_path_;
    std::string client_id_;
    std::string log_path_;
    bool quiet_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::FILE* log_ = nullptr;
    std::thread thread_;

    mutable std::mutex mutex_; // guards frames_, clients_ fds for ping_all, pings_wanted_,
                               // refused_texts_
    std::vector<Frame> frames_;
    std::vector<std::string> refused_texts_;
    std::map<int, Client> clients_;
    bool pings_wanted_ = false;
    std::uint64_t next_client_id_ = 1;
};

} // namespace standin
