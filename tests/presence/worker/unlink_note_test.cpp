/*
 * Checks that the sentence saying the service could not be told of an unlink outlives the worker's
 * no-link cycles and a switch off and on. It must give way to connect_discord once a sign-in
 * starts, a pairing is tried, or a new link is installed and cleared again. Each case builds its
 * own controller and worker on simulated clocks. Each points the base URL at a port that refuses
 * connections, so the unlink's request fails, and connects to no Discord.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "presence/messages.hpp"
#include "presence/worker.hpp"
#include "support/test_service.hpp"

// The sentence that says the service could not be told of an unlink outlives the worker's next
// no-link statuses, in simulated time, until the user begins a new link.

namespace presence {
namespace {

// A loopback port that is bound but never listens: a connection to it is refused at once, so
// the unlink's DELETE gets no answer without waiting for any time limit.
class RefusingPort {
public:
    RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        // The address is zeroed, so port 0 lets the kernel pick a free loopback port, which
        // getsockname reads back. A failure of socket, bind or getsockname throws.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("no loopback port");
        }
        // Keeping fd_ bound until destruction holds the port, so no other socket can start
        // listening on it during the test.
        port_ = ntohs(address.sin_port);
    }
    ~RefusingPort() { ::close(fd_); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    // The connection is refused at the TCP level, before any TLS exchange could begin.
    std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

TEST(UnlinkNote, TheCouldNotBeToldSentenceStaysOnTheLinkScreenUntilANewLinkBegins) {
    struct Case {
        const char* name;
        std::function<void(PresenceController&)> then;
        std::string_view shown_after;
    };
    // Two distinct 48-character tokens: the old one is restored and unlinked in every case, and
    // the new one is installed and cleared in the last case.
    const std::string old_token(48, 'o');
    const std::string new_token(48, 'n');
    const Case cases[] = {
        {"switched off and on: kept",
         [](PresenceController& c) {
             c.set_enabled(false);
             c.set_enabled(true);
         },
         messages::unlinked_here_only},
        {"a sign-in started: ended", [](PresenceController& c) { c.start_discord_oauth(); },
         messages::connect_discord},
        {"a pairing tried: ended", [](PresenceController& c) { (void)c.pair("ABCDEF-123456"); },
         messages::connect_discord},
        {"a new link, lost again: ended",
         [&](PresenceController& c) {
             ASSERT_TRUE(c.restore_device_token(new_token).has_value());
             c.clear_device_token();
         },
         messages::connect_discord},
    };
    testing::TestService service;
    RefusingPort refusing;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerConfig config = testing::test_config(service);
        config.base_url = refusing.base_url();
        auto controller = PresenceController::create(std::move(config));
        // The monotonic clock starts at 1,000,000 ms and the wall clock is that plus
        // 1,700,000,000,000. The wait hook only adds seconds × 1000, so a step's sleep costs no
        // real time.
        std::atomic<std::int64_t> monotonic_ms{1'000'000};
        PresenceWorker worker(
            controller,
            WorkerHooks{
                .wall_ms = [&] { return std::uint64_t(1'700'000'000'000 + monotonic_ms.load()); },
                .monotonic =
                    [&] {
                        return std::chrono::steady_clock::time_point(
                            std::chrono::milliseconds(monotonic_ms.load()));
                    },
                .wait = [&](std::uint64_t seconds,
                            std::uint64_t) { monotonic_ms += std::int64_t(seconds) * 1000; },
                .connect_discord = []() -> std::expected<ipc::DiscordIpc, ipc::IpcError> {
                    // Every connect fails with NotFound, so no case ever reaches Discord.
                    return std::unexpected(ipc::IpcError{ipc::IpcErrorKind::NotFound, "none"});
                },
            });
        // unlink forgets the token but its request to the refusing port gets no answer, so it
        // reports unlinked_here_only.
        ASSERT_TRUE(controller->restore_device_token(old_token).has_value());
        EXPECT_EQ(controller->unlink().message, messages::unlinked_here_only);

        // A minute of the worker's own no-link statuses.
        for (int i = 0; i < 12; ++i) {
            worker.step();
        }
        const PresenceStatus held = controller->status();
        EXPECT_EQ(held.message, messages::unlinked_here_only);
        EXPECT_EQ(held.state, PresenceState::NeedsDiscordToken);
        EXPECT_FALSE(held.paired);
        // Twelve cycles must span at least 60,000 ms, which shows the worker slept through its
        // no-link waits rather than returning at once.
        EXPECT_GE(monotonic_ms.load(), 1'000'000 + 60'000);

        // One more step after the change lets the worker write its own status from the new inputs
        // before the message is compared.
        c.then(*controller);
        worker.step();
        EXPECT_EQ(controller->status().message, c.shown_after);
        EXPECT_EQ(controller->status().state, PresenceState::NeedsDiscordToken);
    }
}

} // namespace
} // namespace presence
