/*
 * Tests fetch_now_playing, which sends one authorized GET to a fixed path under a base URL through
 * an HttpClient and folds the answer into a FeedOutcome kind, with a track only when the kind is
 * Track. The Feed fixture owns a TestService, a client built for it, a fetch helper with a fixed
 * clock, and answer(), which sets the route's reply. The cases cover the request's shape, which
 * envelope members decide the outcome, how statuses map to kinds, that non-success bodies are not
 * awaited, and that the base URL is joined as given.
 */
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "presence/orvalo/now_playing_request.hpp"

namespace presence {
namespace {

using Kind = FeedOutcome::Kind;
using testing::Misbehaviour;
using testing::Reply;
using testing::TestService;

constexpr const char* path = "/api/presence/now-playing";
// A complete track whose sampledAtMs of 5 is replaced by the local clock, as the state test shows.
const std::string track_json =
    R"({"title":"T","author":"A","explicit":false,"lengthMs":1000,"positionMs":10,)"
    R"("playbackState":"playing","sampledAtMs":5})";

class Feed : public ::testing::Test {
protected:
    TestService service;
    // Declared after service because members are initialised in declaration order, so the client
    // is built from an already constructed service.
    std::unique_ptr<HttpClient> client = fixtures::http_client(service);

    // Injects a clock that always returns the same millisecond stamp, so sampled_at_ms can be
    // compared exactly.
    FeedOutcome fetch() {
        return fetch_now_playing(*client, service.base_url(), fixtures::device_token,
                                 [] { return std::uint64_t{1'800'000'000'123}; });
    }
    // Captures copies of status, body and type; calling it again replaces the earlier reply for
    // the path.
    void answer(unsigned status, std::string body, std::string type = "application/json") {
        service.route(path, [=](const auto&) { return Reply{status, type, body, {}}; });
    }
};

TEST_F(Feed, SendsOneBearerGetWithoutQueryOrBody) {
    answer(200, R"({"ok":true})");
    fetch();
    const auto seen = service.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, path);
    EXPECT_TRUE(seen[0].header("authorization") == "Bearer " + fixtures::device_token);
    EXPECT_EQ(seen[0].body, "");
}

// The envelope's state, not the track's playbackState, sets playback_state. A null or missing
// state gives "stopped", and "buffering" passes through unchanged.
TEST_F(Feed, TrackTakesTheEnvelopeStateAndTheLocalClock) {
    struct Case {
        std::string state_member;
        std::string expected_state;
    } cases[] = {{R"("state":"paused",)", "paused"},
                 {R"("state":null,)", "stopped"},
                 {"", "stopped"},
                 {R"("state":"buffering",)", "buffering"}};
    for (const auto& c : cases) {
        answer(200, R"({"ok":true,)" + c.state_member + R"("current":)" + track_json + "}");
        const FeedOutcome outcome = fetch();
        ASSERT_EQ(outcome.kind, Kind::Track) << c.state_member;
        ASSERT_TRUE(outcome.track.has_value());
        EXPECT_EQ(outcome.track->playback_state, c.expected_state);
        EXPECT_EQ(outcome.track->sampled_at_ms, 1'800'000'000'123u);
        EXPECT_EQ(outcome.track->position_ms, 10u);
        EXPECT_EQ(outcome.track->title, "T");
    }
}

// With the real clock the stamp must fall between readings taken before and after the fetch.
TEST_F(Feed, RealClockStampIsRecent) {
    answer(200, R"({"ok":true,"current":)" + track_json + "}");
    const auto before = system_unix_time_ms();
    const FeedOutcome outcome =
        fetch_now_playing(*client, service.base_url(), fixtures::device_token);
    ASSERT_EQ(outcome.kind, Kind::Track);
    EXPECT_GE(outcome.track->sampled_at_ms, before);
    EXPECT_LE(outcome.track->sampled_at_ms, system_unix_time_ms());
}

// Only ok:true under 200 or 201 succeeds. A 401 gives LinkExpired with a JSON or HTML body, and
// 403, 404, 500 and 503 give Unreachable. Missing ok, malformed JSON, duplicate keys, trailing
// bytes, wrong types and a track without lengthMs also give Unreachable.
TEST_F(Feed, AnswersMapToOutcomes) {
    struct Case {
        const char* name;
        unsigned status;
        std::string body;
        Kind expected;
    } cases[] = {
        {"only_ok", 200, R"({"ok":true})", Kind::NothingPlaying},
        {"current_null", 200, R"({"ok":true,"state":"playing","current":null})",
         Kind::NothingPlaying},
        {"extra_key", 200, R"({"ok":true,"id":{"x":1},"current":)" + track_json + "}", Kind::Track},
        {"created", 201, R"({"ok":true,"current":)" + track_json + "}", Kind::Track},
        {"ok_false_with_track", 200, R"({"ok":false,"current":)" + track_json + "}",
         Kind::Unreachable},
        {"no_ok", 200, R"({"current":)" + track_json + "}", Kind::Unreachable},
        {"bad_track", 200,
         R"({"ok":true,"current":{"title":"T","author":"A","explicit":false,"positionMs":1}})",
         Kind::Unreachable},
        {"wrong_type", 200, R"({"ok":true,"state":1})", Kind::Unreachable},
        {"duplicate", 200, R"({"ok":true,"ok":true})", Kind::Unreachable},
        {"trailing", 200, R"({"ok":true}x)", Kind::Unreachable},
        {"not_json", 200, "<html></html>", Kind::Unreachable},
        {"empty", 200, "", Kind::Unreachable},
        {"unauthorized", 401, R"({"ok":true,"current":)" + track_json + "}", Kind::LinkExpired},
        {"unauthorized_html", 401, "<html>no</html>", Kind::LinkExpired},
        {"forbidden", 403, R"({"ok":true})", Kind::Unreachable},
        {"not_found", 404, R"({"ok":true})", Kind::Unreachable},
        {"server_error", 500, R"({"ok":true,"current":)" + track_json + "}", Kind::Unreachable},
        {"unavailable", 503, "", Kind::Unreachable},
    };
    for (const auto& c : cases) {
        answer(c.status, c.body);
        const FeedOutcome outcome = fetch();
        EXPECT_EQ(outcome.kind, c.expected) << c.name;
        // A track must be present exactly when the kind is Track.
        EXPECT_EQ(outcome.track.has_value(), c.expected == Kind::Track) << c.name;
    }
}

TEST_F(Feed, TwentyPollsUseOneConnection) {
    answer(200, R"({"ok":true,"current":)" + track_json + "}");
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(fetch().kind, Kind::Track);
    }
    EXPECT_EQ(service.requests().size(), 20u);
    EXPECT_EQ(service.tls_connections(), 1u);
}

TEST_F(Feed, NonSuccessBodiesAreNotWaitedFor) {
    // A 401 whose body never finishes still gives LinkExpired at once, not a body time-out.
    service.misbehave(path, Misbehaviour::StallBody, 401);
    EXPECT_EQ(fetch().kind, Kind::LinkExpired);
    service.misbehave(path, Misbehaviour::StallBody, 500);
    // A 500 with a stalled body maps straight to Unreachable the same way.
    EXPECT_EQ(fetch().kind, Kind::Unreachable);
}

// A missing head, a stalled 200 body, a silent listener and a refused connection all collapse to
// Unreachable; the feed does not tell them apart.
TEST_F(Feed, TimeLimitsAndTransportFailuresAreUnreachable) {
    service.misbehave(path, Misbehaviour::NeverRespond);
    EXPECT_EQ(fetch().kind, Kind::Unreachable);

    service.misbehave(path, Misbehaviour::StallBody);
    EXPECT_EQ(fetch().kind, Kind::Unreachable);

    testing::SilentListener silent;
    EXPECT_EQ(fetch_now_playing(*client, silent.base_url(), fixtures::device_token).kind,
              Kind::Unreachable);

    // Nothing listens on port 1 of loopback.
    EXPECT_EQ(fetch_now_playing(*client, "https://127.0.0.1:1", fixtures::device_token).kind,
              Kind::Unreachable);
}

TEST_F(Feed, BaseUrlIsUsedExactlyAsHeld) {
    answer(200, R"({"ok":true})");
    // A trailing slash is not removed: the request goes to "//api/...", which has no route.
    EXPECT_EQ(fetch_now_playing(*client, service.base_url() + "/", fixtures::device_token).kind,
              Kind::Unreachable);
    // The one request arrived at "//api/presence/now-playing", so the base URL and path are joined
    // without normalising.
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].path, std::string("/") + path);
}

} // namespace
} // namespace presence
