#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace presence {
namespace {

using testing::json_reply;
using testing::Misbehaviour;
using testing::TestService;

constexpr const char* ticket_path = "/api/presence/audio-ticket";

// Each test gets its own fake service and controller. An ASSERT inside SetUp stops the test before
// its body when the restore fails.
class AudioTicketCall : public ::testing::Test {
protected:
    TestService service;
    std::shared_ptr<PresenceController> controller = fixtures::controller(service);

    void SetUp() override {
        ASSERT_TRUE(controller->restore_device_token(fixtures::device_token).has_value());
    }
};

TEST_F(AudioTicketCall, WithoutTokenNothingIsSent) {
    // With the token cleared, the call fails before building any request, which the empty request
    // log confirms.
    controller->clear_device_token();
    auto ticket = controller->fetch_audio_ticket();
    ASSERT_FALSE(ticket.has_value());
    EXPECT_EQ(ticket.error(), "Connect your Discord account first.");
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(AudioTicketCall, SendsABearerGet) {
    service.route(ticket_path, [](const auto&) {
        return json_reply(
            200, R"({"ok":true,"socketUrl":"wss://relay.example/s?t=1","expiresAt":1700000000})");
    });
    auto ticket = controller->fetch_audio_ticket();
    ASSERT_TRUE(ticket.has_value()) << ticket.error();
    EXPECT_EQ(ticket->socket_url, "wss://relay.example/s?t=1");
    EXPECT_EQ(ticket->expires_at, 1700000000);
    const auto seen = service.requests_to(ticket_path);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    // Written as EXPECT_TRUE over ==, a failure reports only that the expression was false, not
    // the header or token values.
    EXPECT_TRUE(seen[0].header("authorization") == "Bearer " + fixtures::device_token);
    EXPECT_EQ(seen[0].body, "");
}

TEST_F(AudioTicketCall, AnswersMapToTicketsAndSentences) {
    struct Case {
        const char* name;
        unsigned status;
        std::string body;
        std::string error; // empty: a ticket
        // The defaults let error rows stop after the sentence, because url and expires are read
        // only when error is empty.
        std::string url = {};
        std::int64_t expires = 0;
    } cases[] = {
        {"bare_prefix", 200, R"({"ok":true,"socketUrl":"wss://","expiresAt":5})", "", "wss://", 5},
        {"zero_expiry", 200, R"({"ok":true,"socketUrl":"wss://r","expiresAt":0})", "", "wss://r",
         0},
        {"negative_expiry", 200, R"({"ok":true,"socketUrl":"wss://r","expiresAt":-7})", "",
         "wss://r", -7},
        {"capital_scheme", 200, R"({"ok":true,"socketUrl":"WSS://r","expiresAt":5})",
         "Orvalo returned an invalid relay address."},
        {"plain_ws", 200, R"({"ok":true,"socketUrl":"ws://r","expiresAt":5})",
         "Orvalo returned an invalid relay address."},
        {"https", 200, R"({"ok":true,"socketUrl":"https://r","expiresAt":5})",
         "Orvalo returned an invalid relay address."},
        {"short", 200, R"({"ok":true,"socketUrl":"wss:/","expiresAt":5})",
         "Orvalo returned an invalid relay address."},
        {"no_url", 200, R"({"ok":true,"expiresAt":5})",
         "Orvalo returned an invalid relay address."},
        {"no_expiry", 200, R"({"ok":true,"socketUrl":"wss://r"})",
         "Orvalo returned an invalid relay expiry."},
        {"string_expiry", 200, R"({"ok":true,"socketUrl":"wss://r","expiresAt":"5"})",
         "Orvalo returned an invalid audio relay response."},
        {"fraction_expiry", 200, R"({"ok":true,"socketUrl":"wss://r","expiresAt":5.5})",
         "Orvalo returned an invalid audio relay response."},
        {"huge_expiry", 200, R"({"ok":true,"socketUrl":"wss://r","expiresAt":9223372036854775808})",
         "Orvalo returned an invalid audio relay response."},
        {"not_playing", 409, R"({"ok":false,"error":"not_playing"})",
         "Join a Orvalo session to stream audio."},
        {"unauthorized", 401, R"({"ok":false,"error":"unauthorized"})",
         "This account link expired. Connect Discord again."},
        {"relay_unavailable_2xx", 200, R"({"ok":false,"error":"relay_unavailable"})",
         "High-quality audio isn't available on this server yet."},
        {"ok_true_but_503", 503, R"({"ok":true,"socketUrl":"wss://r","expiresAt":5})",
         "Orvalo could not start the audio relay right now."},
        {"no_code", 200, R"({"ok":false})", "Orvalo could not start the audio relay right now."},
        {"html_500", 500, "<html>oops</html>", "Orvalo returned an invalid audio relay response."},
        {"no_ok", 200, R"({"socketUrl":"wss://r","expiresAt":5})",
         "Orvalo returned an invalid audio relay response."},
    };
    for (const auto& c : cases) {
        // Each row installs its own handler before its call. Capturing c by reference holds
        // because the call completes within the same iteration.
        service.route(ticket_path, [&](const auto&) { return json_reply(c.status, c.body); });
        // The status is taken before the call, so the comparison after it catches a change on
        // success as well as on failure.
        const PresenceStatus before = controller->status();
        auto ticket = controller->fetch_audio_ticket();
        if (c.error.empty()) {
            ASSERT_TRUE(ticket.has_value()) << c.name << ": " << ticket.error();
            EXPECT_EQ(ticket->socket_url, c.url) << c.name;
            EXPECT_EQ(ticket->expires_at, c.expires) << c.name;
        } else {
            ASSERT_FALSE(ticket.has_value()) << c.name;
            EXPECT_EQ(ticket.error(), c.error) << c.name;
        }
        // The token and the status stay as they were, also after "unauthorized".
        const auto token = controller->current_device_token();
        EXPECT_TRUE(token && *token == fixtures::device_token) << c.name;
        EXPECT_EQ(controller->status(), before) << c.name;
    }
}

TEST_F(AudioTicketCall, FailuresOfTheExchange) {
    // A service that never answers gives the same "could not reach" sentence as the silent
    // listener below. A stalled body instead gives the invalid-response sentence.
    service.misbehave(ticket_path, Misbehaviour::NeverRespond);
    EXPECT_EQ(controller->fetch_audio_ticket().error(),
              "Orvalo could not reach the audio relay right now.");
    service.misbehave(ticket_path, Misbehaviour::StallBody);
    EXPECT_EQ(controller->fetch_audio_ticket().error(),
              "Orvalo returned an invalid audio relay response.");

    testing::SilentListener silent;
    ControllerConfig config = testing::test_config(service);
    config.base_url = silent.base_url();
    // The base URL comes from the config passed to create, so the silent address needs a
    // controller of its own. It also needs its own token restore, or the call would stop at the
    // missing-token sentence instead.
    auto unreachable = PresenceController::create(config);
    ASSERT_TRUE(unreachable->restore_device_token(fixtures::device_token).has_value());
    EXPECT_EQ(unreachable->fetch_audio_ticket().error(),
              "Orvalo could not reach the audio relay right now.");
}

} // namespace
} // namespace presence
