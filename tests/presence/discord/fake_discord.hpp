#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "discord_framing.hpp"

namespace presence::testing {

// One frame the stand-in received: the opcode, the payload text and the exact bytes on the wire.
struct ReceivedFrame {
    std::uint32_t opcode = 0;
    std::string payload;
    std::string raw;
    int connection = 0; // 1 for the first connection accepted, 2 for the next, ...
};

// What the stand-in does after a frame: send these bytes (zero or more whole or broken frames),
// then optionally hang up.
struct PeerReply {
    std::string bytes;
    bool close = false;
};

using PeerScript = std::function<PeerReply(const ReceivedFrame&)>;

// Frame bytes, and a lone header announcing payload bytes that may never come.
using discord_framing::frame_bytes;
using discord_framing::header_bytes;

// Replies the way the Discord client does.
std::string ready_frame();
std::string ack_frame(std::string_view nonce);
std::string error_frame(std::string_view data_json); // {"cmd":..,"data":<data_json>,"evt":"ERROR"}

// Answers the handshake with READY and every command as Discord does: an acknowledgement of its
// nonce, or, for an activity Discord would refuse, Discord's ERROR event with that nonce. An
// activity with a text that contains one of `refused_texts` is refused as well.
PeerScript discord_like(std::vector<std::string> refused_texts = {});

// A stand-in for the Discord desktop client listening on a Unix socket. It serves one connection
// at a time on its own thread, answers each received frame through the script and records every
// frame it receives.
class FakeDiscord {
public:
    explicit FakeDiscord(std::string socket_path, PeerScript script = discord_like());
    FakeDiscord(const FakeDiscord&) = delete;
    FakeDiscord& operator=(const FakeDiscord&) = delete;
    // Hangs up, stops listening and removes the socket file, as a quitting client does.
    ~FakeDiscord();

    void set_script(PeerScript script);

    std::vector<ReceivedFrame> frames() const;
    std::vector<ReceivedFrame> commands() const; // opcode 1 frames only
    int connections() const;
    // Waits until at least `count` frames arrived; false after `limit`.
    bool wait_for_frames(std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

    const std::string& path() const { return path_; }

private:
    void serve();
    void serve_connection(int fd, int number);

    std::string path_;
    int listen_fd_ = -1;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    PeerScript script_;
    std::vector<ReceivedFrame> frames_;
    int connections_ = 0;
    int active_fd_ = -1;
    bool stopping_ = false;
    std::thread thread_;
};

// A socket file with nothing accepting on it: connecting fails with ECONNREFUSED.
void make_stale_socket(const std::string& path);

// A fresh directory under /tmp (short enough for socket paths), removed with its files.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

} // namespace presence::testing
