// Sign-in completions started by the callback handler, against a real controller and the
// stand-in service playing both Discord and Orvalo.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/bounded_task_pool.hpp"
#include "engine/callback_url.hpp"
#include "engine/oauth_callback.hpp"
#include "fakes.hpp"
#include "support/test_service.hpp"

namespace orvalo::testing {
namespace {

using nlohmann::json;
using presence::testing::json_reply;

// The device token the link route hands out; the first test checks that the controller holds
// exactly this while the page's event says only "linked".
const std::string issued_token = "issued_" + std::string(48, 'y');
// Callback URLs must carry this scheme to be taken as meant for the sign-in; the https URLs below
// are dropped without a word.
const std::string scheme = "discord-" + std::string(presence::testing::test_client_id);

// Members are built in declaration order, so the handler comes last and gets the parts above it.
// Destruction runs the other way, so the pool, which waits for running tasks when destroyed, goes
// before the service, and a completion still talking to the service ends while the service is
// alive.
class CallbackHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The token exchange succeeds whatever code it is sent, so an outcome rests on the handler
        // and controller, and code_sent shows what was sent.
        service.route("/api/oauth2/token", [](const auto&) {
            return json_reply(200, R"({"access_token":"discord-access","token_type":"Bearer"})");
        });
        service.route("/api/presence/oauth/link", [](const auto&) {
            return json_reply(200, R"({"ok":true,"deviceToken":")" + issued_token +
                                       R"(","expiresAt":"2027-01-01T00:00:00Z"})");
        });
    }

    // Records a pending sign-in and returns its state.
    std::string begin_sign_in() {
        // If the address had no '?', find gives npos and npos + 1 wraps to 0, so the whole address
        // is read as the query and the loop finds no state.
        const std::string address = controller->start_discord_oauth();
        for (const auto& [name, value] : parse_form_query(address.substr(address.find('?') + 1))) {
            if (name == "state") {
                return value;
            }
        }
        // A non-fatal failure: the test goes on with an empty state instead of stopping here.
        ADD_FAILURE() << "no state in the authorization address";
        return {};
    }

    // nlohmann turns the list into a JSON array of strings, for example ["a","b"], the form the
    // handler reads; one URL still arrives as a one-element array.
    void deliver(std::initializer_list<std::string> urls) { handler.handle(json(urls).dump()); }

    // The code the token request carried.
    std::string code_sent(std::size_t index) {
        // With no request recorded, index 0 gives 0 <= 0 and the placeholder, which then shows in
        // the failing EXPECT_EQ instead of aborting the test.
        const auto requests = service.requests_to("/api/oauth2/token");
        if (requests.size() <= index) {
            return "<no request>";
        }
        // The token request body is form-encoded, so this is the decoded code the handler read
        // from the callback.
        for (const auto& [name, value] : parse_form_query(requests[index].body)) {
            if (name == "code") {
                return value;
            }
        }
        return "<no code>";
    }

    presence::testing::TestService service;
    BoundedTaskPool pool;
    // The runner hands tasks to the pool and counts them, so a test can tell whether any
    // completion was started.
    std::shared_ptr<CountingRunner> runner = std::make_shared<CountingRunner>(pool);
    std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
    std::shared_ptr<presence::PresenceController> controller =
        presence::PresenceController::create(unhurried_config(service));
    OAuthCallbackHandler handler{events, controller, runner, presence::testing::test_client_id};
};

TEST_F(CallbackHandlerTest, ACompletedSignInInstallsTheTokenAndEmitsItsKeysInOrder) {
    const std::string state = begin_sign_in();
    // Host and path are arbitrary here; the code a%2Bb+c decodes %2B to '+' and '+' to a space,
    // giving the "a+b c" checked below.
    deliver({scheme + "://other-host/some/path?code=a%2Bb+c&state=" + state});

    const auto emitted = events->wait_for(1);
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].name, "discord-oauth-result");
    // The page learns that a link was made, never the token itself.
    EXPECT_EQ(emitted[0].payload,
              R"({"deviceToken":"linked","expiresAt":"2027-01-01T00:00:00Z","ok":true})");
    EXPECT_EQ(code_sent(0), "a+b c");
    EXPECT_TRUE(controller->current_device_token() == issued_token);
}

TEST_F(CallbackHandlerTest, ACallbackWithoutStateFailsAndUsesUpThePendingSignIn) {
    const std::string state = begin_sign_in();
    // A code without a state still counts as meant for the sign-in: it fails the state check and
    // uses up the pending sign-in.
    deliver({scheme + ":/authorize/callback?code=abc"});
    auto emitted = events->wait_for(1);
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].payload,
              R"({"error":"Discord sign-in state did not match. Try again.","ok":false})");

    deliver({scheme + ":/authorize/callback?code=abc&state=" + state});
    emitted = events->wait_for(2);
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_EQ(emitted[1].payload, R"({"error":"No Discord sign-in was in progress.","ok":false})");
    // Neither callback reached the token exchange: the first failed on state, the second found no
    // sign-in.
    EXPECT_TRUE(service.requests_to("/api/oauth2/token").empty());
}

// Declined sign-ins, stray URLs and malformed deliveries start nothing, so the pending sign-in
// survives for the real callback. Those meant for the sign-in end the page's wait with a reason;
// the others are not the page's business and say nothing.
TEST_F(CallbackHandlerTest, DeliveriesThatCompleteNothingKeepThePendingSignIn) {
    const std::string state = begin_sign_in();
    const std::string cancelled = R"({"error":"Discord sign-in was cancelled.","ok":false})";
    const std::string unreadable =
        R"({"error":"The sign-in answer from the browser could not be read.","ok":false})";
    const struct {
        std::string payload;
        std::string event; // empty: none
    } cases[] = {
        {json::array({scheme + ":/authorize/callback?error=access_denied&state=" + state}).dump(),
         cancelled},
        {json::array({scheme + ":/authorize/callback?state=" + state}).dump(), unreadable},
        {json::array({scheme + ":/cb?code=abc&state=" + state, "no scheme here"}).dump(),
         unreadable},
        {json::array({scheme + ":/cb?state=" + state + "&code=" + std::string(8 * 1024, 'c')})
             .dump(),
         unreadable},
        {json::array({"https://discord.com/authorize/callback?code=abc&state=" + state}).dump(),
         ""},
        {"not json", ""},
        {"[]", ""},
    };
    // Counts only the cases that must emit, so each wait_for asks for the running total.
    std::size_t expected_events = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.substr(0, 120));
        handler.handle(c.payload);
        if (!c.event.empty()) {
            const auto emitted = events->wait_for(++expected_events);
            ASSERT_EQ(emitted.size(), expected_events);
            EXPECT_EQ(emitted.back().name, "discord-oauth-result");
            EXPECT_EQ(emitted.back().payload, c.event);
        }
    }
    // No case started a completion, not even those carrying a code: one sits beside a non-URL
    // entry and one has an 8 KiB code, and either makes the whole delivery unreadable.
    EXPECT_EQ(runner->spawned(), 0u);
    // Equal to the running total, so no silent case emitted an event of its own.
    EXPECT_EQ(events->wait_for(expected_events).size(), expected_events);

    // The same state now completes, so none of the deliveries above used up the pending sign-in.
    deliver({scheme + ":/authorize/callback?code=abc&state=" + state});
    const auto emitted = events->wait_for(expected_events + 1);
    ASSERT_EQ(emitted.size(), expected_events + 1);
    EXPECT_EQ(json::parse(emitted.back().payload)["ok"], true);
}

// With no blocking task to run it on, a callback is answered with a reason at once, and the
// pending sign-in stays for the next one.
TEST_F(CallbackHandlerTest, ACompletionThatCannotStartIsReported) {
    const std::string state = begin_sign_in();
    // A runner in Refuse mode turns the completion down, so the handler itself must emit the
    // reason.
    auto refusing = std::make_shared<CountingRunner>(pool, CountingRunner::Mode::Refuse);
    OAuthCallbackHandler busy{events, controller, refusing, presence::testing::test_client_id};
    busy.handle(json::array({scheme + ":/authorize/callback?code=abc&state=" + state}).dump());
    auto emitted = events->wait_for(1);
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].payload,
              R"({"error":"The sign-in could not be completed just now. Try again.","ok":false})");

    // This handler shares the controller, and its success shows the refusal left the pending
    // sign-in in place.
    deliver({scheme + ":/authorize/callback?code=abc&state=" + state});
    emitted = events->wait_for(2);
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_EQ(json::parse(emitted[1].payload)["ok"], true);
}

TEST_F(CallbackHandlerTest, TwoCallbacksRaceForOnePendingSignIn) {
    const std::string state = begin_sign_in();
    const std::string url = scheme + ":/authorize/callback?code=abc&state=" + state;
    // Both copies carry the same state, and only one can take the pending sign-in.
    deliver({url, url});

    const auto emitted = events->wait_for(2);
    ASSERT_EQ(emitted.size(), 2u);
    int succeeded = 0;
    int lost = 0;
    // A payload matching neither form counts toward neither total, so the two checks below also
    // catch an unexpected error.
    for (const auto& event : emitted) {
        if (json::parse(event.payload)["ok"] == true) {
            ++succeeded;
        } else if (event.payload ==
                   R"({"error":"No Discord sign-in was in progress.","ok":false})") {
            ++lost;
        }
    }
    EXPECT_EQ(succeeded, 1);
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(service.requests_to("/api/oauth2/token").size(), 1u);
}

// The page hears that completions started, and how many results to wait for, before it can hear
// a result; deliveries that start nothing announce nothing.
TEST_F(CallbackHandlerTest, AnAcceptedDeliveryIsAnnouncedOnceBeforeItsCompletionsStart) {
    std::vector<std::size_t> spawned_when_announced;
    std::vector<std::size_t> announced;
    OAuthCallbackHandler announcing{events, controller, runner, presence::testing::test_client_id,
                                    [&](std::size_t completions) {
                                        // Recording the spawn count at the moment of the
                                        // announcement shows it comes before any completion
                                        // reaches the runner.
                                        spawned_when_announced.push_back(runner->spawned());
                                        announced.push_back(completions);
                                    }};
    const std::string state = begin_sign_in();
    // Malformed, empty and foreign deliveries start nothing, so none of them may announce.
    for (const char* ignored : {"not json", "[]", R"(["https://discord.com/?code=abc"])"}) {
        announcing.handle(ignored);
    }
    // The declined entry is passed over because codes sit beside it, leaving two completions: one
    // announcement of 2, made while nothing was spawned.
    announcing.handle(
        json::array({scheme + ":/cb?error=access_denied", scheme + ":/cb?code=a&state=" + state,
                     scheme + ":/cb?code=b&state=" + state})
            .dump());
    EXPECT_EQ(spawned_when_announced, std::vector<std::size_t>{0});
    EXPECT_EQ(announced, std::vector<std::size_t>{2});
    EXPECT_EQ(events->wait_for(2).size(), 2u);
    EXPECT_EQ(callback_accepted_payload(2), R"({"completions":2})");
}

TEST(OAuthResultPayload, FailureSentencesPassUnchanged) {
    // The sentence holds double quotes and non-ASCII UTF-8 bytes; the payload escapes only the
    // quotes and passes the bytes through unchanged.
    const std::string sentence = "Discord said \"no\" \xE2\x80\x94 twice.";
    EXPECT_EQ(oauth_result_payload(std::unexpected(sentence)), R"({"error":"Discord said \"no\" )"
                                                               "\xE2\x80\x94"
                                                               R"( twice.","ok":false})");
}

} // namespace
} // namespace orvalo::testing
