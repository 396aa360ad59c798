// The page's commands as the engine runs them, against a real controller talking to the stand-in
// service.

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/bounded_task_pool.hpp"
#include "engine/callback_url.hpp"
#include "engine/commands.hpp"
#include "engine/oauth_callback.hpp"
#include "engine/sentences.hpp"
#include "fakes.hpp"
#include "presence/link/file_token_vault.hpp"
#include "presence/messages.hpp"
#include "support/test_service.hpp"

namespace orvalo::testing {
namespace {

using nlohmann::json;
using presence::testing::json_reply;
using presence::testing::TestService;

const std::string initial_status =
    R"({"state":"needsDiscordToken","message":"Connect your Discord account to publish Rich )"
    R"(Presence.","enabled":true,"platform":"Linux","paired":false,"nowPlaying":null})";

const std::string valid_token(40, 'T');
const std::string issued_token = "issued_" + std::string(48, 'x');

class CommandsTest : public ::testing::Test {
protected:
    void SetUp() override { make_commands(CountingRunner::Mode::Run, true); }

    void use_config(presence::ControllerConfig config) {
        controller = presence::PresenceController::create(std::move(config));
        make_commands(CountingRunner::Mode::Run, true);
    }

    void make_commands(CountingRunner::Mode mode, bool opener_succeeds) {
        runner = std::make_shared<CountingRunner>(*pool, mode);
        opener = std::make_shared<RecordingOpener>(opener_succeeds);
        commands =
            std::make_unique<EngineCommands>(controller, runner, opener, [this] { return now; });
    }

    // Runs one command with its typed arguments (given here by the page's keys, for brevity).
    void start(const std::string& command, const json& args, std::shared_ptr<ReplySink> reply) {
        const EngineCommands& run = *commands;
        if (command == "presence_status") {
            run.presence_status(reply);
        } else if (command == "set_presence_enabled") {
            run.set_presence_enabled(args.at("enabled").get<bool>(), reply);
        } else if (command == "restore_presence_device") {
            run.restore_presence_device(args.at("deviceToken").get<std::string>(), reply);
        } else if (command == "unlink_presence") {
            run.unlink_presence(reply);
        } else if (command == "start_discord_oauth") {
            run.start_discord_oauth(reply);
        } else if (command == "pair_presence") {
            run.pair_presence(args.at("code").get<std::string>(), reply);
        } else if (command == "get_audio_ticket") {
            run.get_audio_ticket(reply);
        } else if (command == "presence_link_place") {
            run.presence_link_place(reply);
        } else if (command == "presence_card") {
            run.presence_card(reply);
        } else {
            FAIL() << "no command " << command;
        }
    }

    // Runs one command and returns its only answer.
    Answer call(const std::string& command, const json& args = json::object()) {
        auto reply = std::make_shared<RecordingReply>();
        start(command, args, reply);
        auto answer = reply->wait();
        EXPECT_TRUE(answer.has_value()) << "no answer to " << command;
        EXPECT_EQ(reply->count(), 1u);
        return answer.value_or(Answer{false, "<none>"});
    }

    // Nothing reached the controller's state, the service, the browser or the task pool.
    void expect_untouched() {
        EXPECT_EQ(presence::to_json(controller->status()).dump(), initial_status);
        EXPECT_TRUE(controller->enabled());
        EXPECT_FALSE(controller->has_device_token());
        EXPECT_TRUE(service.requests().empty());
        EXPECT_TRUE(opener->opened().empty());
        EXPECT_EQ(runner->spawned(), 0u);
    }

    TestService service;
    std::shared_ptr<BoundedTaskPool> pool = std::make_shared<BoundedTaskPool>();
    std::shared_ptr<presence::PresenceController> controller =
        presence::PresenceController::create(unhurried_config(service));
    std::shared_ptr<CountingRunner> runner;
    std::shared_ptr<RecordingOpener> opener;
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    std::unique_ptr<EngineCommands> commands;
};

TEST_F(CommandsTest, TheCardSaysWhatDiscordWasToldAndTheChoiceInForce) {
    // Nothing sent yet: Discord shows nothing of this program's.
    EXPECT_EQ(
        call("presence_card").text,
        R"({"activity":null,"held":false,"memberListShows":"orvalo","keptOff":null,"refused":null})");
    controller->set_card_options({presence::MemberListShows::Title, presence::WhenPaused::Keep});
    EXPECT_EQ(
        call("presence_card").text,
        R"({"activity":null,"held":false,"memberListShows":"title","keptOff":null,"refused":null})");
    EXPECT_TRUE(service.requests().empty());
    EXPECT_EQ(runner->spawned(), 0u);
}

TEST_F(CommandsTest, SwitchesPresenceOffAndOn) {
    const Answer off = call("set_presence_enabled", {{"enabled", false}});
    ASSERT_TRUE(off.ok);
    EXPECT_EQ(off.text, R"({"state":"disabled","message":"Discord presence is off.",)"
                        R"("enabled":false,"platform":"Linux","paired":false,"nowPlaying":null})");
    EXPECT_FALSE(controller->enabled());
    EXPECT_EQ(call("presence_status").text, off.text);

    const Answer on = call("set_presence_enabled", {{"enabled", true}});
    ASSERT_TRUE(on.ok);
    EXPECT_EQ(json::parse(on.text)["enabled"], true);
    EXPECT_TRUE(controller->enabled());
}

TEST_F(CommandsTest, RestoresAValidDeviceTokenAndRefusesAShortOne) {
    const Answer short_token =
        call("restore_presence_device", {{"deviceToken", std::string(39, 'T')}});
    EXPECT_FALSE(short_token.ok);
    EXPECT_EQ(short_token.text, "The saved Orvalo account link is invalid.");
    expect_untouched();

    const Answer restored = call("restore_presence_device", {{"deviceToken", valid_token}});
    ASSERT_TRUE(restored.ok);
    EXPECT_EQ(restored.text,
              R"({"state":"connecting","message":"Checking what Orvalo is playing.",)"
              R"("enabled":true,"platform":"Linux","paired":true,"nowPlaying":null})");
    EXPECT_TRUE(controller->current_device_token() == valid_token);
}

TEST_F(CommandsTest, UnlinkForgetsTheTokenAndTellsTheService) {
    service.route("/api/presence/device",
                  [](const auto&) { return json_reply(200, R"({"ok":true})"); });
    ASSERT_TRUE(call("restore_presence_device", {{"deviceToken", valid_token}}).ok);

    const Answer unlinked = call("unlink_presence");
    ASSERT_TRUE(unlinked.ok);
    const json status = json::parse(unlinked.text);
    EXPECT_EQ(status["state"], "needsDiscordToken");
    EXPECT_EQ(status["paired"], false);
    EXPECT_FALSE(controller->has_device_token());
    EXPECT_EQ(service.requests_to("/api/presence/device").size(), 1u);
}

// Any answer from the service means it heard of the unlink; only a request that got none leaves
// the link alive there, and the sentence says so. The link is gone here either way.
TEST_F(CommandsTest, UnlinkSaysWhenTheServiceCouldNotBeTold) {
    struct Case {
        std::optional<unsigned> answer; // none: a port that never accepts the connection
        std::string_view message;
    };
    const Case cases[] = {
        {200, presence::messages::connect_discord},
        {503, presence::messages::connect_discord},
        {std::nullopt, presence::messages::unlinked_here_only},
    };
    presence::testing::SilentListener silent;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.value_or(0));
        auto config = presence::testing::test_config(service);
        if (c.answer) {
            service.route("/api/presence/device", [status = *c.answer](const auto&) {
                return json_reply(status, R"({"ok":false})");
            });
        } else {
            config.base_url = silent.base_url();
        }
        use_config(std::move(config));
        ASSERT_TRUE(call("restore_presence_device", {{"deviceToken", valid_token}}).ok);
        const Answer unlinked = call("unlink_presence");
        ASSERT_TRUE(unlinked.ok);
        const json status = json::parse(unlinked.text);
        EXPECT_EQ(status["message"], c.message);
        EXPECT_EQ(status["state"], "needsDiscordToken");
        EXPECT_EQ(status["paired"], false);
        EXPECT_FALSE(controller->has_device_token());
    }
}

// A service that never answers the unlink holds up neither the caller (the window's thread)
// nor the removal of the local link; the page hears the sentence once the request fails. The
// service holds the request until the checks are done (the client's time limit is longer than
// the test's), then drops it: no time is guessed either way.
TEST_F(CommandsTest, UnlinkDoesNotWaitForABlackholedService) {
    service.misbehave("/api/presence/device", presence::testing::Misbehaviour::NeverRespond);
    ASSERT_TRUE(call("restore_presence_device", {{"deviceToken", valid_token}}).ok);

    auto reply = std::make_shared<RecordingReply>();
    start("unlink_presence", json::object(), reply);
    // Back on the calling thread, which keeps turning while the service holds the request.
    ASSERT_TRUE(service.wait_for_requests("/api/presence/device"));
    EXPECT_EQ(reply->count(), 0u);
    EXPECT_FALSE(controller->has_device_token());
    EXPECT_EQ(controller->status().paired, false);

    service.drop_held("/api/presence/device");
    const auto answer = reply->wait(std::chrono::seconds(30));
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->ok);
    EXPECT_EQ(json::parse(answer->text)["message"], presence::messages::unlinked_here_only);
    EXPECT_EQ(reply->count(), 1u);
}

TEST_F(CommandsTest, StartingSignInOpensTheAuthorizationAddress) {
    const Answer answer = call("start_discord_oauth");
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.text, "null");
    const auto opened = opener->opened();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(opened[0].starts_with(service.base_url() + "/oauth2/authorize?client_id="));
}

// A page that asks again and again opens one sign-in page per few seconds; the pending sign-in
// of the page it opened stays. An attempt that opened nothing does not count.
TEST_F(CommandsTest, OpensTheSignInPageAtMostOnceInAFewSeconds) {
    using namespace std::chrono_literals;
    const Answer first = call("start_discord_oauth");
    ASSERT_TRUE(first.ok);
    now += sign_in_page_spacing - 1ms;
    const Answer again = call("start_discord_oauth");
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.text, sentences::sign_in_page_just_opened);
    EXPECT_EQ(opener->opened().size(), 1u);
    now += 1ms;
    EXPECT_TRUE(call("start_discord_oauth").ok);
    EXPECT_EQ(opener->opened().size(), 2u);

    make_commands(CountingRunner::Mode::Run, /*opener_succeeds=*/false);
    for (int i = 0; i < 2; ++i) {
        const Answer failed = call("start_discord_oauth");
        EXPECT_FALSE(failed.ok);
        EXPECT_EQ(failed.text, sentences::browser_failed);
    }
    EXPECT_EQ(opener->opened().size(), 2u);
}

// The same call made while it is still under way gets that call's answer; it is not sent to the
// service again. Once answered, the next call runs afresh.
TEST_F(CommandsTest, IdenticalCallsUnderWayShareOneRun) {
    service.route("/api/presence/audio-ticket", [](const auto&) {
        return json_reply(200, R"({"ok":true,"socketUrl":"wss://relay.test/mix","expiresAt":1})");
    });
    ASSERT_TRUE(call("restore_presence_device", {{"deviceToken", valid_token}}).ok);
    make_commands(CountingRunner::Mode::Hold, true);
    using Call = std::pair<std::string, json>;
    const Call ticket{"get_audio_ticket", json::object()};
    const Call pair_a{"pair_presence", {{"code", "0123456789AB"}}};
    const Call pair_b{"pair_presence", {{"code", "0123456789AC"}}};
    std::vector<std::shared_ptr<RecordingReply>> replies;
    for (const Call* call : {&ticket, &ticket, &ticket, &pair_a, &pair_b, &pair_a}) {
        replies.push_back(std::make_shared<RecordingReply>());
        start(call->first, call->second, replies.back());
    }
    EXPECT_EQ(runner->spawned(), 3u); // one ticket, two different pairing codes
    runner->run_held();
    for (const auto& reply : replies) {
        ASSERT_TRUE(reply->wait().has_value());
        EXPECT_EQ(reply->count(), 1u);
    }
    for (int i : {1, 2}) {
        EXPECT_EQ(replies[i]->wait()->text, replies[0]->wait()->text);
        EXPECT_TRUE(replies[i]->wait()->ok);
    }
    EXPECT_EQ(replies[5]->wait()->text, replies[3]->wait()->text);
    EXPECT_EQ(service.requests_to("/api/presence/audio-ticket").size(), 1u);
    EXPECT_EQ(service.requests_to("/api/presence/pair").size(), 2u);

    // A finished run whose task goes only after the next identical call began leaves that call
    // alone.
    auto answered = std::make_shared<RecordingReply>();
    start(ticket.first, ticket.second, answered);
    runner->run_held_here();
    ASSERT_TRUE(answered->wait().has_value());
    auto later = std::make_shared<RecordingReply>();
    start(ticket.first, ticket.second, later);
    runner->release_ran();
    EXPECT_EQ(later->count(), 0u);
    runner->run_held();
    ASSERT_TRUE(later->wait().has_value());
    EXPECT_TRUE(later->wait()->ok) << later->wait()->text;
    EXPECT_EQ(service.requests_to("/api/presence/audio-ticket").size(), 3u);
}

// The sign-in recorded before the browser failed stays pending, so its callback still completes.
TEST_F(CommandsTest, NoBrowserIsReportedAndTheSignInStaysPending) {
    make_commands(CountingRunner::Mode::Run, false);
    service.route("/api/oauth2/token", [](const auto&) {
        return json_reply(200, R"({"access_token":"discord-access","token_type":"Bearer"})");
    });
    service.route("/api/presence/oauth/link", [](const auto&) {
        return json_reply(200, R"({"ok":true,"deviceToken":")" + issued_token +
                                   R"(","expiresAt":"2027-01-01T00:00:00Z"})");
    });

    const Answer answer = call("start_discord_oauth");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, sentences::browser_failed);
    const auto opened = opener->opened();
    ASSERT_EQ(opened.size(), 1u);

    std::string state;
    for (const auto& [name, value] : parse_form_query(opened[0].substr(opened[0].find('?') + 1))) {
        if (name == "state") {
            state = value;
        }
    }
    auto events = std::make_shared<RecordingEvents>();
    OAuthCallbackHandler handler(events, controller, pool, presence::testing::test_client_id);
    handler.handle(json::array({"discord-" + std::string(presence::testing::test_client_id) +
                                ":/authorize/callback?code=abc&state=" + state})
                       .dump());
    const auto emitted = events->wait_for(1);
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(json::parse(emitted[0].payload)["ok"], true);
    EXPECT_TRUE(controller->current_device_token() == issued_token);
}

TEST_F(CommandsTest, PairsOnABlockingTask) {
    service.route("/api/presence/pair", [](const auto&) {
        return json_reply(200, R"({"ok":true,"deviceToken":")" + issued_token +
                                   R"(","guildId":"42","expiresAt":"2027-01-01T00:00:00Z"})");
    });
    const Answer bad = call("pair_presence", {{"code", "xyz"}});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.text, "Enter the 12-character code from /presence.");

    const Answer paired = call("pair_presence", {{"code", "0123-4567-89ab"}});
    ASSERT_TRUE(paired.ok);
    EXPECT_EQ(paired.text,
              R"({"deviceToken":"linked","guildId":"42","expiresAt":"2027-01-01T00:00:00Z"})");
    EXPECT_EQ(runner->spawned(), 2u);
    EXPECT_TRUE(controller->current_device_token() == issued_token);
}

// The page asks where the link lasts before it lets go of an old copy, so "file" or "keyring"
// must mean the write was confirmed, and a refused write must say "session".
TEST_F(CommandsTest, SaysWhereTheLinkLastsOnceTheWriteIsDone) {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvalo-place-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path root = pattern;
    std::ofstream(root / "a-file") << "not a folder";
    struct Case {
        const char* name;
        std::filesystem::path folder;
        std::string told;
    };
    const Case cases[] = {
        {"written", root / "state",
         R"({"kept":"file","folder":")" + (root / "state").string() + R"("})"},
        {"refused", root / "a-file" / "state",
         R"({"kept":"session","reason":"the link could not be saved in )" +
             (root / "a-file" / "state").string() + R"(: a file is in the way of the folder"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        presence::ControllerConfig config = presence::testing::test_config(service);
        config.token_vault = presence::make_file_token_vault(c.folder);
        use_config(std::move(config));
        const Answer unlinked = call("presence_link_place");
        ASSERT_TRUE(unlinked.ok);
        EXPECT_EQ(unlinked.text, "null");
        ASSERT_TRUE(call("restore_presence_device", {{"deviceToken", valid_token}}).ok);
        const Answer told = call("presence_link_place");
        ASSERT_TRUE(told.ok);
        EXPECT_EQ(told.text, c.told);
    }
    std::filesystem::remove_all(root);
}

TEST_F(CommandsTest, FetchesAnAudioTicketOnABlockingTask) {
    service.route("/api/presence/audio-ticket", [](const auto&) {
        return json_reply(
            200, R"({"ok":true,"socketUrl":"wss://relay.test/mix","expiresAt":1700000000})");
    });
    const Answer unlinked = call("get_audio_ticket");
    EXPECT_FALSE(unlinked.ok);
    EXPECT_EQ(unlinked.text, "Connect your Discord account first.");

    ASSERT_TRUE(call("restore_presence_device", {{"deviceToken", valid_token}}).ok);
    const Answer ticket = call("get_audio_ticket");
    ASSERT_TRUE(ticket.ok);
    EXPECT_EQ(ticket.text, R"({"socketUrl":"wss://relay.test/mix","expiresAt":1700000000})");
}

// A network command whose task never gives a result still gets exactly one answer.
TEST_F(CommandsTest, ATaskWithoutAResultIsAnsweredWithTheStoppedSentence) {
    struct Case {
        CountingRunner::Mode mode;
        const char* command;
        json args;
        std::string_view sentence;
    };
    const Case cases[] = {
        {CountingRunner::Mode::Refuse,
         "pair_presence",
         {{"code", "0123456789AB"}},
         sentences::pairing_stopped},
        {CountingRunner::Mode::DropUnrun,
         "pair_presence",
         {{"code", "0123456789AB"}},
         sentences::pairing_stopped},
        {CountingRunner::Mode::Refuse, "get_audio_ticket", json::object(),
         sentences::audio_relay_stopped},
        {CountingRunner::Mode::DropUnrun, "get_audio_ticket", json::object(),
         sentences::audio_relay_stopped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        make_commands(c.mode, true);
        const Answer answer = call(c.command, c.args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, c.sentence);
        EXPECT_EQ(runner->spawned(), 1u);
    }
    EXPECT_TRUE(service.requests().empty());
}

// A pairing request the service never answers does not hold up an audio ticket. The service
// holds the pairing until the ticket has its answer (the client's time limit is longer than the
// test's), then drops it.
TEST_F(CommandsTest, NetworkCommandsDoNotWaitForEachOther) {
    service.misbehave("/api/presence/pair", presence::testing::Misbehaviour::NeverRespond);
    service.route("/api/presence/audio-ticket", [](const auto&) {
        return json_reply(200, R"({"ok":true,"socketUrl":"wss://relay.test/mix","expiresAt":1})");
    });
    ASSERT_TRUE(call("restore_presence_device", {{"deviceToken", valid_token}}).ok);

    auto pairing = std::make_shared<RecordingReply>();
    start("pair_presence", {{"code", "0123456789AB"}}, pairing);
    ASSERT_TRUE(service.wait_for_requests("/api/presence/pair"));
    const Answer ticket = call("get_audio_ticket");
    EXPECT_TRUE(ticket.ok);
    EXPECT_EQ(pairing->count(), 0u); // still waiting for the silent service

    service.drop_held("/api/presence/pair");
    const auto late = pairing->wait(20s);
    ASSERT_TRUE(late.has_value());
    EXPECT_FALSE(late->ok);
    EXPECT_EQ(late->text, "Orvalo could not verify that code. Try again in a moment.");
}

} // namespace
} // namespace orvalo::testing
