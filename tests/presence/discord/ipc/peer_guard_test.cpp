#include <gtest/gtest.h>

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "fake_discord.hpp"
#include "presence/discord/activity.hpp"
#include "presence/discord/ipc/discord_ipc.hpp"
#include "presence/worker.hpp"

// A socket in /tmp can be anybody's, and a peer can take as long as it likes to answer: the
// transport talks only to a Discord of its own user and gives each exchange a bounded time.

namespace presence::ipc {
namespace {

using namespace std::chrono_literals;
using testing::FakeDiscord;
using testing::ready_frame;
using testing::TempDir;

constexpr std::string_view peer_client_id = "1318274926140616754";

MonotonicClock steady() {
    return [] { return std::chrono::steady_clock::now(); };
}

sockaddr_un address_of(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// A listener that answers like Discord but runs as `nobody`, in a child process. Everything it
// receives is copied into a pipe the test reads at the end.
class ForeignListener {
public:
    explicit ForeignListener(const std::string& path) {
        const passwd* nobody = ::getpwnam("nobody");
        if (nobody == nullptr) {
            throw std::runtime_error("no user nobody");
        }
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = address_of(path);
        if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("bind failed");
        }
        int ready[2];
        int received[2];
        if (::pipe(ready) != 0 || ::pipe(received) != 0) {
            throw std::runtime_error("pipe failed");
        }
        const std::string ready_bytes = ready_frame();
        child_ = ::fork();
        if (child_ == 0) {
            // The kernel records the listener's credentials at listen(), so it listens as nobody.
            if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0 ||
                ::listen(listener, 8) != 0) {
                ::_exit(1);
            }
            (void)::write(ready[1], "r", 1);
            for (;;) {
                const int peer = ::accept(listener, nullptr, nullptr);
                if (peer < 0) {
                    ::_exit(0);
                }
                (void)::send(peer, ready_bytes.data(), ready_bytes.size(), MSG_NOSIGNAL);
                char buffer[4096];
                ssize_t got = 0;
                while ((got = ::recv(peer, buffer, sizeof buffer, 0)) > 0) {
                    (void)::write(received[1], buffer, static_cast<std::size_t>(got));
                }
                ::close(peer);
            }
        }
        ::close(listener);
        ::close(ready[1]);
        ::close(received[1]);
        received_ = received[0];
        char byte = 0;
        const bool listening = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        if (!listening) {
            stop();
            throw std::runtime_error("the foreign listener did not start");
        }
    }
    ~ForeignListener() { stop(); }

    // Everything the listener received, once it is stopped.
    std::string received() {
        stop();
        std::string bytes;
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::read(received_, buffer, sizeof buffer)) > 0) {
            bytes.append(buffer, static_cast<std::size_t>(got));
        }
        return bytes;
    }

private:
    void stop() {
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
            child_ = -1;
        }
    }

    pid_t child_ = -1;
    int received_ = -1;
};

TEST(PeerGuard, ASocketOfAnotherUserIsPassedOverAndTheActivityReachesOnlyOurDiscord) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to listen as another user";
    }
    TempDir dir;
    const std::string foreign_path = dir.file("discord-ipc-0");
    const std::string own_path = dir.file("discord-ipc-1");
    ForeignListener foreign(foreign_path);
    FakeDiscord own(own_path);

    auto ipc = DiscordIpc::connect_first_of(
        peer_client_id, {{foreign_path, {}}, {own_path, "Discord (Flatpak)"}}, 2s, steady());
    ASSERT_TRUE(ipc.has_value()) << ipc.error().message;
    EXPECT_EQ(ipc->client_label(), "Discord (Flatpak)");
    NowPlayingTrack track;
    track.title = "Night Drive";
    track.author = "Example Band";
    track.playback_state = "playing";
    ASSERT_TRUE(
        ipc->set_activity("9-1", build_activity_json(track, 1'000'000, "https://svc.test")));
    ASSERT_EQ(own.commands().size(), 1u);
    EXPECT_EQ(own.connections(), 1);
    EXPECT_EQ(foreign.received(), "");
}

TEST(PeerGuard, OnlyAForeignSocketAsksTheUserToOpenTheirOwnDiscord) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to listen as another user";
    }
    TempDir dir;
    const std::string foreign_path = dir.file("discord-ipc-0");
    ForeignListener foreign(foreign_path);

    auto ipc = DiscordIpc::connect(peer_client_id, {dir.file("discord-ipc-9"), foreign_path}, 2s);
    ASSERT_FALSE(ipc.has_value());
    EXPECT_EQ(kind_name(ipc.error().kind), "ConnectionRefused");
    EXPECT_EQ(ipc.error().message, "the Discord socket belongs to another user");
    EXPECT_EQ(discord_failure_message(ipc.error().kind),
              "Open the Discord desktop app. Orvalo will connect automatically.");
    EXPECT_EQ(foreign.received(), "");
}

// A socket file at a path, listened on in this process but never accepted from. With `fill`, one
// connection waits in its queue of one, so every further connect would block.
class IdleListener {
public:
    IdleListener(const std::string& path, bool fill)
        : listener_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const sockaddr_un address = address_of(path);
        if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 0) != 0) {
            throw std::runtime_error("listen failed");
        }
        if (fill) {
            queued_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(queued_, reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
                0) {
                throw std::runtime_error("the queue could not be filled");
            }
        }
    }
    ~IdleListener() {
        if (queued_ >= 0) {
            ::close(queued_);
        }
        ::close(listener_);
    }
    IdleListener(const IdleListener&) = delete;
    IdleListener& operator=(const IdleListener&) = delete;

    // Connections waiting to be accepted, besides the one that fills the queue.
    bool reached() const {
        pollfd watched{.fd = listener_, .events = POLLIN, .revents = 0};
        return queued_ < 0 && ::poll(&watched, 1, 0) == 1;
    }

private:
    int listener_;
    int queued_ = -1;
};

// Only a socket file of this user is worth a connection; everything else in the first place is
// passed over at once, and a socket of ours that never accepts costs a moment only.
TEST(PeerGuard, CandidatesThatAreNotOurSocketsAreSkippedBeforeConnecting) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a socket file to another user";
    }
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    enum class First {
        ForeignFullQueue,
        ForeignListening,
        LinkToOurSocket,
        PlainFile,
        OursFullQueue
    };
    const struct {
        const char* name;
        First first;
    } cases[] = {
        {"another user's socket whose queue is full", First::ForeignFullQueue},
        {"another user's socket that would take the connection", First::ForeignListening},
        {"a link to a socket of ours", First::LinkToOurSocket},
        {"a plain file", First::PlainFile},
        {"a socket of ours whose queue is full", First::OursFullQueue},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string first = dir.file("discord-ipc-0");
        const std::string own_path = dir.file("discord-ipc-1");
        std::optional<IdleListener> listener;
        switch (c.first) {
        case First::ForeignFullQueue:
        case First::ForeignListening:
            listener.emplace(first, c.first == First::ForeignFullQueue);
            ASSERT_EQ(::chown(first.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
            break;
        case First::LinkToOurSocket:
            listener.emplace(dir.file("decoy"), false);
            ASSERT_EQ(::symlink(dir.file("decoy").c_str(), first.c_str()), 0);
            break;
        case First::PlainFile:
            ASSERT_TRUE(std::ofstream(first) << "discord");
            break;
        case First::OursFullQueue:
            listener.emplace(first, true);
            break;
        }
        FakeDiscord own(own_path);

        const auto started = std::chrono::steady_clock::now();
        auto ipc = DiscordIpc::connect_first_of(peer_client_id, {{first, {}}, {own_path, {}}},
                                                discord_io_limit, steady());
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(ipc.has_value()) << ipc.error().message;
        EXPECT_EQ(own.connections(), 1);
        if (listener) {
            EXPECT_FALSE(listener->reached());
        }
        // Generous: a blocked connect would have waited the whole 4-second limit.
        EXPECT_LT(took, 2s) << "held at the first candidate";
    }
}

// Answers the handshake at once, then sends `drip` one byte at a time after frame number
// `drip_after` (0: the handshake, 1: the first command), `gap` apart, until the client hangs up.
class DrippingPeer {
public:
    DrippingPeer(const std::string& path, int drip_after, std::string drip,
                 std::chrono::milliseconds gap)
        : listener_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const sockaddr_un address = address_of(path);
        if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 1) != 0) {
            throw std::runtime_error("listen failed");
        }
        thread_ = std::thread([this, drip_after, drip = std::move(drip), gap] {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) {
                return;
            }
            for (int frame = 0;; ++frame) {
                const auto header = discord_framing::receive_header(fd);
                std::string payload(header ? header->length : 0, '\0');
                if (!header ||
                    !discord_framing::receive_exact(fd, payload.data(), payload.size())) {
                    break;
                }
                if (frame < drip_after) {
                    discord_framing::send_all(fd, ready_frame());
                    continue;
                }
                for (const char byte : drip) {
                    // Counted before it is sent, so a clock built on the count never lags the
                    // bytes the client has seen.
                    dripped_ += 1;
                    if (stopping_ || !discord_framing::send_all(fd, std::string_view(&byte, 1))) {
                        break;
                    }
                    std::this_thread::sleep_for(gap);
                }
                break;
            }
            ::close(fd);
        });
    }
    ~DrippingPeer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    int dripped() const { return dripped_; }

private:
    int listener_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> dripped_{0};
    std::thread thread_;
};

std::expected<void, IpcError> exchange(int drip_after, const std::string& path,
                                       std::chrono::milliseconds limit, MonotonicClock clock) {
    auto ipc = DiscordIpc::connect_first_of(peer_client_id, {{path, {}}}, limit, std::move(clock));
    if (!ipc) {
        return std::unexpected(ipc.error());
    }
    EXPECT_EQ(drip_after, 1) << "the handshake should have failed";
    return ipc->clear_activity("9-1");
}

// Each byte comes well within the per-read limit, but the exchange as a whole has the limit: on a
// clock where each byte of the peer costs 60 ms, a 250 ms exchange ends a few bytes in (an
// exchange that reset its limit per read would take the whole answer and succeed).
TEST(PeerGuard, ADrippingPeerFailsTheExchangeOnceItsWholeTimeIsUp) {
    for (const int drip_after : {0, 1}) {
        TempDir dir;
        const std::string path = dir.file("discord-ipc-0");
        const std::string answer = drip_after == 0 ? ready_frame() : testing::ack_frame("9-1");
        // The real gap only keeps the peer from racing through the answer before the client
        // hangs up; the time the exchange sees is the clock's.
        DrippingPeer peer(path, drip_after, answer, 60ms);
        auto clock = [&peer] {
            return std::chrono::steady_clock::time_point{} + peer.dripped() * 60ms;
        };
        auto result = exchange(drip_after, path, 250ms, clock);
        ASSERT_FALSE(result.has_value()) << drip_after;
        EXPECT_EQ(kind_name(result.error().kind), "WouldBlock") << result.error().message;
        EXPECT_LT(peer.dripped(), static_cast<int>(answer.size()))
            << "held past the exchange limit";
    }
}

// The 4-second limit itself, on a clock where each byte of the peer costs 3.9 seconds.
TEST(PeerGuard, FourSecondsInAllAgainstAByteEveryThreePointNineSeconds) {
    for (const int drip_after : {0, 1}) {
        TempDir dir;
        const std::string path = dir.file("discord-ipc-0");
        const std::string answer = drip_after == 0 ? ready_frame() : testing::ack_frame("9-1");
        DrippingPeer peer(path, drip_after, answer, 1ms);
        // The handshake's READY of the command case is sent whole, so the clock stands still
        // until the dripping begins.
        auto clock = [&peer] {
            return std::chrono::steady_clock::time_point{} + peer.dripped() * 3900ms;
        };
        auto result = exchange(drip_after, path, discord_io_limit, clock);
        ASSERT_FALSE(result.has_value()) << drip_after;
        EXPECT_EQ(kind_name(result.error().kind), "WouldBlock") << result.error().message;
        // The second byte comes at 7.8 s, past the limit: the exchange stops there, long before
        // the answer is complete (the peer notices the hang-up a byte or two later).
        EXPECT_LT(peer.dripped(), static_cast<int>(answer.size()));
    }
}

} // namespace
} // namespace presence::ipc
