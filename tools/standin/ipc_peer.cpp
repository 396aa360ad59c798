#include "ipc_peer.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "activity_line.hpp"
#include "standin.hpp"

namespace standin {

namespace {

constexpr std::uint32_t op_handshake = 0;
constexpr std::uint32_t op_frame = 1;
constexpr std::uint32_t op_close = 2;
constexpr std::uint32_t op_ping = 3;
constexpr std::uint32_t op_pong = 4;
constexpr std::uint32_t max_payload = 8 * 1024 * 1024;

std::string frame_bytes(std::uint32_t opcode, const std::string& payload) {
    std::string out(8, '\0');
    auto length = static_cast<std::uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<char>((opcode >> (8 * i)) & 0xff);
        out[4 + i] = static_cast<char>((length >> (8 * i)) & 0xff);
    }
    return out + payload;
}

bool send_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 2000) <= 0) {
                return false;
            }
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool send_frame(int fd, std::uint32_t opcode, const nlohmann::json& document) {
    return send_all(fd, frame_bytes(opcode, document.dump()));
}

std::uint32_t read_u32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return v;
}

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

IpcPeer::~IpcPeer() {
    if (thread_.joinable()) {
        char byte = 'q';
        [[maybe_unused]] ssize_t n = ::write(wake_[1], &byte, 1);
        thread_.join();
    }
    for (auto& [fd, client] : clients_) {
        ::close(fd);
    }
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
    if (socket_path_.size() >= sizeof address.sun_path) {
        return std::unexpected("the Discord socket path is too long: " + socket_path_);
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_path_.c_str(), socket_path_.size() + 1);

    struct stat info {};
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
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        return std::unexpected(std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    if (!log_path_.empty()) {
        log_ = std::fopen(log_path_.c_str(), "we");
        if (log_ == nullptr) {
            return std::unexpected("cannot write " + log_path_ + ": " + std::strerror(errno));
        }
    }
    thread_ = std::thread([this] { run(); });
    return {};
}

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

void IpcPeer::ping_all() {
    {
        std::lock_guard lock(mutex_);
        pings_wanted_ = true;
    }
    char byte = 'p';
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &byte, 1);
}

void IpcPeer::record(const Client& client, std::uint32_t opcode, const std::string& payload) {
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
        std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        std::fprintf(log_, "%s\n", text.c_str());
        std::fflush(log_);
    }
}

bool IpcPeer::handle_frame(int fd, Client& client, std::uint32_t opcode,
                           const std::string& payload) {
    record(client, opcode, payload);
    nlohmann::json document = nlohmann::json::parse(payload, nullptr, false);
    if (document.is_discarded()) {
        send_frame(fd, op_close, {{"code", 4000}, {"message", "Payload is not JSON"}});
        return false;
    }
    switch (opcode) {
    case op_handshake: {
        bool version_ok = document.is_object() && document.value("v", nlohmann::json()) == 1;
        bool client_ok =
            document.is_object() && document.value("client_id", nlohmann::json()) == client_id_;
        if (!version_ok || !client_ok) {
            send_frame(
                fd, op_close,
                {{"code", 4000}, {"message", client_ok ? "Invalid version" : "Invalid Client ID"}});
            return false;
        }
        client.ready = true;
        return send_frame(fd, op_frame, ready_document());
    }
    case op_frame: {
        if (!client.ready || !document.is_object()) {
            send_frame(fd, op_close, {{"code", 4000}, {"message", "Handshake first"}});
            return false;
        }
        nlohmann::json nonce = document.value("nonce", nlohmann::json());
        std::string cmd = document.value("cmd", nlohmann::json()).is_string()
                              ? document["cmd"].get<std::string>()
                              : std::string();
        if (cmd != "SET_ACTIVITY") {
            return send_frame(fd, op_frame,
                              {{"cmd", cmd},
                               {"evt", "ERROR"},
                               {"nonce", nonce},
                               {"data", {{"code", 4000}, {"message", "Unknown command"}}}});
        }
        nlohmann::json args = document.value("args", nlohmann::json());
        nlohmann::json activity =
            args.is_object() ? args.value("activity", nlohmann::json()) : nlohmann::json();
        if (!quiet_) {
            print_line("[" + wall_clock() +
                       "] discord: " + activity_line(activity, g_get_real_time() / 1'000'000));
        }
        return send_frame(
            fd, op_frame,
            {{"cmd", "SET_ACTIVITY"}, {"evt", nullptr}, {"nonce", nonce}, {"data", activity}});
    }
    case op_ping:
        return send_all(fd, frame_bytes(op_pong, payload));
    case op_close:
        return false;
    default:
        return true; // pongs and anything unknown are only logged
    }
}

void IpcPeer::run() {
    for (;;) {
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        {
            std::lock_guard lock(mutex_);
            for (auto& [fd, client] : clients_) {
                fds.push_back({fd, POLLIN, 0});
            }
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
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
                        send_frame(fd, op_ping, {{"nonce", "standin-ping"}});
                    }
                }
            }
        }
        if (fds[1].revents & POLLIN) {
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                std::lock_guard lock(mutex_);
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
            while (keep && client->buffer.size() >= 8) {
                std::uint32_t opcode = read_u32(client->buffer, 0);
                std::uint32_t length = read_u32(client->buffer, 4);
                if (length > max_payload) {
                    keep = false;
                    break;
                }
                if (client->buffer.size() < 8 + static_cast<std::size_t>(length)) {
                    break;
                }
                std::string payload = client->buffer.substr(8, length);
                client->buffer.erase(0, 8 + static_cast<std::size_t>(length));
                keep = handle_frame(fd, *client, opcode, payload);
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
