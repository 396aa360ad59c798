/*
 * Tests how the controller gets, keeps and drops its device token: the token format rule,
 * restoring a saved token, pairing with a code the user types, and unlinking. Pairing normalises
 * the code and POSTs it with no credential, and on success installs the token from the answer.
 * Unlink sends a DELETE carrying the token and forgets the token whatever the service replies.
 * Each refusal is checked to leave the held token and the status as they were, and each failed
 * exchange maps to a fixed user-facing sentence. The fixture's holds helper compares the held
 * token with an expected one.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures.hpp"
#include "presence/link/device_token.hpp"
#include "presence/pairing_code.hpp"

namespace presence {
namespace {

using testing::json_reply;
using testing::Misbehaviour;
using testing::TestService;

constexpr const char* pair_path = "/api/presence/pair";
constexpr const char* device_path = "/api/presence/device";
constexpr const char* invalid_link = "The saved Orvalo account link is invalid.";
constexpr const char* code_error = "Enter the 12-character code from /presence.";

class DeviceLink : public ::testing::Test {
protected:
    TestService service;
    std::shared_ptr<PresenceController> controller = fixtures::controller(service);

    // A failed EXPECT_TRUE(holds(...)) shows only the expression, not the token values.
    bool holds(const std::string& token) const {
        const auto held = controller->current_device_token();
        return held && *held == token;
    }
};

// ---- the token rule and restore

TEST(DeviceTokenRule, LengthsAndAlphabet) {
    // Tokens of 40 to 128 characters pass, and the rows test both ends of that range and one past
    // each. all_classes uses upper and lower case, digits, '-' and '_' at exactly the minimum
    // length: 18 + 22 = 40 characters.
    struct Case {
        std::string name;
        std::string token;
        bool valid;
    } cases[] = {
        {"40", fixtures::token_of_length(40), true},
        {"128", fixtures::token_of_length(128), true},
        {"39", fixtures::token_of_length(39), false},
        {"129", fixtures::token_of_length(129), false},
        {"empty", "", false},
        {"all_classes", "ABCXYZabcxyz0189-_" + std::string(22, 'q'), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_device_token(c.token), c.valid) << c.name;
    }
    // One bad character at position 20 of an otherwise valid 50-character token is enough to
    // refuse it, and that includes NUL.
    for (char bad : {'.', '+', '/', '=', ' ', '\0', '\n', '~'}) {
        std::string token = fixtures::token_of_length(50);
        token[20] = bad;
        EXPECT_FALSE(is_valid_device_token(token)) << "character code " << int(bad);
    }
    // The token is 48 + 2 = 50 bytes, within range by length, so the refusal here comes from the
    // non-ASCII bytes alone.
    std::string multibyte = fixtures::token_of_length(48) + "\xC3\xA9";
    EXPECT_FALSE(is_valid_device_token(multibyte));
}

TEST_F(DeviceLink, RestoreInstallsTheTokenAndReportsConnecting) {
    // Restoring sends no request. The token only has to pass the format rule, and the status moves
    // to Connecting with paired set.
    auto status = controller->restore_device_token(fixtures::device_token);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->state, PresenceState::Connecting);
    EXPECT_EQ(status->message, "Checking what Orvalo is playing.");
    EXPECT_TRUE(status->enabled);
    EXPECT_TRUE(status->paired);
    EXPECT_FALSE(status->now_playing.has_value());
    EXPECT_TRUE(holds(fixtures::device_token));
    EXPECT_TRUE(service.requests().empty());

    // A newer token replaces the older one.
    const std::string newer = fixtures::token_of_length(100, 'z');
    ASSERT_TRUE(controller->restore_device_token(newer).has_value());
    EXPECT_TRUE(holds(newer));
}

TEST_F(DeviceLink, RestoreRefusesABadTokenAndChangesNothing) {
    ASSERT_TRUE(controller->restore_device_token(fixtures::device_token).has_value());
    // A marker status is planted, so the later comparison proves that a refused restore leaves the
    // status untouched rather than reset to a default.
    PresenceStatus marked;
    marked.state = PresenceState::Idle;
    marked.message = "marker";
    controller->update_status(marked);

    auto refused = controller->restore_device_token(fixtures::token_of_length(39));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), invalid_link);
    EXPECT_TRUE(holds(fixtures::device_token));
    EXPECT_EQ(controller->status(), marked);
}

// The restore a caller asks for installs a link only where none is held: a token handed in from
// outside never replaces the link in place, and the refusal changes nothing.
TEST_F(DeviceLink, CallersRestoreOnlyWhereNoLinkIsHeld) {
    // Unlike restore_device_token, which replaces a held token, restore_device_link refuses while
    // any token is held. The loop below shows it refuses even the same token.
    auto first = controller->restore_device_link(fixtures::device_token);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->paired);
    EXPECT_TRUE(holds(fixtures::device_token));
    PresenceStatus marked;
    marked.state = PresenceState::Idle;
    marked.message = "marker";
    controller->update_status(marked);

    for (const std::string& other : {fixtures::token_of_length(100, 'z'), fixtures::device_token}) {
        auto refused = controller->restore_device_link(other);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), "This computer is already linked. Unlink it before restoring "
                                   "another link.");
        EXPECT_TRUE(holds(fixtures::device_token));
        EXPECT_EQ(controller->status(), marked);
    }
    // A bad token still gets the rule's sentence, linked or not.
    EXPECT_EQ(controller->restore_device_link("short").error(), invalid_link);

    (void)controller->unlink();
    // After unlink no token is held, so the caller-facing restore succeeds again.
    ASSERT_TRUE(controller->restore_device_link(fixtures::token_of_length(64, 'n')).has_value());
    EXPECT_TRUE(holds(fixtures::token_of_length(64, 'n')));
}

TEST_F(DeviceLink, RestoreWhileSwitchedOffLeavesTheStatus) {
    // While the switch is off, a restore installs the token but returns the off status unchanged.
    const PresenceStatus off = controller->set_enabled(false);
    auto status = controller->restore_device_token(fixtures::device_token);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, off);
    EXPECT_EQ(status->state, PresenceState::Disabled);
    EXPECT_FALSE(status->paired); // the worker brings this up to date
    EXPECT_TRUE(holds(fixtures::device_token));
}

// ---- pairing

TEST(PairingCode, Normalisation) {
    // Every dash is removed before both ends are trimmed of white space, including the multibyte
    // kinds, and the code is upper-cased. The result must then be exactly 12 hex characters. An
    // inner space, a letter past F, 11 or 13 characters, empty input and non-ASCII bytes all give
    // nullopt.
    struct Case {
        std::string typed;
        std::optional<std::string> code;
    } cases[] = {
        {"0123-4567-89ab", "0123456789AB"},
        {"abcdef012345", "ABCDEF012345"},
        {"  \t0123456789AB\t \n", "0123456789AB"},
        {"\xE3\x80\x80"
         "0123456789AB"
         "\xC2\xA0",
         "0123456789AB"}, // ideographic, no-break space
        {"-0123-4567-89AB-", "0123456789AB"},
        {" - 0123456789AB - ", "0123456789AB"}, // dashes go first, then the spaces are ends
        {"0123 4567 89AB", std::nullopt},
        {"0123456789AG", std::nullopt},
        {"0123456789A", std::nullopt},
        {"0123456789ABC", std::nullopt},
        {"", std::nullopt},
        {"0123456789\xC3\xA9", std::nullopt},
        {"0123456789A\xFF", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_pairing_code(c.typed), c.code) << "typed: " << c.typed;
    }
}

TEST_F(DeviceLink, PairSendsTheNormalisedCodeWithoutCredential) {
    service.route(pair_path, [](const auto&) {
        return json_reply(200, R"({"ok":true,"deviceToken":")" + fixtures::device_token +
                                   R"(","guildId":"42","expiresAt":"2030-01-01T00:00:00Z"})");
    });
    // A token is already held, to show that pair still sends no authorization header and that
    // success replaces the held token with the one in the answer.
    ASSERT_TRUE(controller->restore_device_token(fixtures::token_of_length(40, 'o')).has_value());
    auto result = controller->pair(" 01ab-cdef-2345\t");
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->guild_id, "42");
    EXPECT_EQ(result->expires_at, "2030-01-01T00:00:00Z");
    EXPECT_TRUE(holds(fixtures::device_token));
    EXPECT_EQ(controller->status().state, PresenceState::Connecting);

    const auto seen = service.requests_to(pair_path);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(seen[0].header("authorization"), "");
    // The body is compared as parsed JSON, so key order and spacing do not matter.
    EXPECT_EQ(nlohmann::json::parse(seen[0].body), (nlohmann::json{{"code", "01ABCDEF2345"}}));
}

TEST_F(DeviceLink, BadCodesSendNothing) {
    // Each of these fails normalisation, so pair returns code_error and the request log stays
    // empty.
    for (const char* typed : {"0123 4567 89AB", "0123456789AG", "0123-4567-89A", "0123456789ABC"}) {
        auto result = controller->pair(typed);
        ASSERT_FALSE(result.has_value()) << typed;
        EXPECT_EQ(result.error(), code_error);
    }
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(DeviceLink, PairAnswersMapToSentences) {
    // Every row starts with no token, so each failing row must leave none. The HTTP status
    // outranks ok, so ok_true_but_403 reads its error code. Error codes match case-sensitively, so
    // Invalid_Code is unknown. guildId must be digits but may be empty, and expiresAt may be an
    // empty string but not null. A guildId of the wrong JSON type gives the invalid-response
    // sentence rather than the server one.
    const std::string t = fixtures::device_token;
    struct Case {
        const char* name;
        unsigned status;
        std::string body;
        const char* error; // nullptr: success
    } cases[] = {
        {"success", 200,
         R"({"ok":true,"deviceToken":")" + t + R"(","guildId":"1","expiresAt":"x"})", nullptr},
        {"empty_guild", 200,
         R"({"ok":true,"deviceToken":")" + t + R"(","guildId":"","expiresAt":""})", nullptr},
        {"no_token", 200, R"({"ok":true,"guildId":"1","expiresAt":"x"})",
         "Orvalo returned an invalid device token."},
        {"bad_token", 200, R"({"ok":true,"deviceToken":"short","guildId":"1","expiresAt":"x"})",
         "Orvalo returned an invalid device token."},
        {"no_guild", 200, R"({"ok":true,"deviceToken":")" + t + R"(","expiresAt":"x"})",
         "Orvalo returned an invalid server."},
        {"letter_guild", 200,
         R"({"ok":true,"deviceToken":")" + t + R"(","guildId":"12a","expiresAt":"x"})",
         "Orvalo returned an invalid server."},
        {"no_expiry", 200,
         R"({"ok":true,"deviceToken":")" + t + R"(","guildId":"1","expiresAt":null})",
         "Orvalo returned an invalid device expiry."},
        {"invalid_code", 400, R"({"ok":false,"error":"invalid_code"})",
         "That pairing code is not valid."},
        {"expired", 410, R"({"ok":false,"error":"expired_or_used_code"})",
         "That code expired or was already used. Run /presence again."},
        {"ok_true_but_403", 403,
         R"({"ok":true,"error":"invalid_code","deviceToken":")" + t +
             R"(","guildId":"1","expiresAt":"x"})",
         "That pairing code is not valid."},
        {"ok_false_no_error", 200, R"({"ok":false})",
         "Orvalo could not pair this device right now."},
        {"unknown_error", 200, R"({"ok":false,"error":"Invalid_Code"})",
         "Orvalo could not pair this device right now."},
        {"html_500", 500, "<html>down</html>", "Orvalo returned an invalid pairing response."},
        {"no_ok", 200, R"({"deviceToken":")" + t + R"("})",
         "Orvalo returned an invalid pairing response."},
        {"wrong_type", 200, R"({"ok":true,"guildId":1})",
         "Orvalo returned an invalid pairing response."},
    };
    for (const auto& c : cases) {
        service.route(pair_path, [&](const auto&) {
            testing::Reply reply = json_reply(c.status, c.body);
            return reply;
        });
        // Clearing before each row stops a success row's token from satisfying a later row's
        // check.
        controller->clear_device_token();
        auto result = controller->pair("0123456789AB");
        if (c.error) {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error(), c.error) << c.name;
            EXPECT_FALSE(controller->has_device_token()) << c.name;
        } else {
            ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
            EXPECT_TRUE(holds(t)) << c.name;
        }
    }
}

TEST_F(DeviceLink, PairWithoutAnAnswerInTime) {
    constexpr const char* no_answer = "Orvalo could not verify that code. Try again in a moment.";
    // A service that never answers and the silent listener both give this retry sentence, while a
    // stalled body gives the invalid-response sentence.
    service.misbehave(pair_path, Misbehaviour::NeverRespond);
    EXPECT_EQ(controller->pair("0123456789AB").error(), no_answer);

    service.misbehave(pair_path, Misbehaviour::StallBody);
    EXPECT_EQ(controller->pair("0123456789AB").error(),
              "Orvalo returned an invalid pairing response.");

    testing::SilentListener silent;
    ControllerConfig config = testing::test_config(service);
    config.base_url = silent.base_url();
    auto unreachable = PresenceController::create(config);
    EXPECT_EQ(unreachable->pair("0123456789AB").error(), no_answer);
    // A failed pair leaves the new controller still without a token.
    EXPECT_FALSE(unreachable->has_device_token());
}

TEST_F(DeviceLink, PairRedirectedElsewhereIsAnInvalidResponse) {
    TestService elsewhere;
    elsewhere.route(pair_path, [](const auto&) { return json_reply(200, R"({"ok":true})"); });
    // The 307 is not followed: the redirect itself counts as an invalid answer, and the second
    // service sees no request.
    service.route(pair_path, [&](const auto&) {
        return testing::Reply{
            307, "text/plain", "", {{"Location", elsewhere.base_url() + pair_path}}};
    });
    EXPECT_EQ(controller->pair("0123456789AB").error(),
              "Orvalo returned an invalid pairing response.");
    EXPECT_TRUE(elsewhere.requests().empty());
}

// ---- unlink

TEST_F(DeviceLink, UnlinkTellsTheServiceAndForgetsTheToken) {
    // Even a 500 with an HTML body gives the plain unlinked message. Only the silent listener, in
    // the test below, brings the could-not-be-reached sentence.
    service.route(device_path, [](const auto&) { return json_reply(500, "<html>"); });
    ASSERT_TRUE(controller->restore_device_token(fixtures::device_token).has_value());
    const PresenceStatus status = controller->unlink();
    EXPECT_EQ(status.state, PresenceState::NeedsDiscordToken);
    EXPECT_EQ(status.message, "Connect your Discord account to publish Rich Presence.");
    EXPECT_TRUE(status.enabled);
    EXPECT_FALSE(status.paired);
    EXPECT_FALSE(status.now_playing.has_value());
    EXPECT_FALSE(controller->has_device_token());

    const auto seen = service.requests_to(device_path);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "DELETE");
    EXPECT_TRUE(seen[0].header("authorization") == "Bearer " + fixtures::device_token);
    EXPECT_EQ(seen[0].body, "");
}

TEST_F(DeviceLink, UnlinkWithoutTokenSendsNothing) {
    // With no token there is nothing to send, and unlink returns the same unlinked state.
    const PresenceStatus status = controller->unlink();
    EXPECT_EQ(status.state, PresenceState::NeedsDiscordToken);
    EXPECT_TRUE(service.requests().empty());
}

// The switch keeps its place through an unlink: switched off, the status says off (as the
// worker says it while off), and the note of a service that could not be told waits for the
// switch to come back on.
TEST_F(DeviceLink, UnlinkKeepsTheSwitchWhereTheUserLeftIt) {
    struct Case {
        const char* name;
        bool enabled;
        bool service_told;
        PresenceState state;
        const char* message;
    };
    const Case cases[] = {
        {"on", true, true, PresenceState::NeedsDiscordToken,
         "Connect your Discord account to publish Rich Presence."},
        {"off", false, true, PresenceState::Disabled, "Discord presence is off."},
        {"on, service not told", true, false, PresenceState::NeedsDiscordToken,
         "Unlinked on this computer, but Orvalo could not be reached to end the link there."},
        {"off, service not told", false, false, PresenceState::Disabled,
         "Discord presence is off."},
    };
    testing::SilentListener silent;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.route(device_path, [](const auto&) { return json_reply(204, ""); });
        ControllerConfig config = testing::test_config(service);
        if (!c.service_told) {
            config.base_url = silent.base_url();
        }
        // Each row needs a fresh controller, because the base URL is chosen through the config
        // passed to create.
        auto linked = PresenceController::create(config);
        ASSERT_TRUE(linked->restore_device_token(fixtures::device_token).has_value());
        linked->set_enabled(c.enabled);
        const PresenceStatus status = linked->unlink();
        EXPECT_EQ(status.state, c.state);
        EXPECT_EQ(status.message, c.message);
        EXPECT_EQ(status.enabled, c.enabled);
        EXPECT_FALSE(status.paired);
        EXPECT_EQ(linked->status(), status);
        // Only the row that was off and whose service went untold shows the held note, and only
        // once the switch is turned back on.
        if (!c.service_told && !c.enabled) {
            EXPECT_EQ(linked->set_enabled(true).message,
                      "Unlinked on this computer, but Orvalo could not be reached to end the "
                      "link there.");
        }
    }
}

TEST_F(DeviceLink, UnlinkStillForgetsWhenTheServiceFails) {
    for (auto mode : {Misbehaviour::NeverRespond, Misbehaviour::StallBody}) {
        service.misbehave(device_path, mode);
        // The token is restored on each pass, because the previous pass's unlink forgot it.
        ASSERT_TRUE(controller->restore_device_token(fixtures::device_token).has_value());
        EXPECT_EQ(controller->unlink().state, PresenceState::NeedsDiscordToken);
        EXPECT_FALSE(controller->has_device_token());
    }
    testing::SilentListener silent;
    ControllerConfig config = testing::test_config(service);
    config.base_url = silent.base_url();
    auto unreachable = PresenceController::create(config);
    ASSERT_TRUE(unreachable->restore_device_token(fixtures::device_token).has_value());
    // For the silent listener, only paired and the held token are checked.
    EXPECT_FALSE(unreachable->unlink().paired);
    EXPECT_FALSE(unreachable->has_device_token());
}

} // namespace
} // namespace presence
