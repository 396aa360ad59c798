// A lean stand-in for the local Discord client, for the SET_ACTIVITY round-trip benchmark: both
// clients measured there pay the peer's time on every round trip, so the less it spends the more
// the figures tell the clients apart. It speaks Discord's IPC framing on a Unix socket (8-byte
// header of little-endian opcode and length, then a JSON payload), checks the handshake (version
// 1 and the client id) and answers it with the READY dispatch the stand-in sends, answers pings
// with pongs, and answers SET_ACTIVITY as Discord does,
//   {"cmd":"SET_ACTIVITY","data":<the activity as sent>,"evt":null,"nonce":<the nonce as sent>},
// with the activity's members in the order they came. Any other command gets Discord's ERROR
// event. One blocking thread serves each connection. Runs until SIGINT or SIGTERM, then removes
// its socket.
//
//   orvalo-bench-ipc-peer --client-id ID [--ready-file FILE] SOCKET_PATH

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "discord_framing.hpp"

namespace {

namespace op = discord_framing::opcode;
constexpr std::uint32_t max_payload = 8 * 1024 * 1024;

// What the stand-in peer answers a good handshake with (its document, dumped).
constexpr std::string_view ready_payload =
    R"({"cmd":"DISPATCH","data":{"config":{"api_endpoint":"//discord.com/api",)"
    R"("cdn_host":"cdn.discordapp.com","environment":"production"},"user":{"avatar":null,)"
    R"("bot":false,"discriminator":"0","flags":0,"global_name":"Stand-in Listener",)"
    R"("id":"1029384756102938475","premium_type":0,"username":"standin.listener"},"v":1},)"
    R"("evt":"READY","nonce":null})";

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

private:
    int fd_;
};

using discord_framing::send_frame;

void send_close(int fd, std::string_view message) {
    const nlohmann::json close = {{"code", 4000}, {"message", message}};
    send_frame(fd, op::close, close.dump());
}

bool handshake_ok(std::string_view payload, const std::string& client_id, int fd) {
    const auto hello = nlohmann::json::parse(payload, nullptr, false);
    if (hello.is_discarded() || !hello.is_object()) {
        send_close(fd, "Payload is not JSON");
        return false;
    }
    const bool client_ok = hello.value("client_id", nlohmann::json()) == client_id;
    const bool version_ok = hello.value("v", nlohmann::json()) == 1;
    if (!client_ok || !version_ok) {
        send_close(fd, client_ok ? "Invalid version" : "Invalid Client ID");
        return false;
    }
    return send_frame(fd, op::frame, ready_payload);
}

// Answers one command frame; false when the connection should end.
bool answer_command(int fd, std::string_view payload) {
    // Kept in the order it came, so the activity goes back as it was sent.
    using ordered = nlohmann::ordered_json;
    const auto command = ordered::parse(payload, nullptr, false);
    if (command.is_discarded() || !command.is_object()) {
        send_close(fd, "Payload is not JSON");
        return false;
    }
    const ordered cmd = command.value("cmd", ordered());
    const ordered nonce = command.value("nonce", ordered());
    ordered answer;
    if (cmd != "SET_ACTIVITY") {
        answer = {{"cmd", cmd},
                  {"data", {{"code", 4000}, {"message", "Unknown command"}}},
                  {"evt", "ERROR"},
                  {"nonce", nonce}};
    } else {
        const ordered args = command.value("args", ordered());
        answer = {{"cmd", "SET_ACTIVITY"},
                  {"data", args.is_object() ? args.value("activity", ordered()) : ordered()},
                  {"evt", nullptr},
                  {"nonce", nonce}};
    }
    return send_frame(fd, op::frame,
                      answer.dump(-1, ' ', false, ordered::error_handler_t::replace));
}

void serve(Fd connection, const std::string& client_id) {
    const int fd = connection.get();
    bool ready = false;
    std::string payload;
    for (;;) {
        const auto header = discord_framing::receive_header(fd);
        if (!header) {
            return;
        }
        const std::uint32_t opcode = header->opcode;
        if (header->length > max_payload) {
            send_close(fd, "Frame too large");
            return;
        }
        payload.resize(header->length);
        if (!discord_framing::receive_exact(fd, payload.data(), payload.size())) {
            return;
        }
        if (!ready) {
            if (opcode != op::handshake) {
                send_close(fd, "Handshake first");
                return;
            }
            if (!handshake_ok(payload, client_id, fd)) {
                return;
            }
            ready = true;
            continue;
        }
        switch (opcode) {
        case op::frame:
            if (!answer_command(fd, payload)) {
                return;
            }
            break;
        case op::ping:
            if (!send_frame(fd, op::pong, payload)) {
                return;
            }
            break;
        case op::close:
            return;
        default:
            break; // pongs and anything unknown
        }
    }
}

int usage() {
    std::fprintf(stderr,
                 "usage: orvalo-bench-ipc-peer --client-id ID [--ready-file FILE] SOCKET_PATH\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string client_id;
    std::string ready_file;
    std::string socket_path;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if ((arg == "--client-id" || arg == "--ready-file") && i + 1 < argc) {
            (arg == "--client-id" ? client_id : ready_file) = argv[++i];
        } else if (!arg.starts_with("--") && socket_path.empty()) {
            socket_path = arg;
        } else {
            return usage();
        }
    }
    if (client_id.empty() || socket_path.empty()) {
        return usage();
    }

    sockaddr_un address{};
    if (socket_path.size() >= sizeof address.sun_path) {
        std::fprintf(stderr, "the socket path is too long: %s\n", socket_path.c_str());
        return 1;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    struct stat info {};
    if (::lstat(socket_path.c_str(), &info) == 0) {
        // A socket left by a peer that was killed is replaced; a live one or another file is not.
        const Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!S_ISSOCK(info.st_mode) ||
            ::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            std::fprintf(stderr, "%s is in use\n", socket_path.c_str());
            return 1;
        }
        ::unlink(socket_path.c_str());
    }

    // The signals wait for the thread below; every thread started later inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    const Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0 ||
        ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 16) != 0) {
        std::fprintf(stderr, "cannot listen on %s: %s\n", socket_path.c_str(),
                     std::strerror(errno));
        return 1;
    }
    std::thread([&stop_signals, socket_path] {
        int signal = 0;
        sigwait(&stop_signals, &signal);
        ::unlink(socket_path.c_str());
        std::_Exit(0);
    }).detach();

    if (!ready_file.empty()) {
        const std::string partial = ready_file + ".partial";
        std::ofstream(partial) << "listening on " << socket_path << "\n";
        std::rename(partial.c_str(), ready_file.c_str());
    }
    for (;;) {
        const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            std::fprintf(stderr, "accept failed: %s\n", std::strerror(errno));
            ::unlink(socket_path.c_str());
            return 1;
        }
        std::thread(serve, Fd(fd), std::cref(client_id)).detach();
    }
}
