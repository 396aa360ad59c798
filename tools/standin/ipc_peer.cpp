/*
 * Impersonates the local Discord client on a Unix socket for the program under test. start()
 * prepares the socket, a self-pipe and the optional log. run() then polls the pipe, the listening
 * socket and every client on its own thread, cuts each client's bytes into frames and passes them
 * to handle_frame, which records them and answers according to the opcode. Other threads reach the
 * peer only through mutex_-guarded state and single bytes on the pipe: 'p' asks run() to ping and
 * 'q' makes it return.
 */
#include "ipc_peer.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "activity_line.hpp"
#include "discord_activity_rules.hpp"
#include "discord_framing.hpp"
#include "standin.hpp"

namespace standin {

namespace {

namespace op = discord_framing::opcode;
// A frame that announces more than 8 MiB (8388608 bytes) of payload drops its connection instead
// of being buffered.
constexpr std::uint32_t max_payload = 8 * 1024 * 1024;

bool send_frame(int fd, std::uint32_t opcode, const nlohmann::json& document) {
    return discord_framing::send_frame(fd, opcode, document.dump());
}

// Local time as HH:MM:SS for the console lines; both GLib objects are released before returning.
std::string wall_clock() {
    GDateTime* now = g_date_time_new_now_local();
    char* text = g_date_time_format(now, "%H:%M:%S");
    std::string out = text;
    g_free(text);
    g_date_time_unref(now);
    return out;
}

nlohmann::json ready_document() {
    return {{"cmd", "DISPATCH"},
            {"evt", "READY"},
            {"nonce", nullptr},
            {"data",
             {{"v", 1},
              {"config",
               {{"cdn_host", "cdn.discordapp.com"},
                {"api_endpoint", "//discord.com/api"},
                {"environment", "production"}}},
              {"user",
               {{"id", "1029384756102938475"},
                {"username", "standin.listener"},
                {"discriminator", "0"},
                {"global_name", "Stand-in Listener"},
                {"avatar", nullptr},
                {"bot", false},
                {"flags", 0},
                {"premium_type", 0}}}}}};
}

} // namespace

IpcPeer::IpcPeer(std::string socket_path, std::string client_id, std::string log_path, bool quiet)
    : socket_path_(std::move(socket_path)), client_id_(std::move(client_id)),
      log_path_(std::move(log_path)), quiet_(quiet) {}

// The quit byte must reach run() and the join must finish before the descriptors that run() polls
// are closed below.
IpcPeer::~IpcPeer() {
    if (thread_.joinable()) {
        char byte = 'q';
        [[maybe_unused]] ssize_t n = ::write(wake_[1], &byte, 1);
        thread_.join();
    }
    for (auto& [fd, client] : clients_) {
        ::close(fd);
    }
    // The socket file is unlinked only when this object bound it, so a path refused because
    // something listens there is left alone.
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        ::unlink(socket_path_.c_str());
    }
    for (int fd : wake_) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    if (log_ != nullptr) {
        std::fclose(log_);
    }
}

std::expected<void, std::string> IpcPeer::start() {
    sockaddr_un address{};
    // sun_path must hold the path and its NUL, so a path exactly as long as sun_path is already
    // refused; the memcpy below copies that NUL.
    if (socket_path_.size() >= sizeof address.sun_path) {
        return std::unexpected("the Discord socket path is too long: " + socket_path_);
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_path_.c_str(), socket_path_.size() + 1);

    // A sandboxed Discord listens in a folder of its own under the runtime directory
    // (app/com.discordapp.Discord/, snap.discord/, ...); the stand-in makes it as the sandbox
    // would.
    const std::filesystem::path folder = std::filesystem::path(socket_path_).parent_path();
    if (std::error_code made; !folder.empty() && !std::filesystem::exists(folder, made)) {
        std::filesystem::create_directories(folder, made);
        if (made) {
            return std::unexpected("cannot make " + folder.string() + ": " + made.message());
        }
    }

    struct stat info {};
    // An existing socket file is probed with connect. A live listener is left alone and refused,
    // while a dead socket is removed so bind can reuse the path. Any other kind of file is refused
    // untouched.
    if (::lstat(socket_path_.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) {
            return std::unexpected(socket_path_ + " exists and is not a socket");
        }
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool live = probe >= 0 &&
                    ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (probe >= 0) {
            ::close(probe);
        }
        if (live) {
            return std::unexpected("something already listens on " + socket_path_);
        }
        ::unlink(socket_path_.c_str());
    }

    // Non-blocking so that accept4 in run() cannot stall the loop; up to 8 connections may wait to
    // be accepted.
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 8) != 0) {
        std::string why = std::strerror(errno);
        if (listen_fd_ >= 0) {
            ::close(listen_fd_);
            listen_fd_ = -1;
        }
        return std::unexpected("cannot listen on " + socket_path_ + ": " + why);
    }
    // Both ends are non-blocking, so ping_all() never blocks on a full pipe and run() never waits
    // when it reads up to 16 bytes.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        return std::unexpected(std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    if (!log_path_.empty()) {
        log_ = std::fopen(log_path_.c_str(), "we");
        if (log_ == nullptr) {
            return std::unexpected("cannot write " + log_path_ + ": " + std::strerror(errno));
        }
    }
    // Started last, so run() finds every descriptor it polls already open.
    thread_ = std::thread([this] { run(); });
    return {};
}

// Frames carry seq = index + 1 and are only appended, so frames_since(0) copies all of them and
// frames_since(n) copies those after the n-th.
std::vector<IpcPeer::Frame> IpcPeer::frames_since(std::uint64_t seq) const {
    std::lock_guard lock(mutex_);
    std::vector<Frame> out;
    for (const auto& frame : frames_) {
        if (frame.seq > seq) {
            out.push_back(frame);
        }
    }
    return out;
}

std::size_t IpcPeer::open_connections() const {
    std::lock_guard lock(mutex_);
    return clients_.size();
}

// Only sets a flag and writes a wake byte, so every socket write happens on run()'s thread.
// Several calls made before run() wakes produce one round of pings.
void IpcPeer::ping_all() {
    {
        std::lock_guard lock(mutex_);
        pings_wanted_ = true;
    }
    char byte = 'p';
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &byte, 1);
}

void IpcPeer::refuse_text(std::string text) {
    std::lock_guard lock(mutex_);
    refused_texts_.push_back(std::move(text));
}

std::vector<std::string> IpcPeer::refused_texts() const {
    std::lock_guard lock(mutex_);
    return refused_texts_;
}

void IpcPeer::record(const Client& client, std::uint32_t opcode, const std::string& payload) {
    // at_ms is wall-clock milliseconds from GLib's microsecond clock. seq is assigned under the
    // lock, so it always matches the frame's place in frames_.
    Frame frame{0, g_get_real_time() / 1000, client.id, opcode, payload};
    {
        std::lock_guard lock(mutex_);
        frame.seq = frames_.size() + 1;
        frames_.push_back(frame);
    }
    if (log_ != nullptr) {
        nlohmann::json line = {{"seq", frame.seq},
                               {"atMs", frame.at_ms},
                               {"connection", frame.connection},
                               {"opcode", frame.opcode},
                               {"payload", frame.payload}};
        // The replace handler writes invalid UTF-8 in a payload as U+FFFD instead of letting dump
        // throw. Each line is flushed at once, so a reader sees it while the peer still runs.
        std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        std::fprintf(log_, "%s\n", text.c_str());
        std::fflush(log_);
    }
}

bool IpcPeer::handle_frame(int fd, Client& client, std::uint32_t opcode,
                           const std::string& payload) {
    // Recorded before parsing, so frames that fail every check below are logged too. A false
    // return makes run() close the connection.
    record(client, opcode, payload);
    nlohmann::json document = nlohmann::json::parse(payload, nullptr, false);
    if (document.is_discarded()) {
        send_frame(fd, op::close, {{"code", 4000}, {"message", "Payload is not JSON"}});
        return false;
    }
    switch (opcode) {
    case op::handshake: {
        bool version_ok = document.is_object() && document.value("v", nlohmann::json()) == 1;
        bool client_ok =
            document.is_object() && document.value("client_id", nlohmann::json()) == client_id_;
        // When both fields are wrong, the message is Invalid Client ID, because the client is
        // tested first.
        if (!version_ok || !client_ok) {
            send_frame(
                fd, op::close,
                {{"code", 4000}, {"message", client_ok ? "Invalid version" : "Invalid Client ID"}});
            return false;
        }
        client.ready = true;
        return send_frame(fd, op::frame, ready_document());
    }
    case op::frame: {
        if (!client.ready || !document.is_object()) {
            send_frame(fd, op::close, {{"code", 4000}, {"message", "Handshake first"}});
            return false;
        }
        // An absent nonce stays null and is echoed as null. A cmd that is not a string counts as
        // empty and gets the Unknown command error.
        nlohmann::json nonce = document.value("nonce", nlohmann::json());
        std::string cmd = document.value("cmd", nlohmann::json()).is_string()
                              ? document["cmd"].get<std::string>()
                              : std::string();
        if (cmd != "SET_ACTIVITY") {
            return send_frame(fd, op::frame,
                              {{"cmd", cmd},
                               {"evt", "ERROR"},
                               {"nonce", nonce},
                               {"data", {{"code", 4000}, {"message", "Unknown command"}}}});
        }
        nlohmann::json args = document.value("args", nlohmann::json());
        nlohmann::json activity =
            args.is_object() ? args.value("activity", nlohmann::json()) : nlohmann::json();
        // Checked as Discord checks it: a refused activity leaves the card as it was.
        const auto refusal = discord_rules::activity_refusal(activity, refused_texts());
        if (refusal) {
            if (!quiet_) {
                print_line("[" + wall_clock() + "] discord: ✗ refused: " + *refusal);
            }
            return send_frame(fd, op::frame, discord_rules::error_event(nonce, *refusal));
        }
        if (!quiet_) {
            print_line("[" + wall_clock() + "] discord: ✓ accepted: " +
                       activity_line(activity, g_get_real_time() / 1'000'000));
        }
        return send_frame(
            fd, op::frame,
            {{"cmd", "SET_ACTIVITY"}, {"evt", nullptr}, {"nonce", nonce}, {"data", activity}});
    }
    // The pong carries the ping's payload exactly as it was received.
    case op::ping:
        return discord_framing::send_frame(fd, op::pong, payload);
    case op::close:
        return false;
    default:
        return true; // pongs and anything unknown are only logged
    }
}

void IpcPeer::run() {
    for (;;) {
        // Rebuilt on every pass: slot 0 is the wake pipe, slot 1 the listening socket and the rest
        // the clients. A client accepted during a pass is therefore polled from the next pass on.
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        {
            std::lock_guard lock(mutex_);
            for (auto& [fd, client] : clients_) {
                fds.push_back({fd, POLLIN, 0});
            }
        }
        // No timeout, so the loop sleeps until a wake byte, a connection or client data arrives.
        // EINTR retries, and any other poll error ends the thread.
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // Any 'q' among the bytes read wins over pings. Other bytes only release pending pings,
        // and only to clients that finished the handshake.
        if (fds[0].revents != 0) {
            char buffer[16];
            ssize_t n = ::read(wake_[0], buffer, sizeof buffer);
            bool quit = false;
            for (ssize_t i = 0; i < n; ++i) {
                quit = quit || buffer[i] == 'q';
            }
            if (quit) {
                return;
            }
            std::lock_guard lock(mutex_);
            if (pings_wanted_) {
                pings_wanted_ = false;
                for (auto& [fd, client] : clients_) {
                    if (client.ready) {
                        send_frame(fd, op::ping, {{"nonce", "standin-ping"}});
                    }
                }
            }
        }
        if (fds[1].revents & POLLIN) {
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                std::lock_guard lock(mutex_);
                // Ids count up from 1 and are never reused, so the log tells connections apart
                // even when the OS reuses an fd number.
                clients_[fd] = Client{next_client_id_++, {}, false};
            }
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            int fd = fds[i].fd;
            char buffer[65536];
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            // A spurious wake-up is skipped. End of file (n == 0) or any other error leaves keep
            // false, and the client is closed below.
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            }
            bool keep = n > 0;
            Client* client = nullptr;
            {
                std::lock_guard lock(mutex_);
                client = &clients_[fd];
            }
            if (keep) {
                client->buffer.append(buffer, static_cast<std::size_t>(n));
            }
            // One read may hold several frames or only part of one. For example, with a header
            // announcing 10 bytes and just 5 payload bytes buffered, the loop waits for the next
            // read. Once all 10 have arrived, the frame is cut off and handled, and the loop tries
            // the next one.
            while (keep && client->buffer.size() >= discord_framing::header_size) {
                const auto header = discord_framing::parse_header(client->buffer);
                if (header.length > max_payload) {
                    keep = false;
                    break;
                }
                const std::size_t whole = discord_framing::header_size + header.length;
                if (client->buffer.size() < whole) {
                    break;
                }
                std::string payload =
                    client->buffer.substr(discord_framing::header_size, header.length);
                client->buffer.erase(0, whole);
                keep = handle_frame(fd, *client, header.opcode, payload);
            }
            if (!keep) {
                std::lock_guard lock(mutex_);
                clients_.erase(fd);
                ::close(fd);
            }
        }
    }
}

} // namespace standin
