// The handshake and the SET_ACTIVITY acknowledgement loops against a peer whose every byte comes
// from the fuzz input. The first input byte limits how many writes succeed (255: all); the rest
// is what "Discord" sends. The program's outcome, the bytes it writes (handshake, pongs,
// commands) and how far it reads are compared with the reference conversation.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_stream.hpp"
#include "fuzz_support.hpp"
#include "presence/discord/activity.hpp"
#include "presence/discord/ipc/discord_ipc.hpp"
#include "reference_ipc.hpp"

namespace {

namespace ipc = presence::ipc;
namespace ref = fuzz::reference;

// Fixed inputs shared by the program and the model; the client id goes into both hello frames, so
// their bytes can be compared exactly.
constexpr std::string_view client_id = "1318274926140616754";
constexpr std::string_view base_url = "https://presence.orvalo.app";
constexpr std::uint64_t now_seconds = 1'800'000'000;

// A fixed track for the publish step, so only the peer's bytes vary between runs and the command
// frame the program writes can be matched byte for byte with the model's.
presence::NowPlayingTrack sample_track() {
    presence::NowPlayingTrack track;
    track.title = "Night Drive";
    track.author = "Example Band";
    track.album_name = "Open Roads";
    track.uri = "https://presence.orvalo.app/t/1";
    track.artwork_url = "https://presence.orvalo.app/a/1.png";
    track.length_ms = 243'000;
    track.position_ms = 61'000;
    track.playback_state = "playing";
    return track;
}

// Besides the success or failure and the error kind, messages are compared only for
// PermissionDenied, TimedOut and ClosedByDiscord, the kinds for which the model sets a message.
void check_same(const std::expected<void, ipc::IpcError>& program, const ref::WaitOutcome& model) {
    FUZZ_CHECK(program.has_value() == !model.error.has_value());
    if (!program) {
        FUZZ_CHECK(program.error().kind == *model.error);
        if (*model.error == ipc::IpcErrorKind::PermissionDenied ||
            *model.error == ipc::IpcErrorKind::TimedOut ||
            *model.error == ipc::IpcErrorKind::ClosedByDiscord) {
            FUZZ_CHECK(program.error().message == model.message);
        }
    }
}

// Sends one command in the model; returns the outcome of its wait.
ref::WaitOutcome model_command(ref::Conversation& talk, std::string_view nonce,
                               nlohmann::json activity) {
    // nlohmann::json dumps object keys in sorted order, so this text is fixed; the output checks
    // below need the program's command frame to equal it byte for byte.
    nlohmann::json envelope = {
        {"args",
         {{"activity", std::move(activity)}, {"pid", static_cast<std::uint64_t>(getpid())}}},
        {"cmd", "SET_ACTIVITY"},
        {"nonce", std::string(nonce)}};
    // A refused write ends the command with BrokenPipe before any frame is read, leaving talk.at
    // unchanged.
    if (!talk.write(ref::frame_bytes(1, envelope.dump()))) {
        return {ipc::IpcErrorKind::BrokenPipe, {}};
    }
    // The wait settles only on an opcode-1 frame whose "nonce" string equals this command's, so an
    // answer for "4242-1" does not settle the wait for "4242-2".
    return ref::await_answer(talk, [nonce](const nlohmann::json& document) {
        return ref::string_member_is(document, "nonce", nonce);
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An empty input has no write-limit byte, so nothing runs.
    if (size == 0) {
        return 0;
    }
    // Any byte other than 255 allows 0 to 7 writes; for example, 10 % 8 = 2 lets the hello and the
    // first command through, and the next write fails with BrokenPipe.
    const int writes_allowed = data[0] == 255 ? 1'000'000 : data[0] % 8;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

    // Ownership moves into the connection; the raw pointer is kept to inspect what was read and
    // written.
    auto owned = std::make_unique<fuzz::FuzzStream>(input, writes_allowed);
    fuzz::FuzzStream* stream = owned.get();
    ref::Conversation talk{input, 0, writes_allowed, {}};

    // Handshake.
    auto connection = ipc::DiscordIpc::handshake(std::move(owned), client_id);
    // Starts as BrokenPipe, so a refused hello write leaves that as the expected handshake
    // failure.
    ref::WaitOutcome model{ipc::IpcErrorKind::BrokenPipe, {}};
    const nlohmann::json hello = {{"client_id", std::string(client_id)}, {"v", 1}};
    if (talk.write(ref::frame_bytes(0, hello.dump()))) {
        model = ref::await_answer(talk, [](const nlohmann::json& document) {
            return ref::string_member_is(document, "evt", "READY");
        });
    }
    if (!connection) {
        FUZZ_CHECK(model.error.has_value());
        FUZZ_CHECK(connection.error().kind == *model.error);
        if (*model.error == ipc::IpcErrorKind::PermissionDenied ||
            *model.error == ipc::IpcErrorKind::TimedOut ||
            *model.error == ipc::IpcErrorKind::ClosedByDiscord) {
            FUZZ_CHECK(connection.error().message == model.message);
        }
        return 0;
    }
    // After a successful handshake, both sides must have read equally far and written the same
    // hello and pongs.
    FUZZ_CHECK(!model.error.has_value());
    FUZZ_CHECK(stream->consumed() == talk.at);
    FUZZ_CHECK(stream->output() == talk.expected_output);

    // Clearing, then publishing a track; each waits for its own nonce.
    const auto cleared = connection->clear_activity("4242-1");
    // Clearing is modelled as SET_ACTIVITY with a null activity.
    check_same(cleared, model_command(talk, "4242-1", nullptr));
    // Output is compared even on failure, since the command frame and any pongs were already
    // written.
    FUZZ_CHECK(stream->output() == talk.expected_output);
    if (!cleared) {
        return 0;
    }
    // Read positions are compared only after a successful clear.
    FUZZ_CHECK(stream->consumed() == talk.at);

    const auto track = sample_track();
    const auto activity = presence::build_activity_json(track, now_seconds, base_url);
    const auto published = connection->set_activity("4242-2", activity);
    check_same(published, model_command(talk, "4242-2", activity));
    FUZZ_CHECK(stream->output() == talk.expected_output);
    if (published) {
        FUZZ_CHECK(stream->consumed() == talk.at);
    }
    return 0;
}
