/*
 * Tests DiscordIpc against FakeDiscord peers listening on Unix sockets in a per-test temporary
 * directory, and against in-memory streams passed to DiscordIpc::handshake where no socket or
 * timing is wanted. The connect tests cover the search through a list of candidate socket paths,
 * which error a failed search ends in, and how each handshake reply is classified. The publish
 * tests cover the SET_ACTIVITY envelope, how replies settle a command by nonce and kind, and
 * answer_incoming between updates. Peer scripts decide per received frame what bytes go back, and
 * each FakeDiscord records every frame, so tests compare exact wire bytes afterwards.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fake_discord.hpp"
#include "memory_stream.hpp"
#include "presence/discord/activity.hpp"
#include "presence/discord/ipc/discord_ipc.hpp"

namespace presence::ipc {
namespace {

using namespace std::chrono_literals;
using testing::ack_frame;
using testing::error_frame;
using testing::FakeDiscord;
using testing::frame_bytes;
using testing::header_bytes;
using testing::PeerReply;
using testing::ready_frame;
using testing::ReceivedFrame;
using testing::TempDir;

// Sent in every handshake; the first test expects exactly these digits inside the handshake
// payload.
constexpr std::string_view client_id = "1318274926140616754";
// Connect limit for most tests, so cases where a peer never answers end quickly in WouldBlock.
constexpr auto short_limit = 300ms;

// Concatenates `times` copies; zero or a negative count gives an empty string. For example,
// repeat(unrelated, 11) + ready puts READY in twelfth place.
std::string repeat(const std::string& bytes, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += bytes;
    }
    return out;
}

// An opcode 1 event with no nonce and an evt other than READY, so it neither completes a handshake
// nor settles a command, yet it still uses one place in the read budget.
const std::string unrelated = frame_bytes(1, R"({"cmd":"DISPATCH","evt":"ACTIVITY_JOIN"})");
// Spaces and unsorted keys on purpose: the pong expected later is the compact, key-sorted form,
// which shows the document is reparsed and dumped rather than echoed byte for byte.
const std::string ping = frame_bytes(3, R"({ "z" : 1, "a" : [ true ] })");

// Answers the handshake with `handshake_reply`.
testing::PeerScript on_handshake(std::string handshake_reply, bool close = false) {
    // Captured by copy, so the script outlives the arguments; frames other than the handshake get
    // no bytes and no hang-up.
    return [=](const ReceivedFrame& frame) -> PeerReply {
        return frame.opcode == 0 ? PeerReply{handshake_reply, close} : PeerReply{};
    };
}

// READY on the handshake; each command answered by `reply(nonce)`.
testing::PeerScript on_command(std::function<std::string(const std::string&)> reply) {
    // READY for the handshake; other opcodes get nothing.
    return [=](const ReceivedFrame& frame) -> PeerReply {
        if (frame.opcode == 0) {
            return {ready_frame()};
        }
        if (frame.opcode == 1) {
            // The nonce comes from the command the client actually sent, so `reply` can answer
            // that exact command or deliberately miss it.
            return {reply(nlohmann::json::parse(frame.payload)["nonce"].get<std::string>())};
        }
        return {};
    };
}

// Each test owns a fresh TempDir, so socket files from one test never meet another.
class DiscordIpcTest : public ::testing::Test {
protected:
    std::expected<DiscordIpc, IpcError> connect_to(const std::vector<std::string>& paths,
                                                   std::chrono::milliseconds limit = short_limit) {
        // Passes an explicit candidate list instead of the paths DiscordIpc works out itself.
        return DiscordIpc::connect(client_id, paths, limit);
    }
    // Candidate names follow discord-ipc-<index> inside the test's own directory.
    std::string socket(int index) const { return dir.file("discord-ipc-" + std::to_string(index)); }

    TempDir dir;
};

// The handshake is an 8-byte header (opcode 0, then length 0x29 = 41, low byte first) and a
// 41-byte payload, 49 bytes in all; READY is the default script's reply.
TEST_F(DiscordIpcTest, HandshakeFrameIsFortyNineBytesAndReadyCompletesIt) {
    FakeDiscord peer(socket(0));
    auto ipc = connect_to({socket(0)});
    ASSERT_TRUE(ipc.has_value()) << ipc.error().message;
    const auto frames = peer.frames();
    ASSERT_EQ(frames.size(), 1u);
    // Key order client_id then v, with no spaces: the payload bytes are fixed, not merely
    // equivalent JSON.
    EXPECT_EQ(frames[0].raw, std::string("\0\0\0\0\x29\0\0\0", 8) +
                                 R"({"client_id":"1318274926140616754","v":1})");
    EXPECT_EQ(frames[0].raw.size(), 49u);
}

TEST_F(DiscordIpcTest, FindsDiscordThroughTheRuntimeDirectory) {
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    // With XDG_RUNTIME_DIR pointing at the temp directory, connect with no path list must find
    // discord-ipc-0 there.
    FakeDiscord peer(socket(0));
    auto ipc = DiscordIpc::connect(client_id);
    ASSERT_TRUE(ipc.has_value()) << ipc.error().message;
    EXPECT_EQ(peer.connections(), 1);
}

TEST_F(DiscordIpcTest, SkipsAStaleSocketAndUsesTheNextLiveOne) {
    // A bound socket with no listener: connecting to it is refused, so the search moves on.
    testing::make_stale_socket(socket(0));
    FakeDiscord peer(socket(1));
    // The third candidate has no file; success shows the search does not need every candidate to
    // exist.
    auto ipc = connect_to({socket(0), socket(1), socket(2)});
    ASSERT_TRUE(ipc.has_value()) << ipc.error().message;
    EXPECT_EQ(peer.connections(), 1);
}

// An ERROR reply from a live Discord is final: the next socket is not tried, as
// willing.connections() == 0 proves.
TEST_F(DiscordIpcTest, ErrorOnTheFirstLiveSocketEndsTheSearch) {
    FakeDiscord refusing(
        socket(0), on_handshake(error_frame(R"({"code":4000,"message":"Invalid Client ID"})")));
    FakeDiscord willing(socket(1));
    auto ipc = connect_to({socket(0), socket(1)});
    ASSERT_FALSE(ipc.has_value());
    // The ERROR event maps to PermissionDenied, carrying data.message as its text.
    EXPECT_EQ(ipc.error().kind, IpcErrorKind::PermissionDenied);
    EXPECT_EQ(ipc.error().message, "Invalid Client ID");
    EXPECT_EQ(willing.connections(), 0);
}

// A listener that takes the connection but never completes the handshake (silent, hanging up
// at once, or speaking no frames) is skipped: a healthy Discord further on still gets the card.
TEST_F(DiscordIpcTest, ASocketThatNeverCompletesTheHandshakeDoesNotHideTheNextOne) {
    // Never replies, so that attempt runs out its limit; silent.connections() == 1 below shows it
    // was really tried rather than skipped.
    FakeDiscord silent(socket(0), [](const ReceivedFrame&) { return PeerReply{}; });
    FakeDiscord closing(socket(1), on_handshake("", /*close=*/true));
    // Sends bytes that do not form a valid frame, giving a bad-data failure on that socket.
    FakeDiscord garbled(socket(2), on_handshake("not a frame at all"));
    FakeDiscord willing(socket(3));
    auto ipc = connect_to({socket(0), socket(1), socket(2), socket(3)});
    ASSERT_TRUE(ipc.has_value()) << ipc.error().message;
    EXPECT_EQ(willing.connections(), 1);
    EXPECT_EQ(silent.connections(), 1);

    // With no Discord behind them, the search ends with what went wrong on one of them, not
    // with the missing files after it.
    auto none = connect_to({socket(0), socket(1), socket(7)});
    // Unlike a stale socket followed by a missing file (NotFound in the next test), a listener
    // that accepted and then failed the handshake keeps its error past a later missing file.
    ASSERT_FALSE(none.has_value());
    EXPECT_NE(none.error().kind, IpcErrorKind::NotFound) << none.error().message;
}

// A socket file whose path is too long for a socket address: it is bound through a short alias
// of its folder, so the file is really there.
std::string make_socket_with_a_long_path(const TempDir& dir) {
    // Two 60-character folders add 122 characters, pushing the final path past what sockaddr_un
    // can hold; the test checks that with an assertion.
    std::string folder = dir.path();
    for (const char letter : {'a', 'b'}) {
        folder += "/" + std::string(60, letter);
        if (::mkdir(folder.c_str(), 0700) != 0) {
            throw std::runtime_error("mkdir failed");
        }
    }
    // O_PATH opens the folder without read access; /proc/self/fd/<fd> then gives a short path to
    // the same folder, short enough to bind the socket file.
    const int folder_fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    testing::make_stale_socket("/proc/self/fd/" + std::to_string(folder_fd) + "/discord-ipc-0");
    ::close(folder_fd);
    // The long spelling names a real socket file, so a cut-short path would name a different file
    // rather than a missing one.
    return folder + "/discord-ipc-0";
}

TEST_F(DiscordIpcTest, NoSocketFailsWithTheLastAttemptsError) {
    testing::make_stale_socket(socket(9));
    const std::string too_long = make_socket_with_a_long_path(dir);
    // Guards that the path really overflows sun_path; otherwise the InvalidInput case would prove
    // nothing.
    ASSERT_GE(too_long.size(), sizeof(sockaddr_un{}.sun_path));
    // The kind and message come from the last candidate tried: stale then missing ends in
    // NotFound, while missing then stale ends in ConnectionRefused. An empty list has its own
    // fixed message, and an overlong path is rejected as InvalidInput.
    const struct {
        const char* name;
        std::vector<std::string> paths;
        IpcErrorKind kind;
        std::string message;
    } cases[] = {
        {"no candidates", {}, IpcErrorKind::NotFound, "Discord IPC socket not found"},
        {"all missing", {socket(0), socket(1)}, IpcErrorKind::NotFound, std::strerror(ENOENT)},
        {"stale last",
         {socket(0), socket(9)},
         IpcErrorKind::ConnectionRefused,
         std::strerror(ECONNREFUSED)},
        {"stale first, missing last",
         {socket(9), socket(0)},
         IpcErrorKind::NotFound,
         std::strerror(ENOENT)},
        {"path too long: refused, not cut short to name another file",
         {too_long},
         IpcErrorKind::InvalidInput,
         ""},
    };
    for (const auto& c : cases) {
        auto ipc = connect_to(c.paths);
        ASSERT_FALSE(ipc.has_value()) << c.name;
        // Compares kind names, so a failure prints readable kinds instead of enum numbers.
        EXPECT_EQ(kind_name(ipc.error().kind), kind_name(c.kind)) << c.name;
        // An empty expected message means the text is not checked.
        if (!c.message.empty()) {
            EXPECT_EQ(ipc.error().message, c.message) << c.name;
        }
    }
}

TEST_F(DiscordIpcTest, AListenerThatNeverAcceptsCannotBlockTheConnectForEver) {
    // Backlog 0 and one queued connection: the next connect would wait for an accept.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Backlog 0 and a listener that never calls accept: once this queued client fills the queue, a
    // further connect would wait for an accept.
    const int queued = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most size - 1 bytes into the zero-filled address, so sun_path stays
    // NUL-terminated.
    std::strncpy(address.sun_path, socket(0).c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    ASSERT_EQ(::connect(queued, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    // The connect must give up within short_limit, reporting WouldBlock rather than hanging.
    auto ipc = connect_to({socket(0)});
    ASSERT_FALSE(ipc.has_value());
    EXPECT_EQ(ipc.error().kind, IpcErrorKind::WouldBlock) << ipc.error().message;
    ::close(queued);
    ::close(listener);
}

TEST_F(DiscordIpcTest, HandshakeRepliesEndInTheirKinds) {
    const std::string ready = ready_frame();
    // READY in twelfth place succeeds and in thirteenth place times out, so the handshake reads at
    // most twelve frames and a spent budget is TimedOut. Only an opcode 1 frame whose evt is READY
    // counts, and an opcode 2 close frame ends the wait before a later READY. Silence is
    // WouldBlock, a hang-up (even mid-frame) is UnexpectedEof, and unparsable or empty payloads
    // are InvalidData. A header announcing one byte over 8 MiB is refused without reading its
    // body.
    const struct {
        const char* name;
        std::string reply;
        bool close;
        std::optional<IpcErrorKind> kind; // nothing: success
        std::string message;
    } cases[] = {
        {"ready", ready, false, std::nullopt, ""},
        {"ready as the 12th frame", repeat(unrelated, 11) + ready, false, std::nullopt, ""},
        {"ready as the 13th frame is never read", repeat(unrelated, 12) + ready, false,
         IpcErrorKind::TimedOut, "Discord did not acknowledge the presence update"},
        {"frames without evt, other opcodes",
         frame_bytes(1, "{}") + frame_bytes(4, R"({"evt":"READY"})") +
             frame_bytes(1, R"({"evt":null})") + ready,
         false, std::nullopt, ""},
        {"a close frame ends the wait with Discord's reason",
         frame_bytes(2, R"({"code":4000,"message":"Invalid Client ID"})") + ready, false,
         IpcErrorKind::ClosedByDiscord, "Invalid Client ID"},
        {"error with a message", error_frame(R"({"code":4000,"message":"Invalid Origin"})"), false,
         IpcErrorKind::PermissionDenied, "Invalid Origin"},
        {"error without a message", error_frame(R"({"code":4000})"), false,
         IpcErrorKind::PermissionDenied, "Discord rejected the presence update"},
        {"error with a numeric message", error_frame(R"({"message":5})"), false,
         IpcErrorKind::PermissionDenied, "Discord rejected the presence update"},
        {"error with a null message", error_frame(R"({"message":null})"), false,
         IpcErrorKind::PermissionDenied, "Discord rejected the presence update"},
        {"error with data not an object", error_frame(R"(["message"])"), false,
         IpcErrorKind::PermissionDenied, "Discord rejected the presence update"},
        {"silence", "", false, IpcErrorKind::WouldBlock, ""},
        {"hang-up", "", true, IpcErrorKind::UnexpectedEof, ""},
        {"hang-up mid-frame", header_bytes(1, 100) + "{", true, IpcErrorKind::UnexpectedEof, ""},
        {"garbage", frame_bytes(1, "garbage"), false, IpcErrorKind::InvalidData, ""},
        {"empty payload", frame_bytes(1, ""), false, IpcErrorKind::InvalidData, ""},
        {"oversize header", header_bytes(1, 8 * 1024 * 1024 + 1), false, IpcErrorKind::InvalidData,
         "Discord RPC frame exceeds the safety limit"},
    };
    // Each case gets its own directory and peer, so no leftover bytes or connections carry between
    // cases.
    for (const auto& c : cases) {
        TempDir own;
        FakeDiscord peer(own.file("discord-ipc-0"), on_handshake(c.reply, c.close));
        auto ipc = connect_to({own.file("discord-ipc-0")});
        // gtest evaluates the streamed text only when the check fails, so ipc.error() is read only
        // when ipc holds an error.
        if (!c.kind) {
            EXPECT_TRUE(ipc.has_value()) << c.name << ": " << ipc.error().message;
            continue;
        }
        ASSERT_FALSE(ipc.has_value()) << c.name;
        EXPECT_EQ(kind_name(ipc.error().kind), kind_name(*c.kind))
            << c.name << ": " << ipc.error().message;
        if (!c.message.empty()) {
            EXPECT_EQ(ipc.error().message, c.message) << c.name;
        }
    }
}

TEST_F(DiscordIpcTest, HandshakePingIsAnsweredWithTheSameDocument) {
    // A ping arrives before READY; the handshake must answer it and still finish.
    FakeDiscord peer(socket(0), on_handshake(ping + ready_frame()));
    auto ipc = connect_to({socket(0)});
    ASSERT_TRUE(ipc.has_value()) << ipc.error().message;
    // The client sends the pong during connect, but the peer records frames on its own thread, so
    // wait rather than read at once.
    ASSERT_TRUE(peer.wait_for_frames(2));
    const auto frames = peer.frames();
    // The pong is opcode 4, carrying the ping's document reparsed: keys sorted, no spaces.
    EXPECT_EQ(frames[1].raw, frame_bytes(4, R"({"a":[true],"z":1})"));
}

// The peer is held in an optional so each test can build it with its own script and destroy it
// early to act as a quitting Discord.
class PublishTest : public DiscordIpcTest {
protected:
    // Throws instead of asserting, because gtest's ASSERT macros can only be used in functions
    // returning void.
    DiscordIpc open(testing::PeerScript script) {
        peer.emplace(socket(0), std::move(script));
        auto ipc = connect_to({socket(0)});
        if (!ipc) {
            throw std::runtime_error("connect failed: " + ipc.error().message);
        }
        return std::move(*ipc);
    }
    // Expected command text: args holds activity then pid, and args, cmd and nonce appear in
    // sorted key order; pid is this test process's id.
    std::string envelope(std::string_view activity_json, std::string_view nonce) const {
        return R"({"args":{"activity":)" + std::string(activity_json) + R"(,"pid":)" +
               std::to_string(::getpid()) + R"(},"cmd":"SET_ACTIVITY","nonce":")" +
               std::string(nonce) + R"("})";
    }

    std::optional<FakeDiscord> peer;
};

// A track 243 s long, 61 s in, playing: enough for the builder to produce timestamps and text
// lines.
NowPlayingTrack sample_track() {
    NowPlayingTrack track;
    track.title = "Night Drive";
    track.author = "Example Band";
    track.length_ms = 243'000;
    track.position_ms = 61'000;
    track.playback_state = "playing";
    return track;
}

TEST_F(PublishTest, CommandEnvelopesCarryTheActivityOrNull) {
    // Set, then clear, on one connection, with replies from the Discord-like default script.
    DiscordIpc ipc = open(testing::discord_like());
    const auto track = sample_track();
    ASSERT_TRUE(ipc.set_activity("77-1", build_activity_json(track, 1'000'000, "https://svc.test"))
                    .has_value());
    ASSERT_TRUE(ipc.clear_activity("77-2").has_value());
    const auto commands = peer->commands();
    ASSERT_EQ(commands.size(), 2u);
    // The activity is rebuilt from the same inputs and dumped, so the envelope must embed the
    // builder's serialisation unchanged.
    EXPECT_EQ(commands[0].payload,
              envelope(build_activity_json(track, 1'000'000, "https://svc.test").dump(), "77-1"));
    // Clearing sends the same envelope with activity null.
    EXPECT_EQ(commands[1].payload, envelope("null", "77-2"));
}

// Invalid UTF-8 is placed in the artwork link, which the builder passes through as it is, or in
// the nonce. In each case set_activity must fail as InvalidData with the exact text nlohmann's
// dump throws, and write nothing after the handshake.
TEST(Publish, TextsThatAreNotUtf8FailAsTheirDumpDoesAndSendNothing) {
    const struct {
        const char* name;
        std::string title;
        std::string nonce;
    } cases[] = {
        {"link", "Night \xff Drive", "5-1"},
        {"link cut inside a character", "Night \xe2\x80", "5-1"},
        {"nonce", "Night Drive", "5-\xc0\xaf"},
        {"a continuation byte alone", "\x80 stray", "5-1"},
        {"overlong, three bytes", "\xe0\x80\xaf", "5-1"},
        {"a surrogate", "\xed\xa0\x80", "5-1"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "5-1"},
        {"lead byte past U+10FFFF", "\xf5\x80\x80\x80", "5-1"},
        {"cut off by an ASCII byte", "\xe2\x82 then", "5-1"},
    };
    for (const auto& c : cases) {
        NowPlayingTrack track = sample_track();
        // The text lines are made valid UTF-8 by the builder; the artwork link goes as it is.
        track.artwork_url = c.title;
        // A stream preloaded with READY; the raw pointer is kept so the written output can still
        // be read after ownership moves into the connection.
        auto owned = std::make_unique<testing::MemoryStream>(ready_frame());
        testing::MemoryStream* stream = owned.get();
        auto ipc = DiscordIpc::handshake(std::move(owned), client_id);
        ASSERT_TRUE(ipc.has_value()) << c.name;
        // Snapshot of the handshake bytes; an unchanged output later proves no command bytes were
        // written.
        const std::string handshake = stream->output;

        std::string expected;
        // Dumps the same envelope directly to capture the exception text; the assertion below
        // proves every case really fails to dump.
        try {
            set_activity_envelope(build_activity_json(track, 100, "https://svc.test"), 1, c.nonce)
                .dump();
        } catch (const nlohmann::json::exception& error) {
            expected = error.what();
        }
        ASSERT_FALSE(expected.empty()) << c.name;
        auto result =
            ipc->set_activity(c.nonce, build_activity_json(track, 100, "https://svc.test"));
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(kind_name(result.error().kind), kind_name(IpcErrorKind::InvalidData)) << c.name;
        EXPECT_EQ(result.error().message, expected) << c.name;
        EXPECT_EQ(stream->output, handshake) << c.name;
    }
}

TEST_F(PublishTest, RepliesSettleTheCommandByKind) {
    // An acknowledgement for another nonce is skipped but uses one place in the read budget.
    const auto other_ack = ack_frame("someone-else");
    // A number never matches the string nonce "9-1", so twelve of these use up the budget.
    const auto numeric_nonce = frame_bytes(1, R"({"evt":null,"nonce":5})");
    // Replies settle by kind: 5 + 6 = 11 unrelated frames then the ack succeeds, while 12 then the
    // ack times out. Pings count against the same budget, an ERROR event fails the command even
    // when its nonce belongs to another command, and a close frame ends with Discord's reason.
    // Each case runs for both set and clear.
    const struct {
        const char* name;
        std::function<std::string(const std::string&)> reply;
        std::optional<IpcErrorKind> kind; // nothing: success
        std::string message;
    } cases[] = {
        {"acknowledged with evt null", [](auto& n) { return ack_frame(n); }, std::nullopt, ""},
        {"eleven unrelated then the ack",
         [&](auto& n) { return repeat(unrelated, 5) + repeat(other_ack, 6) + ack_frame(n); },
         std::nullopt, ""},
        {"twelve unrelated: the ack is never read",
         [&](auto& n) { return repeat(other_ack, 12) + ack_frame(n); }, IpcErrorKind::TimedOut,
         "Discord did not acknowledge the presence update"},
        {"a numeric nonce never matches", [&](auto&) { return repeat(numeric_nonce, 12); },
         IpcErrorKind::TimedOut, "Discord did not acknowledge the presence update"},
        {"error for this nonce",
         [](auto& n) {
             // An ERROR carrying this command's nonce, with escaped quotes in its message; the
             // expected text is the unescaped form.
             return frame_bytes(
                 1, R"({"data":{"message":"child \"activity\" fails"},"evt":"ERROR","nonce":")" +
                        n + "\"}");
         },
         IpcErrorKind::PermissionDenied, "child \"activity\" fails"},
        {"error for another nonce", [](auto&) { return error_frame("{}"); },
         IpcErrorKind::PermissionDenied, "Discord rejected the presence update"},
        {"twelve pings", [&](auto& n) { return repeat(ping, 12) + ack_frame(n); },
         IpcErrorKind::TimedOut, "Discord did not acknowledge the presence update"},
        {"pings then the ack", [&](auto& n) { return repeat(ping, 3) + ack_frame(n); },
         std::nullopt, ""},
        {"silence", [](auto&) { return std::string(); }, IpcErrorKind::WouldBlock, ""},
        {"garbage", [](auto&) { return frame_bytes(1, "{nope"); }, IpcErrorKind::InvalidData, ""},
        {"oversize header", [](auto&) { return header_bytes(1, 0xFFFFFFFFu); },
         IpcErrorKind::InvalidData, "Discord RPC frame exceeds the safety limit"},
        {"a close frame with Discord's reason",
         [](auto&) { return frame_bytes(2, R"({"code":4000,"message":"Invalid Client ID"})"); },
         IpcErrorKind::ClosedByDiscord, "Invalid Client ID"},
    };
    for (const auto& c : cases) {
        // Set and clear share the reply handling, so every case must behave the same for both.
        for (const bool clearing : {false, true}) {
            TempDir own;
            FakeDiscord fake(own.file("discord-ipc-0"), on_command(c.reply));
            auto ipc = connect_to({own.file("discord-ipc-0")});
            ASSERT_TRUE(ipc.has_value()) << c.name;
            auto result = clearing
                              ? ipc->clear_activity("9-1")
                              : ipc->set_activity("9-1", build_activity_json(sample_track(), 100,
                                                                             "https://svc.test"));
            if (!c.kind) {
                EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
                continue;
            }
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(kind_name(result.error().kind), kind_name(*c.kind))
                << c.name << ": " << result.error().message;
            if (!c.message.empty()) {
                EXPECT_EQ(result.error().message, c.message) << c.name;
            }
        }
    }
}

// What the parser makes of a payload: an empty text when it takes it, its message when not.
std::string parser_verdict(const std::string& payload) {
    // Only whether parse throws matters; the returned what() text lets tests require the client's
    // InvalidData message to match nlohmann's exactly.
    try {
        const auto document = nlohmann::json::parse(payload);
        return {};
    } catch (const nlohmann::json::exception& error) {
        return error.what();
    }
}

// A SET_ACTIVITY for nonce "9-1" after a handshake, answered by `replies`.
std::expected<void, IpcError> answered_by(const std::string& replies) {
    // The stream holds READY then the replies, with no socket or timing involved. Cases that must
    // not settle repeat their payload twelve times, so the read budget, not the end of the data,
    // ends the wait.
    auto ipc = DiscordIpc::handshake(
        std::make_unique<testing::MemoryStream>(ready_frame() + replies), client_id);
    if (!ipc) {
        return std::unexpected(ipc.error());
    }
    return ipc->set_activity("9-1", build_activity_json(sample_track(), 100, "https://svc.test"));
}

TEST(Publish, RepliesAreReadAsTheirFullParseReadsThem) {
    const std::string timed_out = "Discord did not acknowledge the presence update";
    const std::string rejected = "Discord rejected the presence update";
    const std::string acknowledgement =
        R"({"cmd":"SET_ACTIVITY","data":{"assets":{"large_image":"https://cdn.orvalo.test/a.jpg",)"
        R"("large_text":"Open Roads — Example Band • 4:03"},"buttons":[{"label":"Open Orvalo",)"
        R"("url":"https://orvalo.test"}],"details":"Night Drive","instance":false,)"
        R"("name":"Orvalo","state":"Example Band","timestamps":{"end":1700000182,)"
        R"("start":1699999939},"type":2},"evt":null,"nonce":"9-1"})";
    // A reply counts only as a top-level object, and a repeated key takes its last value, for
    // nonce, data and message alike. An ERROR message is read only as a direct member of data.
    // Nesting 255 levels inside the top level is accepted, while 256 fails with the depth message,
    // even when the text breaks off later. A byte order mark and surrounding white space are
    // accepted; a NUL after the document is refused.
    const struct {
        const char* name;
        std::string reply; // one payload, sent as opcode 1 frames `times` times
        int times;
        std::optional<IpcErrorKind> kind; // nothing: acknowledged
        std::string message;
    } cases[] = {
        {"the acknowledgement echoing the activity", acknowledgement, 1, std::nullopt, ""},
        {"white space everywhere", " \t\r\n{ \"evt\" :\nnull , \"nonce\" : \"9-1\" }\r\n", 1,
         std::nullopt, ""},
        {"a byte order mark", "\xef\xbb\xbf{\"nonce\":\"9-1\"}", 1, std::nullopt, ""},
        {"escaped key and value", R"({"n\u006fnce":"9-\u0031"})", 1, std::nullopt, ""},
        {"numbers of every form",
         R"({"a":[0,-0,12,-3.25,1e5,2E-400,6.02e+23,123456789012345678901234567890,1e300,)"
         R"(0.0000001e305],"nonce":"9-1"})",
         1, std::nullopt, ""},
        {"a repeated nonce counts with its last value", R"({"nonce":"x","nonce":"9-1"})", 1,
         std::nullopt, ""},
        {"a repeated nonce whose last value is another", R"({"nonce":"9-1","nonce":"x"})", 12,
         IpcErrorKind::TimedOut, timed_out},
        {"a repeated nonce that ends as no string", R"({"nonce":"9-1","evt":"ERROR","nonce":[]})",
         1, IpcErrorKind::PermissionDenied, rejected},
        {"the nonce inside an array", R"([{"nonce":"9-1"}])", 12, IpcErrorKind::TimedOut,
         timed_out},
        {"a string", R"("9-1")", 12, IpcErrorKind::TimedOut, timed_out},
        {"a literal", "true", 12, IpcErrorKind::TimedOut, timed_out},
        {"an empty object", "{}", 12, IpcErrorKind::TimedOut, timed_out},
        {"nesting to the limit",
         std::string(255, '[') + R"({"nonce":"9-1"})" + std::string(255, ']'), 12,
         IpcErrorKind::TimedOut, timed_out},
        {"an error whose message is deeper than data's members",
         R"({"data":{"inner":{"message":"no"}},"evt":"ERROR"})", 1, IpcErrorKind::PermissionDenied,
         rejected},
        {"a repeated data replaces the message",
         R"({"data":{"message":"first"},"data":{"code":1},"evt":"ERROR"})", 1,
         IpcErrorKind::PermissionDenied, rejected},
        {"a repeated message counts with its last value",
         R"({"data":{"message":"first","message":"last"},"evt":"ERROR"})", 1,
         IpcErrorKind::PermissionDenied, "last"},
        {"an escaped error message",
         R"({"\u0065vt":"ERROR","data":{"message":"a\"b\\c\/d\b\f\n\r\t\u00e9\ud83c\udfb5\u0000"}})",
         1, IpcErrorKind::PermissionDenied,
         std::string("a\"b\\c/d\b\f\n\r\t\u00e9\U0001F3B5\0", 19)},
        {"an error message in raw UTF-8",
         "{\"evt\":\"ERROR\",\"data\":{\"message\":\"\xc3\xa9\xe2\x80\x94\xf0\x9f\x8e\xb5\"}}", 1,
         IpcErrorKind::PermissionDenied, "\u00e9\u2014\U0001F3B5"},
        {"nested one level too deep",
         R"({"data":)" + std::string(256, '[') + std::string(256, ']') + "}", 1,
         IpcErrorKind::InvalidData, "Discord RPC frame is nested too deeply"},
        {"nested too deeply before it breaks off", "[1," + std::string(100'000, '['), 1,
         IpcErrorKind::InvalidData, "Discord RPC frame is nested too deeply"},
        {"a NUL byte after the document", std::string(R"({"nonce":"9-1"})") + '\0', 1,
         IpcErrorKind::InvalidData, "Discord RPC frame contains a NUL byte"},
    };
    // Here the message is always compared, even when the expected text is empty.
    for (const auto& c : cases) {
        const auto result = answered_by(repeat(frame_bytes(1, c.reply), c.times));
        if (!c.kind) {
            EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
            continue;
        }
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(kind_name(result.error().kind), kind_name(*c.kind)) << c.name;
        EXPECT_EQ(result.error().message, c.message) << c.name;
    }
}

TEST(Publish, RepliesTheParserRefusesFailWithItsMessage) {
    // Each payload is one nlohmann refuses; the assertion below checks that before the client is
    // tested against it.
    const std::string payloads[] = {
        "",
        " ",
        "{",
        R"({"a"})",
        R"({"a":})",
        "{,}",
        R"({"a":1,})",
        "[1,]",
        "[1 2]",
        R"({"a":1 "b":2})",
        "{} {}",
        "[]]",
        "01",
        "-",
        "-a",
        "1.",
        ".5",
        "1e",
        "1e+",
        "+1",
        "1.5.3",
        "tru",
        "nul",
        "True",
        "1e400",
        "-1e400",
        "\"\x01\"",
        "\"tab\tinside\"",
        R"("\x")",
        R"("\u12")",
        R"("\u12g4")",
        R"("\ud800")",
        R"("\udc00")",
        R"("\ud800\u0041")",
        R"("\ud800x")",
        "\"\xff\"",
        "\"\xc0\xaf\"",
        "\"\xed\xa0\x80\"",
        "\"cut \xe2\x82\"",
        "\"unterminated",
        "// comment\n{}",
        "{'a':1}",
    };
    for (const auto& payload : payloads) {
        const std::string expected = parser_verdict(payload);
        ASSERT_FALSE(expected.empty()) << payload.substr(0, 40);
        // Opcode 3 is the ping; an unparsable ping fails with the parser's own message just as a
        // command reply does.
        for (const std::uint32_t opcode : {1u, 3u}) {
            const auto result = answered_by(frame_bytes(opcode, payload));
            ASSERT_FALSE(result.has_value()) << payload.substr(0, 40);
            EXPECT_EQ(kind_name(result.error().kind), kind_name(IpcErrorKind::InvalidData))
                << payload.substr(0, 40);
            EXPECT_EQ(result.error().message, expected) << payload.substr(0, 40);
        }
    }
}

TEST_F(PublishTest, EveryPingIsAnsweredEvenWhenTheBudgetRunsOut) {
    // Twelve pings spend the whole read budget, so the command times out.
    DiscordIpc ipc = open(on_command([](auto&) { return repeat(ping, 12); }));
    auto result = ipc.clear_activity("1-1");
    ASSERT_FALSE(result.has_value());
    // Handshake plus command is two frames, then twelve pongs: 14 in all. Every ping is answered
    // even though the command failed.
    ASSERT_TRUE(peer->wait_for_frames(2 + 12));
    const auto frames = peer->frames();
    for (std::size_t i = 2; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].raw, frame_bytes(4, R"({"a":[true],"z":1})"));
    }
}

TEST_F(PublishTest, AFrameAfterTheAcknowledgementWaitsForTheNextCommand) {
    // The first command's ack is followed by a stray frame; the second sees it and skips it.
    DiscordIpc ipc = open(on_command([](auto& n) { return ack_frame(n) + ack_frame("stray"); }));
    EXPECT_TRUE(ipc.clear_activity("1-1").has_value());
    EXPECT_TRUE(ipc.clear_activity("1-2").has_value());

    // A leftover ERROR event, though, fails the next command whatever its nonce.
    peer->set_script(on_command([](auto& n) { return ack_frame(n) + error_frame("{}"); }));
    EXPECT_TRUE(ipc.clear_activity("1-3").has_value());
    auto next = ipc.clear_activity("1-4");
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().kind, IpcErrorKind::PermissionDenied);
}

TEST_F(PublishTest, APeerThatHungUpFailsTheWriteWithoutEndingTheProcess) {
    DiscordIpc ipc = open(on_command([](auto&) { return std::string(); }));
    // Destroying the peer hangs up and removes the socket file. Writing to the closed socket must
    // come back as an error rather than a SIGPIPE, whose default action would end the test
    // process.
    peer.reset(); // Discord quits
    auto first = ipc.clear_activity("2-1");
    ASSERT_FALSE(first.has_value());
    // Whether the write or the read notices first, the kind is one of the broken-stream ones.
    const auto kind = first.error().kind;
    EXPECT_TRUE(kind == IpcErrorKind::BrokenPipe || kind == IpcErrorKind::UnexpectedEof ||
                kind == IpcErrorKind::ConnectionReset)
        << kind_name(kind);
}

// Between updates the connection is only read: a ping gets its pong, anything else is taken and
// dropped, and a Discord that hung up or said goodbye is reported without a byte written to it.
TEST_F(PublishTest, BetweenUpdatesWhatDiscordSendsIsAnsweredAndAHangUpIsNoticed) {
    const std::string pong = frame_bytes(4, R"({"a":[true],"z":1})");
    const std::string goodbye = frame_bytes(2, R"({"code":1000,"message":"closing"})");
    // Cases that fail without a kind of their own take the defaults, ConnectionReset with "Discord
    // closed the connection". A close frame gives ClosedByDiscord with its message, or the default
    // text when it has none. `answers` lists the pongs expected between the first command and the
    // next.
    const struct {
        const char* name;
        std::string after_ack; // sent with the acknowledgement
        bool hang_up;          // then the peer closes its end
        bool fails;
        std::vector<std::string> answers; // what the peer receives after the command
        std::string_view kind = "ConnectionReset";
        std::string_view message = "Discord closed the connection";
    } cases[] = {
        {"nothing", "", false, false, {}},
        {"a ping", ping, false, false, {pong}},
        {"an event, then two pings", unrelated + ping + ping, false, false, {pong, pong}},
        {"a close frame", goodbye, false, true, {}, "ClosedByDiscord", "closing"},
        {"a close frame without a message",
         frame_bytes(2, R"({"code":1000})"),
         false,
         true,
         {},
         "ClosedByDiscord"},
        {"a hang-up", "", true, true, {}},
        {"a ping, then a hang-up", ping, true, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Captures the case by reference; the array outlives every peer built in this loop.
        DiscordIpc ipc = open([&c](const ReceivedFrame& frame) -> PeerReply {
            if (frame.opcode == 0) {
                return {ready_frame()};
            }
            if (frame.opcode != 1) {
                return {};
            }
            const auto nonce = nlohmann::json::parse(frame.payload)["nonce"].get<std::string>();
            return {ack_frame(nonce) + c.after_ack, c.hang_up};
        });
        ASSERT_TRUE(ipc.clear_activity("3-1").has_value());
        if (c.hang_up) {
            // Waits for the hang-up itself to arrive, not for a time.
            pollfd watched{.fd = dynamic_cast<UnixStream&>(ipc.stream()).native_handle(),
                           .events = POLLRDHUP,
                           .revents = 0};
            ASSERT_EQ(::poll(&watched, 1, 5'000), 1);
        }
        // Reads whatever is pending without sending a command.
        auto answered = ipc.answer_incoming();
        EXPECT_EQ(answered.has_value(), !c.fails);
        if (c.fails) {
            EXPECT_EQ(kind_name(answered.error().kind), c.kind) << answered.error().message;
            EXPECT_EQ(answered.error().message, c.message);
            // Tears the peer down before the next case builds a new one on socket(0).
            peer.reset();
            continue;
        }
        // A second call with nothing pending must also succeed rather than block or fail.
        EXPECT_TRUE(ipc.answer_incoming().has_value()) << "nothing is left to read";
        // The next command follows on the same connection, right behind the answers: the stream
        // is in order, so nothing else was written in between.
        ASSERT_TRUE(ipc.clear_activity("3-2").has_value());
        const auto frames = peer->frames();
        // Frames are the handshake, the first command, the pongs, then the second command.
        ASSERT_EQ(frames.size(), 3 + c.answers.size());
        for (std::size_t i = 0; i < c.answers.size(); ++i) {
            EXPECT_EQ(frames[2 + i].raw, c.answers[i]);
        }
        // The last frame is the second command, so nothing was written between the pongs and it.
        EXPECT_EQ(frames.back().opcode, 1u);
        peer.reset();
    }
}

} // namespace
} // namespace presence::ipc
