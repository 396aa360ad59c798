/*
 * Runs a Discord IPC peer on a Unix socket for tests. A background thread accepts one connection
 * at a time, reads framed messages, records each one and answers with whatever the current
 * PeerScript returns. discord_like gives the usual script: READY for a handshake, and an
 * acknowledgement or an error event for each command, judged by discord_rules. Tests read the
 * recorded frames, wait for them and count connections through methods that share the serving
 * thread's mutex. The destructor shuts the sockets down to stop the thread.
 */
#include "fake_discord.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "discord_activity_rules.hpp"

namespace presence::testing {

namespace {

// Throws when the path with its terminating NUL does not fit in sun_path; the memcpy copies that
// NUL too.
sockaddr_un address_of(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        throw std::runtime_error("socket path too long for a test socket");
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// A failure in socket, bind or listen throws with the errno text. Up to 8 connections may wait to
// be accepted.
int listen_on(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = address_of(path);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 8) != 0) {
        throw std::runtime_error("test socket could not listen: " +
                                 std::string(std::strerror(errno)));
    }
    return fd;
}

} // namespace

std::string ready_frame() {
    return frame_bytes(1, R"({"cmd":"DISPATCH","data":{"v":1,"user":{"id":"1"}},"evt":"READY"})");
}

// Echoes the command's nonce so the client can match the reply to it; data and evt are null.
std::string ack_frame(std::string_view nonce) {
    const nlohmann::json reply = {{"cmd", "SET_ACTIVITY"},
                                  {"data", nullptr},
                                  {"evt", nullptr},
                                  {"nonce", std::string(nonce)}};
    return frame_bytes(1, reply.dump());
}

// data_json is spliced in as raw text, so it must itself be valid JSON. The nonce is null.
std::string error_frame(std::string_view data_json) {
    return frame_bytes(1, R"({"cmd":"SET_ACTIVITY","data":)" + std::string(data_json) +
                              R"(,"evt":"ERROR","nonce":null})");
}

PeerScript discord_like(std::vector<std::string> refused_texts) {
    // The refused list is moved into the lambda and lives as long as the script does.
    return [refused = std::move(refused_texts)](const ReceivedFrame& frame) -> PeerReply {
        // Opcode 0 is the handshake, answered with READY.
        if (frame.opcode == 0) {
            return {ready_frame()};
        }
        if (frame.opcode == 1) {
            // Parsing without exceptions: a malformed payload gives a discarded value, which is
            // not an object and gets no reply.
            const auto document = nlohmann::json::parse(frame.payload, nullptr, false);
            if (document.is_object() && document.contains("nonce") &&
                document["nonce"].is_string()) {
                const auto args = document.find("args");
                // A command without an args object or an activity is checked as null, left to
                // activity_refusal to judge.
                const nlohmann::json activity = args != document.end() && args->is_object()
                                                    ? args->value("activity", nlohmann::json())
                                                    : nlohmann::json();
                if (const auto refusal = discord_rules::activity_refusal(activity, refused)) {
                    return {frame_bytes(
                        1, discord_rules::error_event(document["nonce"], *refusal).dump())};
                }
                return {ack_frame(document["nonce"].get<std::string>())};
            }
        }
        // Any other frame gets an empty reply.
        return {};
    };
}

// listen_on(path_) relies on path_ being declared ahead of listen_fd_, since members start in
// declaration order. The thread starts last, once every member is set.
FakeDiscord::FakeDiscord(std::string socket_path, PeerScript script)
    : path_(std::move(socket_path)), listen_fd_(listen_on(path_)), script_(std::move(script)) {
    thread_ = std::thread([this] { serve(); });
}

FakeDiscord::~FakeDiscord() {
    {
        std::lock_guard lock(mutex_);
        // stopping_ and the shutdown of the live connection happen under one lock, so serve cannot
        // publish a new connection in between, and a blocked read in serve_connection returns.
        stopping_ = true;
        if (active_fd_ >= 0) {
            ::shutdown(active_fd_, SHUT_RDWR);
        }
    }
    ::shutdown(listen_fd_, SHUT_RDWR);
    // The shutdown of the listening socket above makes a blocked accept4 fail, so serve returns
    // and the join ends. Closing only after the join keeps the thread from using a closed
    // descriptor.
    thread_.join();
    ::close(listen_fd_);
    ::unlink(path_.c_str());
}

void FakeDiscord::set_script(PeerScript script) {
    std::lock_guard lock(mutex_);
    // The new script applies from the next frame, since serve_connection copies it once per frame.
    script_ = std::move(script);
}

std::vector<ReceivedFrame> FakeDiscord::frames() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller can read it while the thread keeps adding frames.
    return frames_;
}

std::vector<ReceivedFrame> FakeDiscord::commands() const {
    std::vector<ReceivedFrame> result;
    // Keeps only opcode 1 frames, the commands, from the snapshot that frames() returns.
    for (auto& frame : frames()) {
        if (frame.opcode == 1) {
            result.push_back(frame);
        }
    }
    return result;
}

int FakeDiscord::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

bool FakeDiscord::wait_for_frames(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // The predicate is checked under the lock before waiting, so frames that came earlier count.
    // False means the limit passed with fewer than count frames.
    return arrived_.wait_for(lock, limit, [&] { return frames_.size() >= count; });
}

void FakeDiscord::serve() {
    for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // An interrupted accept is retried; any other error, such as the one after the
            // destructor's shutdown, ends the thread.
            if (errno == EINTR) {
                continue;
            }
            return; // shut down
        }
        int number = 0;
        {
            std::lock_guard lock(mutex_);
            // A connection accepted while the destructor runs is closed at once.
            if (stopping_) {
                ::close(fd);
                return;
            }
            // Published so the destructor can shut it down. Connection numbers start at 1 and
            // count every accepted connection.
            active_fd_ = fd;
            number = ++connections_;
        }
        // Only one connection is served at a time; the next accept waits until this one ends.
        serve_connection(fd, number);
        {
            std::lock_guard lock(mutex_);
            active_fd_ = -1;
        }
        ::close(fd);
    }
}

void FakeDiscord::serve_connection(int fd, int number) {
    for (;;) {
        const auto header = discord_framing::receive_header(fd);
        // A failed header read, such as after the peer closes, ends the connection.
        if (!header) {
            return;
        }
        ReceivedFrame frame;
        frame.opcode = header->opcode;
        frame.payload.resize(header->length);
        if (!discord_framing::receive_exact(fd, frame.payload.data(), frame.payload.size())) {
            return;
        }
        // raw is rebuilt from the opcode and payload rather than kept from the bytes received.
        frame.raw = frame_bytes(frame.opcode, frame.payload);
        frame.connection = number;

        PeerScript script;
        {
            std::lock_guard lock(mutex_);
            frames_.push_back(frame);
            // The script is copied under the lock so set_script can swap it while this call runs.
            script = script_;
        }
        // Notified after the lock is released, waking wait_for_frames.
        arrived_.notify_all();
        // With no script set, frames are only recorded.
        const PeerReply reply = script ? script(frame) : PeerReply{};
        // Sent without the lock, so a destructor can shut a blocked send down.
        if (!reply.bytes.empty() && !discord_framing::send_all(fd, reply.bytes)) {
            return;
        }
        // A reply may ask to close, which ends this connection and lets serve accept the next.
        if (reply.close) {
            return;
        }
    }
}

void make_stale_socket(const std::string& path) {
    // Binding creates the file; closing without unlinking leaves it with nobody listening.
    const int fd = listen_on(path);
    ::close(fd);
}

TempDir::TempDir() {
    // mkdtemp replaces the XXXXXX in place with a unique name and creates the directory.
    char pattern[] = "/tmp/orvalo-ipc-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload reports failure instead of throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

} // namespace presence::testing
