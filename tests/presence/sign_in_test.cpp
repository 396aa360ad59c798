/*
 * Tests the Discord sign-in of PresenceController against a local TestService that answers for the
 * token and account-link endpoints. start_discord_oauth makes a PKCE challenge and a state and
 * keeps them as one pending sign-in. complete_discord_oauth checks the state, posts the code and
 * verifier for an access token, posts that token to the link endpoint and installs the device
 * token it returns. s256 recomputes the challenge with OpenSSL, so the fake token endpoint can
 * check the verifier as the real one does. Each failure is checked to give a fixed sentence and to
 * leave any held device token alone.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include <openssl/evp.h>

#include "fixtures.hpp"
#include "presence/discord/oauth.hpp"

namespace presence {
namespace {

using testing::json_reply;
using testing::Misbehaviour;
using testing::ReceivedRequest;
using testing::Reply;
using testing::TestService;

constexpr const char* token_path = "/api/oauth2/token";
constexpr const char* link_path = "/api/presence/oauth/link";
// The 64 characters of URL-safe Base64; every random token, state and challenge must use only
// these.
constexpr const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// ---- helpers

TEST(UrlEncode, Bytes) {
    // urlencode escapes every byte except letters, digits and -._~ as % plus two upper-case hex
    // digits, including each byte of multi-byte UTF-8 and NUL; empty stays empty.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b", "a%20b"},
        {"caf\xC3\xA9", "caf%C3%A9"},
        {"discord-1:/authorize/callback", "discord-1%3A%2Fauthorize%2Fcallback"},
        {"+/=?&%", "%2B%2F%3D%3F%26%25"},
        {std::string("\0\n\x7F", 3), "%00%0A%7F"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(oauth::urlencode(c.in), c.out) << c.in;
    }
}

TEST(FormEncode, Bytes) {
    // form_encode differs from urlencode: a space becomes +, ~ is escaped and * is kept.
    EXPECT_EQ(oauth::form_encode("a b~*-._+/&="), "a+b%7E*-._%2B%2F%26%3D");
    EXPECT_EQ(oauth::form_encode("\xC3\xA9"), "%C3%A9");
}

TEST(Pkce, KnownVector) {
    // RFC 7636, Appendix B.
    EXPECT_EQ(oauth::pkce_s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, RandomTokensHaveTheirLengthAndAlphabet) {
    // Unpadded Base64 turns b bytes into ceil(4b/3) characters: 64 bytes give 86, 24 give 32, 1
    // gives 2 and 0 gives none.
    const std::pair<std::size_t, std::size_t> lengths[] = {{64, 86}, {24, 32}, {1, 2}, {0, 0}};
    for (const auto& [bytes, chars] : lengths) {
        const std::string token = oauth::random_url_safe_token(bytes);
        EXPECT_EQ(token.size(), chars) << bytes;
        EXPECT_EQ(token.find_first_not_of(alphabet), std::string::npos) << bytes;
    }
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        seen.insert(oauth::random_url_safe_token(24));
    }
    // Fifty draws of 24 random bytes must all differ.
    EXPECT_EQ(seen.size(), 50u);

    const oauth::PkceChallenge pkce = oauth::new_pkce_challenge();
    // The verifier has 86 characters, the length 64 bytes give. The challenge is a 32-byte SHA-256
    // digest in 43 characters, and the state has 32 characters, the length of 24 bytes.
    EXPECT_EQ(pkce.verifier.size(), 86u);
    EXPECT_EQ(pkce.challenge.size(), 43u);
    EXPECT_EQ(pkce.state.size(), 32u);
    for (const auto* text : {&pkce.verifier, &pkce.challenge, &pkce.state}) {
        EXPECT_EQ(text->find_first_not_of(alphabet), std::string::npos);
    }
    EXPECT_TRUE(pkce.challenge == oauth::pkce_s256(pkce.verifier));
}

// ---- the stand-in for Discord's token endpoint and the account link

// The unpadded URL-safe Base64 of SHA-256, computed here independently of the engine.
std::string s256(const std::string& verifier) {
    std::array<unsigned char, 32> digest{};
    unsigned int size = 0;
    EVP_Digest(verifier.data(), verifier.size(), digest.data(), &size, EVP_sha256(), nullptr);
    // EVP_EncodeBlock writes 44 characters for 32 bytes, one of them = padding, and then a NUL, so
    // 45 bytes are needed.
    std::string out(45, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest.data(), 32);
    out.resize(static_cast<std::size_t>(n));
    // Dropping the padding and swapping + and / for - and _ gives the unpadded URL-safe form, 43
    // characters for a digest.
    while (!out.empty() && out.back() == '=') {
        out.pop_back();
    }
    for (char& c : out) {
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    return out;
}

// Splits everything after the first ? on & and = without decoding, and a repeated key keeps its
// last value. With no ?, npos + 1 wraps to 0 and the whole string is parsed.
std::map<std::string, std::string> query_of(const std::string& url) {
    std::map<std::string, std::string> out;
    const auto q = url.find('?');
    std::string rest = url.substr(q + 1);
    std::size_t start = 0;
    // Using <= visits a trailing empty pair as an empty key; the loop ends once start passes the
    // end of the string.
    while (start <= rest.size()) {
        const auto end = std::min(rest.find('&', start), rest.size());
        const std::string pair = rest.substr(start, end - start);
        const auto eq = pair.find('=');
        out[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
        start = end + 1;
    }
    return out;
}

// Prefixing ? lets query_of parse a form body, and a missing field reads as empty.
std::string form_value(const std::string& body, const std::string& key) {
    const auto fields = query_of("?" + body);
    const auto it = fields.find(key);
    return it == fields.end() ? "" : it->second;
}

class DiscordSignIn : public ::testing::Test {
protected:
    TestService service;
    std::shared_ptr<PresenceController> controller = fixtures::controller(service);
    const std::string access_token = "discord-access-token-value";

    // The mutex guards the fields that the service's handler reads and writes alongside the test's
    // own calls.
    std::mutex mutex;
    std::string expected_challenge; // from the authorization URL
    bool verifier_matched = false;

    // Records the new sign-in's challenge for the fake token endpoint and returns the state that a
    // callback would bring back.
    std::string start() {
        const std::string url = controller->start_discord_oauth();
        std::lock_guard lock(mutex);
        expected_challenge = query_of(url)["code_challenge"];
        return query_of(url)["state"];
    }

    // A token endpoint that, like Discord, checks the verifier against the challenge itself.
    void token_endpoint_checks_verifier() {
        // Answers 400 invalid_grant unless the posted verifier hashes to the challenge from the
        // latest start. Otherwise it gives a token answer carrying access_token.
        service.route(token_path, [this](const ReceivedRequest& r) {
            std::lock_guard lock(mutex);
            verifier_matched = s256(form_value(r.body, "code_verifier")) == expected_challenge;
            if (!verifier_matched) {
                return json_reply(400, R"({"error":"invalid_grant"})");
            }
            return json_reply(200, R"({"access_token":")" + access_token +
                                       R"(","token_type":"Bearer","expires_in":604800,)"
                                       R"("refresh_token":"r","scope":"identify"})");
        });
    }

    void link_answers(unsigned status, std::string body) {
        // status and body are captured by value, so the route keeps working after this call
        // returns.
        service.route(link_path, [=](const auto&) { return json_reply(status, body); });
    }
};

TEST_F(DiscordSignIn, AuthorizationUrl) {
    const std::string url = controller->start_discord_oauth();
    // The fixed part of the URL in order: client id, a code response, the percent-encoded redirect
    // URI, and three scopes joined by encoded spaces. The state follows.
    const std::string prefix = service.base_url() +
                               "/oauth2/authorize?client_id=" + testing::test_client_id +
                               "&response_type=code&redirect_uri=discord-" +
                               testing::test_client_id + "%3A%2Fauthorize%2Fcallback" +
                               "&scope=openid%20identify%20sdk.social_layer_presence&state=";
    ASSERT_EQ(url.substr(0, prefix.size()), prefix);
    EXPECT_TRUE(url.ends_with("&code_challenge_method=S256"));
    auto query = query_of(url);
    // Seven parameters: the five in the prefix plus code_challenge and code_challenge_method.
    EXPECT_EQ(query.size(), 7u);
    EXPECT_EQ(query["state"].size(), 32u);
    EXPECT_EQ(query["code_challenge"].size(), 43u);
    EXPECT_EQ(query["state"].find_first_not_of(alphabet), std::string::npos);
    EXPECT_EQ(query["code_challenge"].find_first_not_of(alphabet), std::string::npos);
    // Building the URL sends no request.
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(DiscordSignIn, CompletesAndInstallsTheDeviceToken) {
    token_endpoint_checks_verifier();
    link_answers(200, R"({"ok":true,"deviceToken":")" + fixtures::device_token +
                          R"(","expiresAt":"2031-02-03T04:05:06Z","extra":1})");
    const std::string state = start();
    // The code holds a space, slash, plus and ampersand, so the token body shows it is
    // form-encoded.
    auto result = controller->complete_discord_oauth("the code/+ &x", state);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->expires_at, "2031-02-03T04:05:06Z");
    EXPECT_TRUE(verifier_matched);
    const auto held = controller->current_device_token();
    EXPECT_TRUE(held && *held == fixtures::device_token);
    // Right after pairing, the status is paired and connecting rather than connected.
    EXPECT_EQ(controller->status().state, PresenceState::Connecting);
    EXPECT_TRUE(controller->status().paired);

    const auto token_requests = service.requests_to(token_path);
    ASSERT_EQ(token_requests.size(), 1u);
    const ReceivedRequest& t = token_requests[0];
    EXPECT_EQ(t.method, "POST");
    EXPECT_EQ(t.header("content-type"), "application/x-www-form-urlencoded");
    // The token request carries no Authorization header; the verifier in the body is what ties it
    // to the start.
    EXPECT_EQ(t.header("authorization"), "");
    // The exact body, in order; the verifier is compared without printing it.
    const std::string expected_start = std::string("client_id=") + testing::test_client_id +
                                       "&grant_type=authorization_code&code=the+code%2F%2B+%26x"
                                       "&redirect_uri=discord-" +
                                       testing::test_client_id +
                                       "%3A%2Fauthorize%2Fcallback&code_verifier=";
    // the+code%2F%2B+%26x is the code form-encoded: spaces as +, and /, + and & as %2F, %2B and
    // %26.
    ASSERT_TRUE(t.body.starts_with(expected_start));
    const std::string verifier = t.body.substr(expected_start.size());
    EXPECT_EQ(verifier.size(), 86u);
    EXPECT_EQ(verifier.find_first_not_of(alphabet), std::string::npos);

    const auto links = service.requests_to(link_path);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].method, "POST");
    // The link call is an empty POST authorized by Discord's access token as a Bearer header.
    EXPECT_TRUE(links[0].header("authorization") == "Bearer " + access_token);
    EXPECT_EQ(links[0].body, "");
    EXPECT_EQ(links[0].header("content-type"), "");

    // The sign-in is used up.
    EXPECT_EQ(controller->complete_discord_oauth("c", state).error(),
              "No Discord sign-in was in progress.");
}

TEST_F(DiscordSignIn, PendingSignInRules) {
    EXPECT_EQ(controller->complete_discord_oauth("c", "s").error(),
              "No Discord sign-in was in progress.");

    // Only the newer of two sign-ins counts, and a wrong state uses the pending one up.
    const std::string first = start();
    const std::string second = start();
    EXPECT_NE(first, second);
    // The first state no longer matches once the second start has replaced it, and the failed
    // attempt also discards the second.
    EXPECT_EQ(controller->complete_discord_oauth("c", first).error(),
              "Discord sign-in state did not match. Try again.");
    EXPECT_EQ(controller->complete_discord_oauth("c", second).error(),
              "No Discord sign-in was in progress.");

    // A state that differs only in case, or in length, is wrong.
    std::string state = start();
    std::string other_case = state;
    // Flips the case of the first letter only, so the state differs in a single character.
    for (char& c : other_case) {
        if (std::isalpha(static_cast<unsigned char>(c))) {
            c = static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c)
                                                                              : std::toupper(c));
            break;
        }
    }
    EXPECT_EQ(controller->complete_discord_oauth("c", other_case).error(),
              "Discord sign-in state did not match. Try again.");
    state = start();
    // One extra character fails too, and again the pending sign-in is used up.
    EXPECT_EQ(controller->complete_discord_oauth("c", state + "x").error(),
              "Discord sign-in state did not match. Try again.");
    EXPECT_EQ(controller->complete_discord_oauth("c", state).error(),
              "No Discord sign-in was in progress.");
    // No case here reached the token endpoint: the state is checked before any request is made.
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(DiscordSignIn, APendingSignInExpiresAfterTenMinutes) {
    using namespace std::chrono_literals;
    // A shared clock that the controller reads through monotonic_now and the test moves by hand.
    auto now = std::make_shared<std::chrono::steady_clock::time_point>();
    ControllerConfig config = testing::test_config(service);
    config.monotonic_now = [now] { return *now; };
    controller = PresenceController::create(config);
    token_endpoint_checks_verifier();
    link_answers(200, R"({"ok":true,"deviceToken":")" + fixtures::device_token +
                          R"(","expiresAt":"x"})");

    // Expired: the callback finds no sign-in, and the expired one is gone for good.
    std::string state = start();
    *now += 10min;
    // At exactly ten minutes the sign-in already counts as expired.
    EXPECT_EQ(controller->complete_discord_oauth("c", state).error(),
              "No Discord sign-in was in progress.");
    *now -= 10min;
    // Winding the clock back does not bring it back, because expiry removed it.
    EXPECT_EQ(controller->complete_discord_oauth("c", state).error(),
              "No Discord sign-in was in progress.");
    EXPECT_TRUE(service.requests().empty());

    // A newer sign-in starts its own ten minutes.
    start();
    *now += 9min;
    // The first start is at t, and this one at t+9min replaces it. Completing at t+19min−1ms is 1
    // ms inside the newer one's ten minutes, so the exchange goes ahead.
    state = start();
    *now += 10min - 1ms;
    EXPECT_TRUE(controller->complete_discord_oauth("c", state).has_value());
    EXPECT_EQ(service.requests_to(token_path).size(), 1u);
}

TEST_F(DiscordSignIn, TokenAnswersMapToSentences) {
    link_answers(200, R"({"ok":true,"deviceToken":")" + fixtures::device_token +
                          R"(","expiresAt":"x"})");
    // error_description wins over error, error alone is used as it is, and an empty object gets a
    // general sentence. Non-JSON, a string expires_in, a repeated key or trailing text are
    // unexpected, and a missing or null access_token has its own sentence.
    struct Case {
        const char* name;
        unsigned status;
        std::string type;
        std::string body;
        std::string error;
    } cases[] = {
        {"both", 400, "application/json",
         R"({"error":"invalid_grant","error_description":"Invalid \"code\" in request."})",
         "Invalid \"code\" in request."},
        {"only_error", 400, "application/json", R"({"error":"invalid_grant"})", "invalid_grant"},
        {"empty_object", 400, "application/json", "{}", "Discord rejected this sign-in."},
        {"html_400", 400, "text/html", "<html>bad</html>",
         "Discord returned an unexpected sign-in response."},
        {"expires_in_string", 200, "application/json",
         R"({"access_token":"a","expires_in":"3600"})",
         "Discord returned an unexpected sign-in response."},
        {"duplicate", 200, "application/json", R"({"access_token":"a","access_token":"b"})",
         "Discord returned an unexpected sign-in response."},
        {"trailing", 200, "application/json", R"({"access_token":"a"} x)",
         "Discord returned an unexpected sign-in response."},
        {"no_access_token", 200, "application/json", R"({"token_type":"Bearer"})",
         "Discord did not return an access token."},
        {"null_access_token", 200, "application/json", R"({"access_token":null})",
         "Discord did not return an access token."},
    };
    for (const auto& c : cases) {
        // Each case swaps in a token route with its own status, content type and body; c is
        // captured by reference and lives through the iteration.
        service.route(token_path, [&](const auto&) { return Reply{c.status, c.type, c.body, {}}; });
        const std::string state = start();
        auto result = controller->complete_discord_oauth("code", state);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
    }
    // No failed token answer went on to the link request, and no device token was installed.
    EXPECT_TRUE(service.requests_to(link_path).empty());
    EXPECT_FALSE(controller->has_device_token());

    // An empty access token counts as given and goes on to the link request.
    service.route(token_path,
                  [](const auto&) { return json_reply(200, R"({"access_token":""})"); });
    EXPECT_TRUE(controller->complete_discord_oauth("code", start()).has_value());
    ASSERT_EQ(service.requests_to(link_path).size(), 1u);
    // HTTP drops the trailing space of a field value, so the server reads "Bearer".
    EXPECT_EQ(service.requests_to(link_path)[0].header("authorization"), "Bearer");
}

TEST_F(DiscordSignIn, LinkAnswersMapToSentences) {
    token_endpoint_checks_verifier();
    // A 128-character device token is accepted and a 39-character one refused.
    const std::string token128 = fixtures::token_of_length(128);
    // Success needs ok true and a success status, so ok true with 503 fails. Known error codes map
    // to their sentences whatever the status, and matching is case-sensitive. A missing ok,
    // non-JSON, or a numeric or missing expiresAt fails, while an empty expiresAt string passes.
    struct Case {
        const char* name;
        unsigned status;
        std::string body;
        std::string error; // empty: success
    } cases[] = {
        {"token_128", 200, R"({"ok":true,"deviceToken":")" + token128 + R"(","expiresAt":""})", ""},
        {"token_39", 200,
         R"({"ok":true,"deviceToken":")" + fixtures::token_of_length(39) + R"(","expiresAt":"x"})",
         "Orvalo returned an invalid device link."},
        {"no_token", 200, R"({"ok":true,"expiresAt":"x"})",
         "Orvalo returned an invalid device link."},
        {"token_128_no_expiry", 200, R"({"ok":true,"deviceToken":")" + token128 + R"("})",
         "Orvalo returned an invalid device expiry."},
        {"unauthorized_200", 200, R"({"ok":false,"error":"discord_unauthorized"})",
         "Discord did not authorize this account. Try again."},
        {"unauthorized_503", 503, R"({"ok":false,"error":"discord_unauthorized"})",
         "Discord did not authorize this account. Try again."},
        {"discord_unavailable", 502, R"({"ok":false,"error":"discord_unavailable"})",
         "Orvalo could not verify Discord right now. Try again."},
        {"service_unavailable", 200, R"({"ok":false,"error":"service_unavailable"})",
         "Orvalo could not verify Discord right now. Try again."},
        {"ok_true_503", 503, R"({"ok":true,"deviceToken":")" + token128 + R"(","expiresAt":"x"})",
         "Orvalo could not link this Discord account."},
        {"unknown_code", 400, R"({"ok":false,"error":"Discord_Unauthorized"})",
         "Orvalo could not link this Discord account."},
        {"no_ok", 200, R"({"deviceToken":")" + token128 + R"(","expiresAt":"x"})",
         "Orvalo returned an invalid account-link response."},
        {"html", 500, "<html></html>", "Orvalo returned an invalid account-link response."},
        {"expires_number", 200, R"({"ok":true,"deviceToken":")" + token128 + R"(","expiresAt":5})",
         "Orvalo returned an invalid account-link response."},
    };
    for (const auto& c : cases) {
        // Clearing first lets each case show whether it installed a token of its own.
        controller->clear_device_token();
        link_answers(c.status, c.body);
        auto result = controller->complete_discord_oauth("code", start());
        if (c.error.empty()) {
            ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
            EXPECT_TRUE(controller->has_device_token()) << c.name;
        } else {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error(), c.error) << c.name;
            EXPECT_FALSE(controller->has_device_token()) << c.name;
        }
    }
}

// The token request carries the code and the verifier, the link request Discord's access token:
// neither follows a redirect, even to the same origin.
TEST_F(DiscordSignIn, RedirectedRequestsAreUnexpectedAnswers) {
    TestService elsewhere;
    // Makes a route answering 308 with the given Location, either absolute to another service or
    // relative on the same one.
    const auto moved_to = [](std::string location) {
        return [location](const auto&) {
            return Reply{308, "text/plain", "", {{"Location", location}}};
        };
    };
    // /moved would answer well if followed, so the error below shows the redirect was not taken.
    service.route("/moved", [](const auto&) { return json_reply(200, R"({"ok":true})"); });
    for (const std::string& target : {elsewhere.base_url() + token_path, std::string("/moved")}) {
        SCOPED_TRACE(target);
        service.route(token_path, moved_to(target));
        EXPECT_EQ(controller->complete_discord_oauth("code", start()).error(),
                  "Discord returned an unexpected sign-in response.");
    }
    token_endpoint_checks_verifier();
    for (const std::string& target : {elsewhere.base_url() + link_path, std::string("/moved")}) {
        SCOPED_TRACE(target);
        service.route(link_path, moved_to(target));
        EXPECT_EQ(controller->complete_discord_oauth("code", start()).error(),
                  "Orvalo returned an invalid account-link response.");
    }
    // Neither redirect target received any request.
    EXPECT_TRUE(elsewhere.requests().empty());
    EXPECT_TRUE(service.requests_to("/moved").empty());
    EXPECT_FALSE(controller->has_device_token());
}

TEST_F(DiscordSignIn, FailureKeepsTheExistingLinkAndStatus) {
    // An existing pairing and a marked status must both survive a failed sign-in.
    ASSERT_TRUE(controller->restore_device_token(fixtures::device_token).has_value());
    PresenceStatus marked;
    marked.state = PresenceState::Connected;
    marked.message = "marker";
    controller->update_status(marked);
    token_endpoint_checks_verifier();
    // ok false with no error code fails at the link step.
    link_answers(200, R"({"ok":false})");
    EXPECT_FALSE(controller->complete_discord_oauth("code", start()).has_value());
    const auto held = controller->current_device_token();
    EXPECT_TRUE(held && *held == fixtures::device_token);
    EXPECT_EQ(controller->status(), marked);
}

TEST_F(DiscordSignIn, ExchangesThatGetNoAnswer) {
    // A token endpoint that never answers counts as an unreachable Discord, while one that stalls
    // in its body counts as an unexpected answer.
    service.misbehave(token_path, Misbehaviour::NeverRespond);
    EXPECT_EQ(controller->complete_discord_oauth("c", start()).error(),
              "Could not reach Discord to complete sign-in.");
    service.misbehave(token_path, Misbehaviour::StallBody, 400);
    EXPECT_EQ(controller->complete_discord_oauth("c", start()).error(),
              "Discord returned an unexpected sign-in response.");

    // Misbehaviour::None restores normal answers on the token route before the link step is
    // tested.
    service.misbehave(token_path, Misbehaviour::None);
    token_endpoint_checks_verifier();
    service.misbehave(link_path, Misbehaviour::NeverRespond);
    EXPECT_EQ(controller->complete_discord_oauth("c", start()).error(),
              "Orvalo could not reach the account-link service.");
    service.misbehave(link_path, Misbehaviour::StallBody);
    EXPECT_EQ(controller->complete_discord_oauth("c", start()).error(),
              "Orvalo returned an invalid account-link response.");

    // Discord unreachable altogether.
    testing::SilentListener silent;
    // A controller whose Discord web origin is a listener that never replies; its state comes from
    // its own start.
    ControllerConfig config = testing::test_config(service);
    config.discord_web_origin = silent.base_url();
    auto offline = PresenceController::create(config);
    const std::string state = query_of(offline->start_discord_oauth())["state"];
    EXPECT_EQ(offline->complete_discord_oauth("c", state).error(),
              "Could not reach Discord to complete sign-in.");
    // The fixture's controller still holds no token after every failure above.
    EXPECT_FALSE(controller->has_device_token());
}

} // namespace
} // namespace presence
