#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>

#include "discord_activity_rules.hpp"
#include "fake_discord.hpp"
#include "presence/common/private_listening.hpp"
#include "presence/kept_off.hpp"
#include "presence/worker.hpp"
#include "support/test_service.hpp"

// Whole worker scenarios against the stand-in service and a stand-in Discord client, in simulated
// time: every sleep of the loop advances the simulated clocks instead of waiting.

namespace presence {
namespace {

using namespace std::chrono_literals;
using testing::FakeDiscord;
using testing::TempDir;

constexpr std::uint64_t start_ms = 1'700'000'000'000;
constexpr const char* feed_path = "/api/presence/now-playing";

struct Song {
    std::string title = "Night Drive";
    std::optional<std::string> transition = std::nullopt;
    std::uint64_t length_ms = 243'000; // 0: a live stream
    std::string author = "Example Band";
};

nlohmann::json song_json(const Song& song, std::uint64_t position_ms) {
    nlohmann::json track = {
        {"title", song.title},
        {"author", song.author},
        {"albumName", "Open Roads"},
        {"uri", "https://orvalo.test/track/42"},
        {"artworkUrl", "https://cdn.orvalo.test/a.jpg"},
        {"explicit", false},
        {"lengthMs", song.length_ms},
        {"positionMs", position_ms},
        {"transition", nullptr},
    };
    if (song.transition) {
        track["transition"] = {{"label", *song.transition}};
    }
    return track;
}

class WorkerScenario : public ::testing::Test {
protected:
    void SetUp() override {
        service.route(feed_path, [this](const testing::ReceivedRequest&) {
            std::lock_guard lock(feed_mutex);
            return feed();
        });
        nothing_playing();
        controller = PresenceController::create(testing::test_config(service));
        ASSERT_TRUE(controller->restore_device_token(token).has_value());
        discord.emplace(socket_path());
        worker.emplace(controller, WorkerHooks{
                                       .wall_ms = [this] { return wall_ms.load(); },
                                       .monotonic =
                                           [this] {
                                               return std::chrono::steady_clock::time_point(
                                                   std::chrono::milliseconds(monotonic_ms.load()));
                                           },
                                       .wait =
                                           [this](std::uint64_t seconds, std::uint64_t generation) {
                                               sleeps.push_back(seconds);
                                               if (before_sleep) {
                                                   std::exchange(before_sleep, nullptr)();
                                                   // The real wait, long enough to hang the test
                                                   // if the change made before it were missed.
                                                   controller->wait(3600, generation);
                                                   return;
                                               }
                                               advance(seconds * 1000);
                                           },
                                       .connect_discord =
                                           [this] {
                                               return ipc::DiscordIpc::connect(
                                                   testing::test_client_id, {socket_path()}, 2s);
                                           },
                                   });
    }

    std::string socket_path() const { return dir.file("discord-ipc-0"); }
    void advance(std::uint64_t ms) {
        wall_ms += ms;
        monotonic_ms += static_cast<std::int64_t>(ms);
    }

    // --- what the service answers
    void answer(std::function<testing::Reply()> reply) {
        std::lock_guard lock(feed_mutex);
        feed = std::move(reply);
    }
    // Playing from `position_ms` now on; the reported position follows the simulated clock.
    void play(Song song = {}, std::uint64_t position_ms = 61'000) {
        const std::uint64_t began = wall_ms.load() - position_ms;
        answer([this, song, began] {
            const nlohmann::json body = {{"ok", true},
                                         {"state", "playing"},
                                         {"current", song_json(song, wall_ms.load() - began)}};
            return testing::json_reply(200, body.dump());
        });
    }
    void pause_at(std::uint64_t position_ms, Song song = {}) {
        const nlohmann::json body = {
            {"ok", true}, {"state", "paused"}, {"current", song_json(song, position_ms)}};
        answer([body] { return testing::json_reply(200, body.dump()); });
    }
    void nothing_playing() {
        answer([] {
            return testing::json_reply(200, R"({"ok":true,"state":"playing","current":null})");
        });
    }
    void fail_with(unsigned status) {
        answer([status] { return testing::json_reply(status, R"({"error":"nope"})"); });
    }

    // --- running the loop
    // Runs `cycles` cycles, returning the sleep of the last one.
    std::uint64_t run(int cycles = 1) {
        for (int i = 0; i < cycles; ++i) {
            worker->step();
        }
        return sleeps.back();
    }

    // --- what Discord received
    std::vector<nlohmann::json> commands() const {
        std::vector<nlohmann::json> out;
        for (const auto& frame :
             discord ? discord->commands() : std::vector<testing::ReceivedFrame>{}) {
            out.push_back(nlohmann::json::parse(frame.payload));
        }
        return out;
    }
    std::size_t command_count() const { return commands().size(); }
    nlohmann::json last_activity() const { return commands().back()["args"]["activity"]; }

    void expect_status(PresenceState state, std::string_view message, bool with_track,
                       bool paired = true, bool enabled = true) {
        const PresenceStatus status = controller->status();
        EXPECT_EQ(state_name(status.state), state_name(state));
        EXPECT_EQ(status.message, message);
        EXPECT_EQ(status.now_playing.has_value(), with_track);
        EXPECT_EQ(status.paired, paired);
        EXPECT_EQ(status.enabled, enabled);
    }

    // The first command for the default song, played from 61 s at the start of the clock.
    std::string first_document() const {
        const std::string pid = std::to_string(::getpid());
        return R"({"args":{"activity":{"assets":{"large_image":"https://cdn.orvalo.test/a.jpg","large_text":"Open Roads — Example Band • 4:03","large_url":"https://orvalo.test/track/42"},"buttons":[{"label":"Open track","url":"https://orvalo.test/track/42"},{"label":"Open Orvalo","url":")" +
               service.base_url() +
               R"("}],"details":"Night Drive","details_url":"https://orvalo.test/track/42","instance":false,"name":"Orvalo","state":"Example Band","state_url":"https://orvalo.test/track/42","timestamps":{"end":1700000182,"start":1699999939},"type":2},"pid":)" +
               pid + R"(},"cmd":"SET_ACTIVITY","nonce":")" + pid + R"(-1"})";
    }

    std::size_t feed_requests() const { return service.requests_to(feed_path).size(); }

    const std::string token = std::string(40, 'T') + "-_abc123";
    std::atomic<std::uint64_t> wall_ms{start_ms};
    std::atomic<std::int64_t> monotonic_ms{1'000'000};
    std::vector<std::uint64_t> sleeps;
    // Runs once, after a cycle and before its sleep begins, while nobody waits on the controller.
    std::function<void()> before_sleep;

    testing::TestService service;
    std::mutex feed_mutex;
    std::function<testing::Reply()> feed;
    TempDir dir;
    std::optional<FakeDiscord> discord;
    std::shared_ptr<PresenceController> controller;
    std::optional<PresenceWorker> worker;
};

TEST_F(WorkerScenario, ATrackThatPlaysOnIsPublishedOnce) {
    play();
    EXPECT_EQ(run(), 1u);
    expect_status(PresenceState::Connected, messages::live, true);
    ASSERT_EQ(command_count(), 1u);
    EXPECT_EQ(discord->commands()[0].payload, first_document());

    EXPECT_EQ(run(60), 1u);
    EXPECT_EQ(command_count(), 1u);
    expect_status(PresenceState::Connected, messages::live, true);
    EXPECT_EQ(controller->status().now_playing->title, "Night Drive");
    EXPECT_EQ(discord->connections(), 1);
}

TEST_F(WorkerScenario, ASeekOfTenSecondsRepublishes) {
    play({}, 61'000);
    run(3);
    play({}, 61'000 + 3'000 + 10'000);
    run(3);
    ASSERT_EQ(command_count(), 2u);
    EXPECT_EQ(last_activity()["timestamps"]["start"].get<std::uint64_t>(),
              commands()[0]["args"]["activity"]["timestamps"]["start"].get<std::uint64_t>() - 10);
}

TEST_F(WorkerScenario, PauseStayPausedResume) {
    play({}, 30'000);
    run(2);
    pause_at(31'000);
    run(4);
    ASSERT_EQ(command_count(), 2u);
    EXPECT_FALSE(last_activity().contains("timestamps"));
    expect_status(PresenceState::Connected, messages::live, true);
    EXPECT_EQ(controller->status().now_playing->playback_state, "paused");

    play({}, 31'000);
    run(3);
    ASSERT_EQ(command_count(), 3u);
    EXPECT_EQ(last_activity()["timestamps"]["start"].get<std::uint64_t>(),
              wall_ms.load() / 1000 - 3 - 31);
}

TEST_F(WorkerScenario, TransitionLabelsRepublishAndSwitchTheMessage) {
    play();
    run(2);
    play({.transition = "Mixing into Sunrise"}, 63'000);
    run(2);
    expect_status(PresenceState::Connected, messages::mixing, true);
    ASSERT_EQ(command_count(), 2u);
    EXPECT_EQ(last_activity()["assets"]["large_text"], "Mixing into Sunrise");

    play({.transition = "   "}, 65'000); // a blank label: the caption falls back to the title
    run(2);
    ASSERT_EQ(command_count(), 3u);
    EXPECT_EQ(last_activity()["assets"]["large_text"], "Night Drive");

    play({}, 67'000);
    run(2);
    expect_status(PresenceState::Connected, messages::live, true);
    ASSERT_EQ(command_count(), 4u);
    EXPECT_EQ(last_activity()["assets"]["large_text"], "Open Roads — Example Band • 4:03");
}

TEST_F(WorkerScenario, AShortGapHoldsTheActivityWithoutAClear) {
    play();
    run(3);
    nothing_playing();
    for (int second = 0; second < 10; ++second) {
        EXPECT_EQ(run(), 1u);
        expect_status(PresenceState::Connecting, messages::holding, true);
        EXPECT_EQ(controller->status().now_playing->title, "Night Drive");
    }
    play({.title = "Sunrise", .transition = {}}, 0);
    run();
    expect_status(PresenceState::Connected, messages::live, true);
    const auto sent = commands();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1]["args"]["activity"]["details"], "Sunrise");
}

TEST_F(WorkerScenario, AGapOverFifteenSecondsClearsOnce) {
    play();
    run(3);
    nothing_playing();
    run(15); // 0 to 14 whole seconds since the gap began: held
    expect_status(PresenceState::Connecting, messages::holding, true);
    EXPECT_EQ(command_count(), 1u);

    EXPECT_EQ(run(), 1u); // 15 s: the hold is over
    expect_status(PresenceState::Idle, messages::idle, false);
    ASSERT_EQ(command_count(), 2u);
    EXPECT_TRUE(last_activity().is_null());

    run(20);
    expect_status(PresenceState::Idle, messages::idle, false);
    EXPECT_EQ(command_count(), 2u);

    // The connection stayed open after the clear: the next track goes out on it.
    play({.title = "Sunrise", .transition = {}}, 0);
    run();
    EXPECT_EQ(command_count(), 3u);
    EXPECT_EQ(discord->connections(), 1);
}

// The engine's end: the activity comes off Discord at once, even inside the pace's window, and
// the connection closes after it; the one who asked hears that it is done.
TEST_F(WorkerScenario, TheEnginesFarewellClearsAtOnceAndLetsDiscordGo) {
    play();
    run();
    ASSERT_EQ(command_count(), 1u);
    EXPECT_FALSE(controller->say_farewell(0ms)); // asked; the worker has not answered yet
    run();
    ASSERT_EQ(command_count(), 2u);
    EXPECT_TRUE(last_activity().is_null());
    EXPECT_TRUE(controller->say_farewell(0ms));
    run(3); // nothing more goes to Discord, and the service is not asked again
    EXPECT_EQ(command_count(), 2u);
    EXPECT_EQ(discord->connections(), 1);
}

TEST_F(WorkerScenario, AFarewellWithNothingShownSendsNothing) {
    run();
    controller->say_farewell(0ms);
    run();
    EXPECT_EQ(command_count(), 0u);
    EXPECT_TRUE(controller->say_farewell(0ms));
}

TEST_F(WorkerScenario, NothingPlayingWithNoTrackShownGoesIdleAtOnce) {
    run(); // nothing playing from the start: nothing to hold, nothing to clear
    expect_status(PresenceState::Idle, messages::idle, false);
    EXPECT_EQ(discord->connections(), 0);

    // A track kept through an outage is not held again: the activity is cleared at once.
    play();
    run();
    fail_with(500);
    run();
    nothing_playing();
    run();
    expect_status(PresenceState::Idle, messages::idle, false);
    ASSERT_EQ(command_count(), 2u);
    EXPECT_TRUE(last_activity().is_null());
}

TEST_F(WorkerScenario, AServiceOutageHoldsTheActivity) {
    play();
    run(2);
    fail_with(500);
    for (int i = 0; i < 12; ++i) { // a minute
        EXPECT_EQ(run(), 5u);
        // The status keeps the track that the profile still shows.
        expect_status(PresenceState::Connecting, messages::unreachable, true);
        const std::optional<NowPlayingTrack> shown = controller->status().now_playing;
        ASSERT_TRUE(shown.has_value());
        EXPECT_EQ(shown->title, Song{}.title);
    }
    EXPECT_EQ(command_count(), 1u);
    answer([] { return testing::json_reply(200, R"({"ok":false})"); }); // no proper answer either
    EXPECT_EQ(run(), 5u);

    play({}, 61'000 + 2'000 + 65'000); // the same track, played on unchanged
    run();
    expect_status(PresenceState::Connected, messages::live, true);
    EXPECT_EQ(command_count(), 1u);
}

TEST_F(WorkerScenario, AnOutageShowsNoTrackWhileTheProfileShowsNone) {
    discord.reset(); // no Discord: nothing reaches the profile
    play();
    EXPECT_EQ(run(), 5u);
    expect_status(PresenceState::Connecting, messages::open_discord, true);
    fail_with(500);
    EXPECT_EQ(run(), 5u);
    expect_status(PresenceState::Connecting, messages::unreachable, false);
}

TEST_F(WorkerScenario, AnExpiredLinkClearsOnceAndForgetsTheToken) {
    play();
    run(2);
    fail_with(401);
    EXPECT_EQ(run(), 5u);
    expect_status(PresenceState::NeedsDiscordToken, messages::link_expired, false, false);
    EXPECT_FALSE(controller->has_device_token());
    ASSERT_EQ(command_count(), 2u);
    EXPECT_TRUE(last_activity().is_null());

    // The reason stays the no-link sentence, so a window hidden across the expiry still shows
    // it when it comes back; the switch going off and on does not end it either.
    const std::size_t asked = feed_requests();
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(run(), 5u);
        expect_status(PresenceState::NeedsDiscordToken, messages::link_expired, false, false);
    }
    controller->set_enabled(false);
    EXPECT_EQ(controller->set_enabled(true).message, messages::link_expired);
    run();
    expect_status(PresenceState::NeedsDiscordToken, messages::link_expired, false, false);
    EXPECT_EQ(feed_requests(), asked);
    EXPECT_EQ(command_count(), 2u);

    // Starting a new sign-in ends it.
    controller->start_discord_oauth();
    run();
    expect_status(PresenceState::NeedsDiscordToken, messages::connect_discord, false, false);
}

TEST_F(WorkerScenario, ALinkInstalledWhileTheOldOneIsRefusedSurvives) {
    play();
    run(2);
    const std::string newer(64, 'N');
    answer([this, newer] {
        // The sign-in completes while the service is refusing the old token.
        EXPECT_TRUE(controller->restore_device_token(newer).has_value());
        return testing::json_reply(401, R"({"error":"unauthorized"})");
    });
    EXPECT_EQ(run(), 1u);
    EXPECT_TRUE(controller->current_device_token() == newer);
    expect_status(PresenceState::Connecting, messages::checking, false);
    EXPECT_EQ(command_count(), 1u);
}

TEST_F(WorkerScenario, SwitchingOffClearsAndSwitchingOnRepublishes) {
    play();
    run(2);
    controller->set_enabled(false);
    EXPECT_EQ(run(), 5u);
    expect_status(PresenceState::Disabled, messages::presence_off, false, true, false);
    ASSERT_EQ(command_count(), 2u);
    EXPECT_TRUE(last_activity().is_null());
    run(3);
    EXPECT_EQ(command_count(), 2u);

    controller->set_enabled(true);
    EXPECT_EQ(run(), 1u);
    expect_status(PresenceState::Connected, messages::live, true);
    ASSERT_EQ(command_count(), 3u);
    EXPECT_FALSE(last_activity().is_null());
}

TEST_F(WorkerScenario, DiscordAbsentIsReportedEveryFiveSecondsUntilItStarts) {
    discord.reset();
    play();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(run(), 5u);
        expect_status(PresenceState::Connecting, messages::open_discord, true);
    }
    testing::make_stale_socket(socket_path()); // a socket file left behind by a crashed client
    EXPECT_EQ(run(), 5u);
    expect_status(PresenceState::Connecting, messages::open_discord, true);
    ::unlink(socket_path().c_str());

    discord.emplace(socket_path());
    EXPECT_EQ(run(), 1u);
    expect_status(PresenceState::Connected, messages::live, true);
    EXPECT_EQ(command_count(), 1u);
}

// Discord restarting: the old connection just hangs up, and the track stays the same, so no
// change would ever make the worker write to it.
TEST_F(WorkerScenario, ADiscordThatRestartsIsNoticedAndGetsTheSameTrackAgain) {
    play();
    run();
    ASSERT_EQ(command_count(), 1u);
    const nlohmann::json published = last_activity();

    discord.reset();                           // killed: its end of the connection closes...
    testing::make_stale_socket(socket_path()); // ...and its socket file stays behind
    const std::int64_t closed_at = monotonic_ms.load();
    while (controller->status().state == PresenceState::Connected) {
        ASSERT_LT(monotonic_ms.load() - closed_at, 2'000) << "still live on a closed connection";
        run();
    }
    EXPECT_FALSE(worker->connected());
    while (monotonic_ms.load() - closed_at < 10'000) {
        run();
        expect_status(PresenceState::Connecting, messages::open_discord, true);
    }

    ::unlink(socket_path().c_str());
    discord.emplace(socket_path()); // back, 10 s later
    const std::int64_t back_at = monotonic_ms.load();
    while (command_count() == 0) {
        ASSERT_LT(monotonic_ms.load() - back_at, 2'000) << "the track did not come back";
        run();
    }
    EXPECT_EQ(last_activity(), published);
    expect_status(PresenceState::Connected, messages::live, true);
    run(5);
    EXPECT_EQ(command_count(), 1u);
}

// Frames Discord sends between updates are read and answered, and leave the connection as it is.
TEST_F(WorkerScenario, APingBetweenUpdatesIsAnsweredAndTheConnectionKept) {
    const std::string ping = testing::frame_bytes(3, R"({"n":7})");
    discord->set_script([ping](const testing::ReceivedFrame& frame) -> testing::PeerReply {
        if (frame.opcode == 0) {
            return {testing::ready_frame()};
        }
        if (frame.opcode == 1) {
            const auto nonce = nlohmann::json::parse(frame.payload)["nonce"].get<std::string>();
            return {testing::ack_frame(nonce) + ping};
        }
        return {};
    });
    play();
    run(3);
    ASSERT_TRUE(discord->wait_for_frames(3));
    const auto frames = discord->frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[2].raw, testing::frame_bytes(4, R"({"n":7})"));
    EXPECT_TRUE(worker->connected());
    EXPECT_EQ(discord->connections(), 1);
    expect_status(PresenceState::Connected, messages::live, true);
}

// Discord's answer to a card it does not take is an ERROR event for that command: the connection
// is in step and stays, the window says what Discord said, once, and the track is not sent again
// every cycle; the next change goes out as usual.
TEST_F(WorkerScenario, ARefusedCardIsSaidOnceAndTheConnectionStays) {
    discord->set_script(testing::discord_like({"Night Drive"}));
    play();
    EXPECT_EQ(run(), 1u);
    const std::string refused =
        "Discord did not accept the card for this track: child \"activity\" fails because [child "
        "\"details\" fails because [\"details\" contains a phrase that is not allowed]]";
    expect_status(PresenceState::Connecting, refused, true);
    EXPECT_EQ(controller->status().now_playing->title, "Night Drive");
    EXPECT_TRUE(worker->connected());
    EXPECT_EQ(controller->presence_card().refused, refused);
    EXPECT_EQ(controller->presence_card().activity, std::nullopt);

    EXPECT_EQ(run(30), 1u);
    EXPECT_EQ(command_count(), 1u) << "the refused track went out again";
    expect_status(PresenceState::Connecting, refused, true);

    play(Song{.title = "Morning Light"});
    EXPECT_EQ(run(), 1u);
    expect_status(PresenceState::Connected, messages::live, true);
    EXPECT_EQ(last_activity()["details"], "Morning Light");
    EXPECT_EQ(command_count(), 2u);
    EXPECT_EQ(discord->connections(), 1);
    EXPECT_EQ(controller->presence_card().refused, std::nullopt);

    // Refused after a card went through: Discord keeps showing the last one, and says why not
    // the new one.
    play(Song{.title = "Night Drive (Reprise)"});
    run();
    EXPECT_EQ(controller->status().message.substr(0, messages::card_refused.size()),
              messages::card_refused);
    EXPECT_EQ(nlohmann::json::parse(*controller->presence_card().activity)["details"],
              "Morning Light");
    EXPECT_EQ(command_count(), 3u);
    EXPECT_TRUE(worker->connected());
}

// Discord's message is quoted on one line, whatever it holds, and a long one is shortened.
TEST_F(WorkerScenario, DiscordsOwnWordsAreOneLineOfTheSentence) {
    const std::string long_words(400, 'w');
    const struct {
        std::string message;
        std::string said;
    } cases[] = {
        {"child \"activity\" fails\n\tbecause   [x]", "child \"activity\" fails because [x]"},
        {" Rate limited\r\n", "Rate limited."},
        {long_words, std::string(160, 'w') + "\u2026"},
        {"", "no reason given."},
    };
    for (const auto& c : cases) {
        discord->set_script([&c](const testing::ReceivedFrame& frame) -> testing::PeerReply {
            if (frame.opcode == 0) {
                return {testing::ready_frame()};
            }
            const auto nonce = nlohmann::json::parse(frame.payload)["nonce"];
            return {testing::frame_bytes(1, discord_rules::error_event(nonce, c.message).dump())};
        });
        play(Song{.title = "Track " + std::to_string(command_count())});
        run();
        EXPECT_EQ(controller->status().message, std::string(messages::card_refused) + c.said);
        EXPECT_EQ(controller->status().message.find("Restart"), std::string::npos);
    }
}

// A CLOSE frame ends the connection with Discord's reason: the window says it, and the worker
// connects again as after any lost connection, whether the CLOSE answers a command or comes
// between updates.
TEST_F(WorkerScenario, ACloseFrameIsSaidWithItsMessageAndTheWorkerConnectsAgain) {
    const std::string close =
        testing::frame_bytes(2, R"({"code":4000,"message":"Invalid Payload\nsee docs"})");
    const std::string said =
        "Discord closed the connection: Invalid Payload see docs. Orvalo will connect again.";
    discord->set_script([close](const testing::ReceivedFrame& frame) -> testing::PeerReply {
        if (frame.opcode == 0) {
            return {testing::ready_frame()};
        }
        return {close, true};
    });
    play();
    EXPECT_EQ(run(), 1u);
    expect_status(PresenceState::Connecting, said, true);
    EXPECT_FALSE(worker->connected());

    discord->set_script(testing::discord_like());
    EXPECT_EQ(run(), 1u);
    expect_status(PresenceState::Connected, messages::live, true);
    EXPECT_EQ(discord->connections(), 2);

    // Between updates: the CLOSE follows the acknowledgement and is read by the next cycle.
    discord->set_script([close](const testing::ReceivedFrame& frame) -> testing::PeerReply {
        if (frame.opcode == 0) {
            return {testing::ready_frame()};
        }
        const auto nonce = nlohmann::json::parse(frame.payload)["nonce"].get<std::string>();
        return {testing::ack_frame(nonce) + close, true};
    });
    play(Song{.title = "Morning Light"});
    run();
    expect_status(PresenceState::Connected, messages::live, true);
    discord->set_script(testing::discord_like());
    EXPECT_EQ(run(), 1u);
    expect_status(PresenceState::Connecting, said, true);
    EXPECT_FALSE(worker->connected());
    EXPECT_EQ(run(), 1u);
    expect_status(PresenceState::Connected, messages::live, true);
    EXPECT_EQ(discord->connections(), 3);
    EXPECT_EQ(last_activity()["details"], "Morning Light");
}

TEST_F(WorkerScenario, ASilentOrGarbledDiscordIsNotReady) {
    const testing::PeerScript scripts[] = {
        [](const testing::ReceivedFrame&) { return testing::PeerReply{}; }, // silence
        [](const testing::ReceivedFrame&) {
            return testing::PeerReply{testing::frame_bytes(1, "garbage")};
        },
        [](const testing::ReceivedFrame&) {
            return testing::PeerReply{testing::header_bytes(1, 0x7FFFFFFF)};
        },
        [](const testing::ReceivedFrame&) {
            return testing::PeerReply{"", true};
        }, // hang-up
    };
    play();
    for (const auto& script : scripts) {
        discord->set_script(script);
        EXPECT_EQ(run(), 5u);
        expect_status(PresenceState::Connecting, messages::discord_not_ready, true);
        EXPECT_FALSE(worker->connected());
    }
}

// A Discord that stops in the middle of its answer holds one exchange at most; the switch then
// takes effect on the very next cycle.
TEST_F(WorkerScenario, ADiscordStalledMidAnswerCannotDelaySwitchingOff) {
    discord->set_script([](const testing::ReceivedFrame& frame) {
        if (frame.opcode == 0) {
            return testing::PeerReply{testing::ready_frame()};
        }
        return testing::PeerReply{testing::header_bytes(1, 40) + R"({"evt":null,)"};
    });
    play();
    EXPECT_EQ(run(), 5u);
    expect_status(PresenceState::Connecting, messages::discord_not_ready, true);
    EXPECT_FALSE(worker->connected());

    controller->set_enabled(false);
    EXPECT_EQ(run(), 5u);
    expect_status(PresenceState::Disabled, messages::presence_off, false, true, false);
    EXPECT_EQ(command_count(), 1u);
}

TEST_F(WorkerScenario, WithoutATokenNeitherTheServiceNorDiscordIsContacted) {
    controller->clear_device_token();
    play();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(run(), 5u);
        expect_status(PresenceState::NeedsDiscordToken, messages::connect_discord, false, false);
    }
    EXPECT_EQ(feed_requests(), 0u);
    EXPECT_EQ(discord->connections(), 0);

    // Each of those cycles took a nonce number for its (empty) clear, so numbers skip.
    ASSERT_TRUE(controller->restore_device_token(token).has_value());
    run();
    ASSERT_EQ(command_count(), 1u);
    EXPECT_EQ(commands()[0]["nonce"], std::to_string(::getpid()) + "-5");
}

// Discord drops updates beyond about five per 20 s without a word, so a burst of skips is paced,
// the track that is playing in the end is the one Discord shows, and that one goes once more when
// the burst is over, in case Discord dropped it. Steady play after that sends nothing.
TEST_F(WorkerScenario, EightTrackChangesArePacedAndTheLastOneIsSentOnceMore) {
    const std::int64_t begin = monotonic_ms.load();
    struct Sent {
        std::int64_t at_ms;
        std::string playing; // the track the service reported in that cycle
    };
    std::vector<Sent> sent;
    std::string playing;
    bool saw_held = false;
    while (monotonic_ms.load() - begin < 100'000) {
        const std::int64_t now = monotonic_ms.load();
        const auto song = std::min<std::int64_t>((now - begin) / 1'250, 7);
        const std::string title = "Track " + std::to_string(song);
        if (title != playing) {
            play({.title = title, .transition = std::nullopt}, 0);
            playing = title;
        }
        const std::size_t before = command_count();
        EXPECT_EQ(run(), 1u);
        for (std::size_t i = before; i < command_count(); ++i) {
            sent.push_back({now, playing});
        }
        const PresenceStatus status = controller->status();
        if (status.message == messages::paced) {
            saw_held = true;
            EXPECT_EQ(state_name(status.state), "connecting");
            ASSERT_TRUE(status.now_playing.has_value());
            EXPECT_EQ(status.now_playing->title, playing);
            // The preview shows what Discord still shows, and that a newer update waits.
            EXPECT_TRUE(controller->update_held());
            EXPECT_NE(controller->last_sent_activity(), std::nullopt);
            EXPECT_NE(nlohmann::json::parse(*controller->last_sent_activity())["details"], playing);
        } else {
            EXPECT_FALSE(controller->update_held());
        }
    }
    const auto all = commands();
    ASSERT_EQ(all.size(), sent.size());
    ASSERT_GT(sent.size(), 6u);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        // Never a track that had already been skipped.
        EXPECT_EQ(all[i]["args"]["activity"]["details"], sent[i].playing) << i;
        if (i + 5 < sent.size()) {
            EXPECT_GE(sent[i + 5].at_ms - sent[i].at_ms, 20'000) << "six commands within 20 s";
        }
    }
    EXPECT_TRUE(saw_held);
    // The last track went out at the pacer's first chance, then exactly once more, the same
    // document, after the burst; the 60 s and more of steady play after that sent nothing.
    const std::size_t last = sent.size() - 1;
    EXPECT_EQ(all[last - 1]["args"]["activity"]["details"], "Track 7");
    EXPECT_LE(sent[last - 1].at_ms - begin, 21'000);
    EXPECT_EQ(all[last]["args"]["activity"], all[last - 1]["args"]["activity"]);
    EXPECT_NE(all[last]["nonce"], all[last - 1]["nonce"]);
    EXPECT_GT(sent[last].at_ms, sent[last - 1].at_ms);
    EXPECT_LE(sent[last].at_ms - begin, 40'000);
    EXPECT_NE(all[last - 2]["args"]["activity"]["details"], "Track 7");
    expect_status(PresenceState::Connected, messages::live, true);
    EXPECT_EQ(controller->last_sent_activity(), all[last]["args"]["activity"].dump());
}

// A client that hangs up right after each acknowledgement gets no more than any other: the pace
// counts what went to Discord, across reconnects, not per connection.
TEST_F(WorkerScenario, AClientThatClosesAfterEachAcknowledgementIsStillPaced) {
    discord.reset();
    ::unlink(socket_path().c_str());
    discord.emplace(socket_path(), [](const testing::ReceivedFrame& frame) -> testing::PeerReply {
        if (frame.opcode == 0) {
            return {testing::ready_frame()};
        }
        if (frame.opcode == 1) {
            const auto nonce = nlohmann::json::parse(frame.payload)["nonce"].get<std::string>();
            return {testing::ack_frame(nonce), /*close=*/true};
        }
        return {};
    });
    const std::int64_t begin = monotonic_ms.load();
    std::vector<std::int64_t> sent_at;
    std::string playing;
    while (monotonic_ms.load() - begin < 45'000) {
        const std::int64_t now = monotonic_ms.load();
        const std::string title = "Track " + std::to_string((now - begin) / 1'000);
        if (title != playing) {
            play({.title = title, .transition = std::nullopt}, 0);
            playing = title;
        }
        const std::size_t before = command_count();
        run();
        sent_at.insert(sent_at.end(), command_count() - before, now);
    }
    ASSERT_GT(sent_at.size(), 5u);
    for (std::size_t i = 0; i + 5 < sent_at.size(); ++i) {
        EXPECT_GE(sent_at[i + 5] - sent_at[i], 20'000) << "six commands within 20 s from " << i;
    }
}

TEST_F(WorkerScenario, AClearHeldBackByThePaceIsSentOnceTheWindowAllows) {
    const std::int64_t begin = monotonic_ms.load();
    for (int song = 0; song < 5; ++song) {
        play({.title = "Track " + std::to_string(song), .transition = std::nullopt}, 0);
        run();
    }
    ASSERT_EQ(command_count(), 5u);
    controller->set_enabled(false);
    std::optional<std::int64_t> cleared_at;
    while (!cleared_at && monotonic_ms.load() - begin < 60'000) {
        const std::int64_t now = monotonic_ms.load();
        run();
        if (command_count() == 6u) {
            cleared_at = now;
            expect_status(PresenceState::Disabled, messages::presence_off, false, true, false);
        } else {
            // Discord still shows the last track, and so does the window, until the clear is out.
            expect_status(PresenceState::Connecting, messages::clear_paced, true, true, false);
            EXPECT_EQ(controller->status().now_playing->title, "Track 4");
        }
    }
    ASSERT_TRUE(cleared_at.has_value()) << "the clear was lost";
    EXPECT_TRUE(last_activity().is_null());
    EXPECT_GE(*cleared_at - begin, 20'000);
    EXPECT_LE(*cleared_at - begin, 21'000);
    EXPECT_EQ(controller->last_sent_activity(), std::nullopt);
    // A clear goes once, even after a crowded 20 s: switching off, an unlink or an ended track
    // each ask for exactly one.
    EXPECT_EQ(run(3), 5u);
    EXPECT_EQ(command_count(), 6u);
    expect_status(PresenceState::Disabled, messages::presence_off, false, true, false);
}

// The member-list choice is part of the card: changing it wakes the worker and republishes at
// once, with status_display_type in the document, or without it again for Orvalo.
TEST_F(WorkerScenario, ChangingTheMemberListChoiceRepublishesAtOnce) {
    play();
    run(3);
    ASSERT_EQ(command_count(), 1u);
    EXPECT_FALSE(last_activity().contains("status_display_type"));

    const struct {
        MemberListShows shows;
        std::optional<int> display_type;
    } choices[] = {
        {MemberListShows::Artist, 1},
        {MemberListShows::Title, 2},
        {MemberListShows::Orvalo, std::nullopt},
    };
    std::size_t expected = 1;
    for (const auto& choice : choices) {
        SCOPED_TRACE(std::string(member_list_shows_name(choice.shows)));
        // Chosen while the worker is about to sleep 1 s: the sleep ends at once (a missed change
        // would hang the test in a real hour-long wait).
        before_sleep = [this, &choice] {
            controller->set_card_options({.member_list_shows = choice.shows});
        };
        const std::int64_t chosen_at = monotonic_ms.load();
        worker->step();
        ASSERT_FALSE(before_sleep);
        EXPECT_EQ(command_count(), expected);
        EXPECT_EQ(monotonic_ms.load(), chosen_at); // no time passed: the wait ended at once
        run();
        ASSERT_EQ(command_count(), ++expected);
        const nlohmann::json activity = last_activity();
        if (choice.display_type) {
            EXPECT_EQ(activity["status_display_type"], *choice.display_type);
        } else {
            EXPECT_FALSE(activity.contains("status_display_type"));
        }
        EXPECT_EQ(activity["details"], "Night Drive");
        EXPECT_EQ(controller->presence_card().member_list_shows, choice.shows);
        expect_status(PresenceState::Connected, messages::live, true);
        run(3);
        EXPECT_EQ(command_count(), expected);
    }
    // The same choice again changes nothing.
    const std::uint64_t generation = controller->change_generation();
    controller->set_card_options({});
    EXPECT_EQ(controller->change_generation(), generation);
}

// The window's preview is drawn from what Discord was last sent: the document itself, nothing
// after a clear, nothing once Discord hung up, and never anything of the device link.
TEST_F(WorkerScenario, TheCardIsTheActivityDiscordWasLastSent) {
    EXPECT_EQ(controller->last_sent_activity(), std::nullopt);
    controller->set_card_options({.member_list_shows = MemberListShows::Artist});
    play();
    run();
    ASSERT_EQ(command_count(), 1u);
    const PresenceCard card = controller->presence_card();
    ASSERT_TRUE(card.activity.has_value());
    EXPECT_EQ(*card.activity,
              nlohmann::json::parse(discord->commands()[0].payload)["args"]["activity"].dump());
    EXPECT_FALSE(card.held);
    const std::string shown = to_json(card).dump();
    EXPECT_EQ(shown.find(token), std::string::npos);
    EXPECT_EQ(shown.find(token.substr(0, 16)), std::string::npos);
    EXPECT_EQ(to_json(card)["activity"]["status_display_type"], 1);
    EXPECT_EQ(to_json(card)["memberListShows"], "artist");

    discord.reset(); // Discord quits, and the activity goes with the connection
    testing::make_stale_socket(socket_path());
    run(2);
    EXPECT_FALSE(worker->connected());
    EXPECT_EQ(controller->last_sent_activity(), std::nullopt);

    ::unlink(socket_path().c_str());
    discord.emplace(socket_path());
    while (command_count() == 0) {
        run();
    }
    EXPECT_EQ(controller->last_sent_activity(), last_activity().dump());
    nothing_playing();
    run(16);
    ASSERT_TRUE(last_activity().is_null());
    EXPECT_EQ(controller->last_sent_activity(), std::nullopt);
    EXPECT_EQ(to_json(controller->presence_card())["activity"], nullptr);
}

// "When paused: clear after 5 minutes": a track paused past the limit is cleared once and comes
// back as soon as it plays; the default keeps it, as always.
struct PauseCase {
    const char* name;
    WhenPaused when_paused;
    bool cleared;
};

void PrintTo(const PauseCase& c, std::ostream* os) {
    *os << c.name;
}

class PausedCard : public WorkerScenario, public ::testing::WithParamInterface<PauseCase> {};

TEST_P(PausedCard, APauseOfMoreThanFiveMinutes) {
    controller->set_card_options({.when_paused = GetParam().when_paused});
    play({}, 30'000);
    run(2);
    pause_at(31'000);
    run();
    ASSERT_EQ(command_count(), 2u);
    EXPECT_FALSE(last_activity().contains("timestamps"));
    const std::int64_t paused_at = monotonic_ms.load() - 1'000;

    // Up to the limit the paused card stays, whatever the choice.
    while (monotonic_ms.load() - paused_at < 300'000) {
        run();
        ASSERT_EQ(command_count(), 2u) << (monotonic_ms.load() - paused_at);
        expect_status(PresenceState::Connected, messages::live, true);
    }
    run(120); // two more minutes paused
    if (GetParam().cleared) {
        ASSERT_EQ(command_count(), 3u);
        EXPECT_TRUE(last_activity().is_null());
        expect_status(PresenceState::Idle, messages::paused_cleared, false);
        EXPECT_EQ(controller->last_sent_activity(), std::nullopt);
    } else {
        EXPECT_EQ(command_count(), 2u);
        expect_status(PresenceState::Connected, messages::live, true);
        EXPECT_EQ(controller->status().now_playing->playback_state, "paused");
    }

    const std::size_t before = command_count();
    play({}, 31'000);
    run();
    ASSERT_EQ(command_count(), before + 1);
    EXPECT_EQ(last_activity()["details"], "Night Drive");
    EXPECT_TRUE(last_activity().contains("timestamps"));
    expect_status(PresenceState::Connected, messages::live, true);
}

INSTANTIATE_TEST_SUITE_P(
    EachChoice, PausedCard,
    ::testing::Values(PauseCase{"KeepIsTheDefaultAndKeepsTheCard", WhenPaused::Keep, false},
                      PauseCase{"ClearAfterFiveMinutesClearsOnce",
                                WhenPaused::ClearAfterFiveMinutes, true}),
    [](const ::testing::TestParamInfo<PauseCase>& info) { return std::string(info.param.name); });

TEST_F(WorkerScenario, ChoosingToClearDuringALongPauseClearsAtOnceAndASeekShowsItAgain) {
    play({}, 30'000);
    run();
    pause_at(31'000);
    run(400); // paused for almost 7 minutes, the card kept
    ASSERT_EQ(command_count(), 2u);

    before_sleep = [this] {
        controller->set_card_options({.when_paused = WhenPaused::ClearAfterFiveMinutes});
    };
    worker->step();
    run();
    ASSERT_EQ(command_count(), 3u);
    EXPECT_TRUE(last_activity().is_null());
    expect_status(PresenceState::Idle, messages::paused_cleared, false);

    // Moved while paused: someone is there, so the paused card shows again for 5 minutes.
    pause_at(90'000);
    run();
    ASSERT_EQ(command_count(), 4u);
    EXPECT_EQ(last_activity()["details"], "Night Drive");
    expect_status(PresenceState::Connected, messages::live, true);
    run(299);
    EXPECT_EQ(command_count(), 4u);
    run();
    EXPECT_EQ(command_count(), 5u);
    EXPECT_TRUE(last_activity().is_null());
}

// A hide list that names neither the artist nor the title, and a private session already over,
// leave what Discord is sent exactly as it always was.
TEST_F(WorkerScenario, AHideListThatMatchesNothingAndAnEndedSessionChangeNoByte) {
    CardOptions options;
    options.hidden_texts = {"Example", "Night Drive Remix", "Someone Else"};
    options.private_until = static_cast<std::int64_t>(start_ms / 1'000) - 60;
    controller->set_card_options(options);
    play();
    run(3);
    ASSERT_EQ(command_count(), 1u);
    EXPECT_EQ(discord->commands()[0].payload, first_document());
    expect_status(PresenceState::Connected, messages::live, true);
    EXPECT_EQ(controller->presence_card().kept_off, std::nullopt);
}

// A track on the hide list never reaches Discord: one that starts while another is shown clears
// the card once, and the next track that is not hidden is published as usual. The player goes on
// showing the hidden track, and the status and the card say why Discord shows nothing.
TEST_F(WorkerScenario, AHiddenTrackIsClearedOnceAndTheNextOneShows) {
    controller->set_card_options({.hidden_texts = {"secret song", "  GUILTY pleasures "}});
    const Song hidden_title{.title = "Secret Song"};
    const Song shown{.title = "Sunrise"};
    const Song hidden_artist{.title = "Loud", .author = "Guilty Pleasures"};

    play(hidden_title);
    run(5);
    EXPECT_EQ(command_count(), 0u); // nothing was shown, so nothing is cleared either
    expect_status(PresenceState::Idle, messages::hidden_title, true);
    EXPECT_EQ(controller->status().now_playing->title, "Secret Song");
    EXPECT_EQ(controller->presence_card().kept_off, std::string(messages::hidden_title));

    play(shown);
    run();
    ASSERT_EQ(command_count(), 1u);
    EXPECT_EQ(last_activity()["details"], "Sunrise");
    expect_status(PresenceState::Connected, messages::live, true);
    EXPECT_EQ(controller->presence_card().kept_off, std::nullopt);

    play(hidden_artist);
    run();
    ASSERT_EQ(command_count(), 2u);
    EXPECT_TRUE(last_activity().is_null());
    expect_status(PresenceState::Idle, messages::hidden_artist, true);
    EXPECT_EQ(controller->status().now_playing->author, "Guilty Pleasures");
    EXPECT_EQ(controller->last_sent_activity(), std::nullopt);
    // Paused, sought, played on: still nothing.
    run(30);
    pause_at(10'000, hidden_artist);
    run(3);
    EXPECT_EQ(command_count(), 2u);
    EXPECT_EQ(controller->presence_card().kept_off, std::string(messages::hidden_artist));

    play(shown);
    run();
    ASSERT_EQ(command_count(), 3u);
    EXPECT_EQ(last_activity()["details"], "Sunrise");
    expect_status(PresenceState::Connected, messages::live, true);

    // Taking the entry off the list shows the track at once.
    play(hidden_artist);
    run();
    ASSERT_EQ(command_count(), 4u);
    EXPECT_TRUE(last_activity().is_null());
    before_sleep = [this] { controller->set_card_options({.hidden_texts = {"secret song"}}); };
    worker->step();
    run();
    ASSERT_EQ(command_count(), 5u);
    EXPECT_EQ(last_activity()["state"], "Guilty Pleasures");
}

// A private session sends nothing for its whole length, whatever plays: entering it clears the
// card once, and when it ends the track that plays then is published within 2 s. A session that
// was already running when the program started sends nothing from the first cycle.
TEST_F(WorkerScenario, APrivateSessionClearsOnceSendsNothingAndEndsOnTime) {
    const auto now_s = [this] { return static_cast<std::int64_t>(wall_ms.load() / 1'000); };
    const std::int64_t first_end = now_s() + 600;
    controller->set_card_options({.private_until = first_end});
    play();
    run(5);
    EXPECT_EQ(command_count(), 0u);
    const std::string sentence = private_sentence(first_end, wall_ms.load());
    ASSERT_EQ(sentence.rfind("Private until ", 0), 0u);
    expect_status(PresenceState::Idle, sentence, true);
    EXPECT_EQ(controller->presence_card().kept_off, sentence);

    // Turned off by the user: published at once.
    before_sleep = [this] { controller->set_card_options({}); };
    worker->step();
    run();
    ASSERT_EQ(command_count(), 1u);
    expect_status(PresenceState::Connected, messages::live, true);

    // An hour's session, entered while a track is shown.
    const std::int64_t end = now_s() + 3600;
    controller->set_card_options({.private_until = end});
    run();
    ASSERT_EQ(command_count(), 2u);
    EXPECT_TRUE(last_activity().is_null());
    EXPECT_EQ(controller->status().message, private_sentence(end, wall_ms.load()));
    EXPECT_TRUE(controller->status().now_playing.has_value());
    int songs = 0;
    while (now_s() < end) {
        // New tracks, gaps and pauses along the way, and one last track before the end.
        const std::int64_t left = end - now_s();
        if (left == 10) {
            play({.title = "Last"}, 0);
        } else if (left % 300 == 0) {
            play({.title = "Song " + std::to_string(++songs)}, 0);
        } else if (left % 300 == 100) {
            nothing_playing();
        } else if (left % 300 == 50) {
            pause_at(1'000, {.title = "Paused"});
        }
        run();
        ASSERT_EQ(command_count(), 2u) << "sent with " << left << " s left";
        ASSERT_EQ(controller->status().message.rfind("Private until ", 0), 0u);
    }
    const std::uint64_t ended_ms = static_cast<std::uint64_t>(end) * 1'000;
    std::optional<std::uint64_t> published_at;
    while (!published_at && wall_ms.load() < ended_ms + 10'000) {
        const std::uint64_t cycle_at = wall_ms.load();
        run();
        if (command_count() > 2u) {
            published_at = cycle_at;
        }
    }
    ASSERT_TRUE(published_at.has_value()) << "nothing was published after the session";
    EXPECT_LE(*published_at, ended_ms + 2'000);
    ASSERT_EQ(command_count(), 3u);
    EXPECT_EQ(last_activity()["details"], "Last");
    expect_status(PresenceState::Connected, messages::live, true);
    EXPECT_EQ(controller->presence_card().kept_off, std::nullopt);
}

TEST_F(WorkerScenario, TheStatusNamesASandboxedDiscord) {
    play();
    run();
    EXPECT_FALSE(to_json(controller->status()).contains("discordClient"));

    const std::string flatpak = dir.file("flatpak-ipc-0");
    FakeDiscord sandboxed(flatpak);
    WorkerHooks hooks{
        .wall_ms = [this] { return wall_ms.load(); },
        .monotonic =
            [this] {
                return std::chrono::steady_clock::time_point(
                    std::chrono::milliseconds(monotonic_ms.load()));
            },
        .wait = [this](std::uint64_t seconds, std::uint64_t) { advance(seconds * 1000); },
        .connect_discord =
            [flatpak] {
                return ipc::DiscordIpc::connect_first_of(
                    testing::test_client_id, {{flatpak, "Discord (Flatpak)"}}, 2s,
                    [] { return std::chrono::steady_clock::now(); });
            },
    };
    worker.emplace(controller, std::move(hooks));
    worker->step();
    EXPECT_EQ(controller->status().discord_client, "Discord (Flatpak)");
    EXPECT_EQ(to_json(controller->status())["discordClient"], "Discord (Flatpak)");
    EXPECT_EQ(sandboxed.commands().size(), 1u);
}

// Whatever holds Discord's activity back or keeps it up (the pacer, a gap, an outage, a Discord
// that is not running, a track that ended), the status carries the track Discord shows.
enum class Do {
    Nothing,
    PublishFiveQuickly, // Track 0 to Track 4, 200 ms apart: the pacer's window is full
    PlayNew,            // Track 5
    PlayNearTheEnd,     // Night Drive, 3 s before its end
    PauseNearTheEnd,
    PlayAStream,           // no length
    PlayNewWithoutDiscord, // Track 5, and no Discord running
    Outage,
    Gap,
    SwitchOff,
    Unlink,
};

struct Step {
    Do what;
    std::string_view message; // the status to reach
    std::optional<std::string> track;
    int seconds = 1;         // reached within this much simulated time...
    bool throughout = false; // ...or kept for all of it
};

struct TruthCase {
    const char* name;
    std::vector<Step> steps;
    int clears; // clears Discord received in all
};

class WhatDiscordShows : public WorkerScenario, public ::testing::WithParamInterface<TruthCase> {
protected:
    std::optional<std::string> shown_on_discord() const {
        const auto sent = commands();
        if (sent.empty() || sent.back()["args"]["activity"].is_null()) {
            return std::nullopt;
        }
        return sent.back()["args"]["activity"]["details"].get<std::string>();
    }
    std::optional<std::string> status_track() const {
        const auto track = controller->status().now_playing;
        return track ? std::optional(track->title) : std::nullopt;
    }
    int clears() const {
        int count = 0;
        for (const auto& command : commands()) {
            count += command["args"]["activity"].is_null() ? 1 : 0;
        }
        return count;
    }

    void apply(Do what) {
        switch (what) {
        case Do::Nothing:
            break;
        case Do::PublishFiveQuickly:
            for (int song = 0; song < 5; ++song) {
                play({.title = "Track " + std::to_string(song), .transition = {}}, 0);
                EXPECT_EQ(worker->cycle(), 1u);
                advance(200);
            }
            ASSERT_EQ(command_count(), 5u);
            break;
        case Do::PlayNew:
            play({.title = "Track 5", .transition = {}}, 0);
            break;
        case Do::PlayNearTheEnd:
            play({}, 240'000);
            break;
        case Do::PauseNearTheEnd:
            pause_at(240'000);
            break;
        case Do::PlayAStream:
            play({.title = "Radio", .transition = {}, .length_ms = 0}, 240'000);
            break;
        case Do::PlayNewWithoutDiscord:
            discord.reset();
            play({.title = "Track 5", .transition = {}}, 0);
            break;
        case Do::Outage:
            fail_with(503);
            break;
        case Do::Gap:
            nothing_playing();
            break;
        case Do::SwitchOff:
            controller->set_enabled(false);
            break;
        case Do::Unlink:
            controller->unlink();
            break;
        }
    }

    // One cycle; a status that speaks for Discord's activity must carry the track it shows. The
    // pacer's "goes live shortly" and a failed connect show the track that is not there yet.
    void cycle_and_check() {
        run();
        const PresenceStatus status = controller->status();
        const bool waiting_to_show =
            status.message == messages::paced ||
            (status.now_playing && (status.message == messages::open_discord ||
                                    status.message == messages::discord_not_ready));
        if (!waiting_to_show) {
            EXPECT_EQ(status_track(), shown_on_discord()) << status.message;
        }
        if (status.state == PresenceState::Connected) {
            EXPECT_TRUE(worker->connected()) << "live without a connection";
        }
    }

    bool reached(const Step& step) const {
        return controller->status().message == step.message && status_track() == step.track;
    }
};

TEST_P(WhatDiscordShows, TheStatusCarriesTheTrackDiscordShows) {
    for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
        const Step& step = GetParam().steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        apply(step.what);
        const std::int64_t begin = monotonic_ms.load();
        if (step.throughout) {
            while (monotonic_ms.load() - begin < step.seconds * 1'000) {
                cycle_and_check();
                ASSERT_TRUE(reached(step)) << controller->status().message;
            }
            continue;
        }
        do {
            ASSERT_LT(monotonic_ms.load() - begin, step.seconds * 1'000)
                << "not reached: " << step.message << "; shown: " << controller->status().message;
            cycle_and_check();
        } while (!reached(step));
    }
    EXPECT_EQ(clears(), GetParam().clears);
}

const std::string track_4 = "Track 4";
const std::string night_drive = "Night Drive";

INSTANTIATE_TEST_SUITE_P(
    HoldsOutagesAndClears, WhatDiscordShows,
    ::testing::Values(TruthCase{"AHeldBackTrackThenAnOutage",
                                {{Do::PublishFiveQuickly, messages::live, track_4},
                                 {Do::PlayNew, messages::paced, "Track 5"},
                                 {Do::Outage, messages::unreachable, track_4, 30, true}},
                                0},
                      TruthCase{"AHeldBackTrackThenAGap",
                                {{Do::PublishFiveQuickly, messages::live, track_4},
                                 {Do::PlayNew, messages::paced, "Track 5"},
                                 {Do::Gap, messages::holding, track_4, 13, true},
                                 {Do::Nothing, messages::idle, {}, 8}},
                                1},
                      TruthCase{"NoDiscordThenAGap",
                                {{Do::PlayNewWithoutDiscord, messages::open_discord, "Track 5"},
                                 {Do::Gap, messages::open_discord, {}, 14, true},
                                 {Do::Nothing, messages::idle, {}, 2}},
                                0},
                      TruthCase{"AClearHeldBackAfterSwitchingOff",
                                {{Do::PublishFiveQuickly, messages::live, track_4},
                                 {Do::SwitchOff, messages::clear_paced, track_4},
                                 {Do::Nothing, messages::presence_off, {}, 20}},
                                1},
                      TruthCase{"AClearHeldBackAfterAnUnlink",
                                {{Do::PublishFiveQuickly, messages::live, track_4},
                                 {Do::Unlink, messages::connect_discord, track_4},
                                 {Do::Nothing, messages::connect_discord, {}, 20}},
                                1},
                      TruthCase{"AClearHeldBackAtTheEndOfAHold",
                                {{Do::PublishFiveQuickly, messages::live, track_4},
                                 {Do::Gap, messages::holding, track_4, 14, true},
                                 {Do::Nothing, messages::clear_paced, track_4, 2},
                                 {Do::Nothing, messages::idle, {}, 5}},
                                1},
                      TruthCase{"AnEndedTrackInAGapIsClearedOnce",
                                {{Do::PlayNearTheEnd, messages::live, night_drive},
                                 {Do::Gap, messages::holding, night_drive},
                                 {Do::Nothing, messages::track_ended, {}, 4},
                                 {Do::Nothing, messages::idle, {}, 15}},
                                1},
                      TruthCase{"AnEndedTrackInAnOutageIsClearedOnce",
                                {{Do::PlayNearTheEnd, messages::live, night_drive},
                                 {Do::Outage, messages::unreachable, night_drive},
                                 {Do::Nothing, messages::unreachable_track_ended, {}, 6},
                                 {Do::Nothing, messages::unreachable_track_ended, {}, 60, true}},
                                1},
                      TruthCase{"APausedTrackOutlastsItsEndInAnOutage",
                                {{Do::PauseNearTheEnd, messages::live, night_drive},
                                 {Do::Outage, messages::unreachable, night_drive, 60, true}},
                                0},
                      TruthCase{"AStreamOutlastsAnOutage",
                                {{Do::PlayAStream, messages::live, "Radio"},
                                 {Do::Outage, messages::unreachable, "Radio", 60, true}},
                                0}),
    [](const ::testing::TestParamInfo<TruthCase>& info) { return std::string(info.param.name); });

// A change made while a cycle runs must win over that cycle: the cycle read the switch and the
// token at its top, so its status and its publishing are about inputs that no longer hold.
enum class Change { SwitchOff, Unlink, NewLink };
enum class Phase { BeforeTheFetch, DuringTheFetch, DuringTheHandshake, DuringTheDiscordCommand };

class StaleCycle : public WorkerScenario,
                   public ::testing::WithParamInterface<std::tuple<Change, Phase>> {
protected:
    Change change() const { return std::get<0>(GetParam()); }
    Phase phase() const { return std::get<1>(GetParam()); }

    void make_change() {
        switch (change()) {
        case Change::SwitchOff:
            controller->set_enabled(false);
            break;
        case Change::Unlink:
            if (phase() == Phase::DuringTheFetch) {
                // The stand-in answers one request at a time and is holding the feed request, so
                // the real unlink runs beside it: the feed is answered once unlink has forgotten
                // the token and written its status, and unlink's DELETE is answered after it.
                service.route("/api/presence/device", [](const testing::ReceivedRequest&) {
                    return testing::json_reply(204, "");
                });
                unlinking = std::async(std::launch::async, [this] { controller->unlink(); });
                while (controller->has_device_token() || controller->status().paired) {
                    std::this_thread::yield();
                }
            } else {
                controller->unlink();
            }
            break;
        case Change::NewLink:
            ASSERT_TRUE(controller->restore_device_token(new_token).has_value());
            break;
        }
    }

    // What the change itself wrote, which the stale cycle must leave standing.
    void expect_the_change_status() {
        switch (change()) {
        case Change::SwitchOff:
            expect_status(PresenceState::Disabled, messages::presence_off, false, true, false);
            break;
        case Change::Unlink:
            expect_status(PresenceState::NeedsDiscordToken, messages::connect_discord, false,
                          false);
            break;
        case Change::NewLink:
            expect_status(PresenceState::Connecting, messages::checking, false);
            break;
        }
    }

    const std::string new_token = std::string(44, 'N');
    const Song next_song{.title = "Sunrise", .transition = {}};
    std::future<void> unlinking; // an unlink made while the feed request is held
};

TEST_P(StaleCycle, TheChangeWinsOverTheCycleItInterrupted) {
    play();
    run();
    ASSERT_EQ(command_count(), 1u);
    play(next_song, 0); // the interrupted cycle would publish this

    switch (phase()) {
    case Phase::BeforeTheFetch:
        // The change lands after a cycle wrote its status and before the worker sleeps.
        before_sleep = [this] { make_change(); };
        worker->step();
        ASSERT_FALSE(before_sleep);
        EXPECT_EQ(command_count(), 2u);
        break;
    case Phase::DuringTheFetch: {
        const Song song = next_song;
        answer([this, song] {
            make_change();
            const nlohmann::json body = {
                {"ok", true}, {"state", "playing"}, {"current", song_json(song, 0)}};
            return testing::json_reply(200, body.dump());
        });
        EXPECT_EQ(worker->cycle(), 0u); // starts over at once
        EXPECT_EQ(command_count(), 1u); // the answer about the old inputs is not published
        if (unlinking.valid()) {
            unlinking.get();
            EXPECT_EQ(service.requests_to("/api/presence/device").size(), 1u);
        }
        play(next_song, 0);
        break;
    }
    case Phase::DuringTheHandshake: {
        // Discord restarted, so the cycle connects again; the change comes while it shakes hands.
        discord.reset();
        auto like_discord = testing::discord_like();
        discord.emplace(socket_path(), [this, like_discord](const testing::ReceivedFrame& frame) {
            if (frame.opcode == 0) {
                make_change();
            }
            return like_discord(frame);
        });
        EXPECT_EQ(worker->cycle(), 0u);
        EXPECT_EQ(command_count(), 0u); // the handshake went through, the update did not
        EXPECT_TRUE(worker->connected());
        discord->set_script(testing::discord_like());
        break;
    }
    case Phase::DuringTheDiscordCommand: {
        auto ack = testing::discord_like();
        discord->set_script([this, ack](const testing::ReceivedFrame& frame) {
            if (frame.opcode == 1) {
                make_change();
            }
            return ack(frame);
        });
        EXPECT_EQ(worker->cycle(), 0u);
        EXPECT_EQ(command_count(), 2u); // already on its way when the change came
        discord->set_script(testing::discord_like());
        break;
    }
    }
    if (phase() != Phase::BeforeTheFetch) {
        expect_the_change_status();
    }

    // The next cycle works from the new inputs. A Discord that never got the new track has
    // nothing to clear.
    run();
    const bool shown_on_this_discord = phase() != Phase::DuringTheHandshake;
    switch (change()) {
    case Change::SwitchOff:
        expect_status(PresenceState::Disabled, messages::presence_off, false, true, false);
        EXPECT_TRUE(shown_on_this_discord ? last_activity().is_null() : command_count() == 0);
        break;
    case Change::Unlink:
        expect_status(PresenceState::NeedsDiscordToken, messages::connect_discord, false, false);
        EXPECT_TRUE(shown_on_this_discord ? last_activity().is_null() : command_count() == 0);
        break;
    case Change::NewLink:
        expect_status(PresenceState::Connected, messages::live, true);
        EXPECT_EQ(service.requests_to(feed_path).back().header("authorization"),
                  "Bearer " + new_token);
        EXPECT_EQ(last_activity()["details"], next_song.title);
        break;
    }
}

std::string case_name(const ::testing::TestParamInfo<StaleCycle::ParamType>& info) {
    constexpr const char* changes[] = {"SwitchOff", "Unlink", "NewLink"};
    constexpr const char* phases[] = {"BeforeTheFetch", "DuringTheFetch", "DuringTheHandshake",
                                      "DuringTheDiscordCommand"};
    return std::string(changes[static_cast<int>(std::get<0>(info.param))]) +
           phases[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(
    EachChangeInEachPhase, StaleCycle,
    ::testing::Combine(::testing::Values(Change::SwitchOff, Change::Unlink, Change::NewLink),
                       ::testing::Values(Phase::BeforeTheFetch, Phase::DuringTheFetch,
                                         Phase::DuringTheHandshake,
                                         Phase::DuringTheDiscordCommand)),
    case_name);

} // namespace
} // namespace presence
