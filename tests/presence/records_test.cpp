/*
 * Checks the JSON layer that stands between outside answers and the rest of the program.
 * json_decode::parse_strict accepts exactly one well-formed value: no duplicate keys, no stray
 * bytes, no byte order mark, no invalid UTF-8 and no nesting past max_nesting_depth. The decode_*
 * functions turn raw answer text into records and reject the same faults, plus missing or wrongly
 * typed members. to_json writes tracks, status, card and results with a fixed key order. Text
 * fields are capped by code point and over-long URLs dropped, so every record that decodes has
 * bounded size.
 */
#include <gtest/gtest.h>

#include <string>

#include "presence/common/card_options.hpp"
#include "presence/common/json_decode.hpp"
#include "presence/common/track.hpp"
#include "presence/discord/token_response.hpp"
#include "presence/orvalo/now_playing_request.hpp"
#include "presence/orvalo/results.hpp"
#include "presence/orvalo/service_responses.hpp"
#include "presence/status.hpp"

namespace presence {
namespace {

using namespace std::string_literals;

// One parameter row: name becomes the test's suffix and its printed form, and decodes is the
// expected verdict.
struct TextCase {
    std::string name;
    std::string text;
    bool decodes;
};

// Found by gtest through argument-dependent lookup, so a failing case prints only its name instead
// of a dump of text that may hold NUL bytes or invalid UTF-8.
void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.name;
}

// ---- strict parsing

class StrictParse : public ::testing::TestWithParam<TextCase> {};

// Only the verdict is compared, not the parsed value, so each row pins just whether the text is
// accepted.
TEST_P(StrictParse, AcceptsOnlyOneCleanValue) {
    EXPECT_EQ(json_decode::parse_strict(GetParam().text).has_value(), GetParam().decodes);
}

// The name lambda turns each row's name into the test suffix, and gtest needs those to be unique
// letters, digits and underscores. Rows holding a NUL use the s suffix so the bytes after it stay
// in the string. A plain char pointer would stop at the NUL and test clean text.
// duplicate_after_unescaping shows that keys are compared after escapes are decoded.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrictParse,
    ::testing::Values(TextCase{"object", R"({"a":1})", true},
                      TextCase{"white_space_around", " \t\r\n{\"a\":1}\n ", true},
                      TextCase{"same_key_in_sibling_objects", R"({"a":{"k":1},"b":{"k":2}})", true},
                      TextCase{"same_key_at_two_depths", R"({"k":{"k":1}})", true},
                      TextCase{"duplicate_key", R"({"a":1,"a":1})", false},
                      TextCase{"duplicate_key_nested", R"({"x":{"a":1,"b":2,"a":3}})", false},
                      TextCase{"duplicate_key_in_array_object", R"([{"a":1,"a":2}])", false},
                      TextCase{"duplicate_after_unescaping", R"({"a":1,"\u0061":2})", false},
                      TextCase{"nul_after_value", "{\"a\":1}\0junk"s, false},
                      TextCase{"nul_inside_string", "{\"a\":\"x\0y\"}"s, false},
                      TextCase{"byte_order_mark_before_value", "\xEF\xBB\xBF{\"a\":1}"s, false},
                      TextCase{"trailing_text", R"({"a":1} x)", false},
                      TextCase{"two_values", R"({"a":1}{"a":1})", false},
                      TextCase{"empty", "", false}, TextCase{"truncated", R"({"a":)", false},
                      TextCase{"invalid_utf8", "{\"a\":\"\xff\"}", false}),
    [](const auto& info) { return info.param.name; });

// ---- the track

constexpr const char* full_track = R"({
  "title": "Song", "author": "Artist", "albumName": "Album", "uri": "https://o/t/1",
  "artworkUrl": "https://o/a.png", "explicit": true, "lengthMs": 200000, "positionMs": 1500,
  "playbackState": "playing", "sampledAtMs": 1700000000000, "transition": {"label": "Mixing"},
  "id": "t1", "extra": {"nested": [1, 2, {"deep": null}]}
})";

// value() throws when the text is rejected, so a malformed fixture fails the test at once instead
// of feeding a decoder nothing.
nlohmann::json parse(const std::string& text) {
    return json_decode::parse_strict(text).value();
}

// full_track also carries id and a nested extra object with a null inside. Decoding still
// succeeds, so unknown members at any depth are skipped rather than refused.
TEST(NowPlayingTrack, DecodesEveryFieldAndSkipsUnknownKeys) {
    auto track = decode_now_playing_track(parse(full_track));
    ASSERT_TRUE(track.has_value()) << track.error();
    EXPECT_EQ(track->title, "Song");
    EXPECT_EQ(track->author, "Artist");
    EXPECT_EQ(track->album_name, "Album");
    EXPECT_EQ(track->uri, "https://o/t/1");
    EXPECT_EQ(track->artwork_url, "https://o/a.png");
    EXPECT_TRUE(track->is_explicit);
    EXPECT_EQ(track->length_ms, 200000u);
    EXPECT_EQ(track->position_ms, 1500u);
    EXPECT_EQ(track->playback_state, "playing");
    EXPECT_EQ(track->sampled_at_ms, 1700000000000u);
    ASSERT_TRUE(track->transition.has_value());
    EXPECT_EQ(track->transition->label, "Mixing");
}

// Null and absent optional members both read as nullopt. An empty string stays an empty string.
// positionMs takes 18446744073709551615, the largest 64-bit unsigned value.
TEST(NowPlayingTrack, OptionalsAndDefaults) {
    auto track = decode_now_playing_track(
        parse(R"({"title":"","author":"A","albumName":null,"uri":"","transition":null,)"
              R"("explicit":false,"lengthMs":0,"positionMs":18446744073709551615})"));
    ASSERT_TRUE(track.has_value()) << track.error();
    EXPECT_EQ(track->album_name, std::nullopt);
    EXPECT_EQ(track->uri, ""); // an empty string stays present
    EXPECT_EQ(track->artwork_url, std::nullopt);
    EXPECT_EQ(track->transition, std::nullopt);
    // Absent playbackState and sampledAtMs default to "" and 0. The TrackDecoding cases show that
    // an explicit null for either is refused.
    EXPECT_EQ(track->playback_state, "");
    EXPECT_EQ(track->sampled_at_ms, 0u);
    // The maximum comes back exactly, so the number is read as an integer and never passes through
    // a double.
    EXPECT_EQ(track->position_ms, 18446744073709551615u);
}

// A text the service sends is kept to its first 1,024 code points, counted as characters, not
// bytes; a URL over 2,048 is dropped (a cut address leads elsewhere). So a huge field costs the
// engine and the window nothing once decoded.
TEST(NowPlayingTrack, LongTextsAreCutAndLongUrlsDropped) {
    // Concatenates unit times times, used to build texts whose lengths are counted in code points.
    const auto repeat = [](std::string_view unit, std::size_t times) {
        std::string text;
        for (std::size_t i = 0; i < times; ++i) {
            text += unit;
        }
        return text;
    };
    // 1,024 copies of a two-byte character: 2,048 bytes but exactly 1,024 code points, so it sits
    // at the cap and must come back whole.
    const std::string at_limit = repeat("\u00e9", 1024); // two bytes each
    const std::string url_at_limit = "https://o/" + std::string(2048 - 10, 'a');
    nlohmann::json body = parse(full_track);
    // The cut falls right after at_limit, so the four-byte character that follows is dropped whole
    // rather than split.
    body["title"] = at_limit + "\U0001F3B5 and more";
    // 5,000 four-byte code points are cut to 1,024, which is 4,096 bytes. A byte cap would have
    // kept only 256 of them.
    body["author"] = repeat("\U0001F3B5", 5000);
    body["albumName"] = std::string(1'000'000, 'x');
    // playbackState is capped like the other texts even though it is normally a short word.
    body["playbackState"] = std::string(2000, 'p');
    body["transition"]["label"] = at_limit;
    body["uri"] = url_at_limit;
    // One byte over the limit, 2,049, and the URL becomes absent rather than shortened.
    body["artworkUrl"] = url_at_limit + "a";
    auto track = decode_now_playing_track(body);
    ASSERT_TRUE(track.has_value()) << track.error();
    EXPECT_EQ(track->title, at_limit);
    EXPECT_EQ(track->author, repeat("\U0001F3B5", 1024));
    EXPECT_EQ(track->album_name, std::string(1024, 'x'));
    EXPECT_EQ(track->playback_state, std::string(1024, 'p'));
    EXPECT_EQ(track->transition->label, at_limit);
    EXPECT_EQ(track->uri, url_at_limit);
    EXPECT_EQ(track->artwork_url, std::nullopt);

    // The same caps in the service's other answers: a relay address too long to be one is none.
    auto ticket = decode_audio_ticket_response(
        nlohmann::json{{"ok", true}, {"socketUrl", "wss://" + std::string(3000, 'r')}}.dump());
    // The socketUrl here is 3,006 bytes. The answer still decodes and only the address is treated
    // as missing.
    ASSERT_TRUE(ticket.has_value()) << ticket.error();
    EXPECT_EQ(ticket->socket_url, std::nullopt);
    auto link = decode_oauth_link_response(
        nlohmann::json{{"ok", false}, {"error", std::string(5000, 'e')}}.dump());
    ASSERT_TRUE(link.has_value()) << link.error();
    // An error message is plain text, so it is cut to 1,024 characters rather than dropped.
    EXPECT_EQ(link->error, std::string(1024, 'e'));
}

// Fixture for rows that splice one extra member into a minimal valid track.
class TrackDecoding : public ::testing::TestWithParam<TextCase> {};

// Each case replaces or adds one member of an otherwise valid track.
TEST_P(TrackDecoding, FollowsTheRules) {
    // The five required members, without braces. Each row's text brings its own leading comma, so
    // the empty row is the valid baseline.
    const std::string base =
        R"("title":"T","author":"A","explicit":false,"lengthMs":1,"positionMs":0)";
    const std::string text = "{" + base + GetParam().text + "}";
    auto parsed = json_decode::parse_strict(text);
    // The && short-circuits, so text refused by parse_strict counts as not decoding, as
    // duplicate_title does through the duplicate key.
    const bool decodes = parsed && decode_now_playing_track(*parsed).has_value();
    EXPECT_EQ(decodes, GetParam().decodes) << text;
}

// A transition needs a string label but may carry extra keys. Null is accepted for albumName and
// transition, yet refused for playbackState and sampledAtMs, which may only be left out. Optional
// members must still have the right type when present.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrackDecoding,
    ::testing::Values(TextCase{"valid", "", true},
                      TextCase{"transition_extra_key", R"(,"transition":{"label":"L","id":7})",
                               true},
                      TextCase{"transition_without_label", R"(,"transition":{"name":"L"})", false},
                      TextCase{"transition_label_null", R"(,"transition":{"label":null})", false},
                      TextCase{"transition_not_object", R"(,"transition":"L")", false},
                      TextCase{"playback_state_null", R"(,"playbackState":null)", false},
                      TextCase{"sampled_at_null", R"(,"sampledAtMs":null)", false},
                      TextCase{"sampled_at_negative", R"(,"sampledAtMs":-1)", false},
                      TextCase{"album_number", R"(,"albumName":5)", false},
                      TextCase{"artwork_object", R"(,"artworkUrl":{})", false},
                      TextCase{"duplicate_title", R"(,"title":"U")", false}),
    [](const auto& info) { return info.param.name; });

// The text must parse, so any failure in these rows comes from the track decoder and not the
// parser.
class TrackRequiredFields : public ::testing::TestWithParam<TextCase> {};

// Each case gives the whole track; the named field is missing or wrongly typed.
TEST_P(TrackRequiredFields, Fail) {
    auto parsed = json_decode::parse_strict(GetParam().text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(decode_now_playing_track(*parsed).has_value(), GetParam().decodes);
}

// lengthMs must be a plain JSON integer token: 1.0 and 1e3 fail although their values are whole.
// 18446744073709551616 is one past the largest unsigned 64-bit value and fails instead of
// wrapping. The array form fails because members are matched by name.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrackRequiredFields,
    ::testing::Values(
        TextCase{"no_title", R"({"author":"A","explicit":false,"lengthMs":1,"positionMs":0})",
                 false},
        TextCase{"title_null",
                 R"({"title":null,"author":"A","explicit":false,"lengthMs":1,"positionMs":0})",
                 false},
        TextCase{"no_author", R"({"title":"T","explicit":false,"lengthMs":1,"positionMs":0})",
                 false},
        TextCase{"no_explicit", R"({"title":"T","author":"A","lengthMs":1,"positionMs":0})", false},
        TextCase{"explicit_string",
                 R"({"title":"T","author":"A","explicit":"no","lengthMs":1,"positionMs":0})",
                 false},
        TextCase{"no_length", R"({"title":"T","author":"A","explicit":false,"positionMs":0})",
                 false},
        TextCase{"no_position", R"({"title":"T","author":"A","explicit":false,"lengthMs":1})",
                 false},
        TextCase{"length_fraction",
                 R"({"title":"T","author":"A","explicit":false,"lengthMs":1.5,"positionMs":0})",
                 false},
        TextCase{"length_whole_float",
                 R"({"title":"T","author":"A","explicit":false,"lengthMs":1.0,"positionMs":0})",
                 false},
        TextCase{"length_exponent",
                 R"({"title":"T","author":"A","explicit":false,"lengthMs":1e3,"positionMs":0})",
                 false},
        TextCase{"length_negative",
                 R"({"title":"T","author":"A","explicit":false,"lengthMs":-1,"positionMs":0})",
                 false},
        TextCase{"length_string",
                 R"({"title":"T","author":"A","explicit":false,"lengthMs":"1","positionMs":0})",
                 false},
        TextCase{
            "length_beyond_64_bits",
            R"({"title":"T","author":"A","explicit":false,"lengthMs":18446744073709551616,"positionMs":0})",
            false},
        TextCase{"array_form", R"(["T","A",null,null,null,false,1,0])", false}),
    [](const auto& info) { return info.param.name; });

// Every one of the eleven keys is written even when empty, absent optionals as null, in the order
// shown rather than alphabetically. The quotes in the title are escaped. The second half decodes
// full_track and writes it back: id and extra are gone, since unknown keys are never stored.
TEST(NowPlayingTrack, SerialisesAllElevenKeysInOrder) {
    NowPlayingTrack track;
    track.title = "Song \"1\"";
    track.author = "Artist";
    track.length_ms = 5;
    track.position_ms = 2;
    track.playback_state = "paused";
    track.sampled_at_ms = 9;
    EXPECT_EQ(to_json(track).dump(),
              R"({"title":"Song \"1\"","author":"Artist","albumName":null,"uri":null,)"
              R"("artworkUrl":null,"explicit":false,"lengthMs":5,"positionMs":2,)"
              R"("playbackState":"paused","sampledAtMs":9,"transition":null})");

    auto full = decode_now_playing_track(parse(full_track)).value();
    EXPECT_EQ(to_json(full).dump(),
              R"({"title":"Song","author":"Artist","albumName":"Album","uri":"https://o/t/1",)"
              R"("artworkUrl":"https://o/a.png","explicit":true,"lengthMs":200000,)"
              R"("positionMs":1500,"playbackState":"playing","sampledAtMs":1700000000000,)"
              R"("transition":{"label":"Mixing"}})");
}

// ---- the status

TEST(PresenceStatus, InitialStatusJson) {
    // A default-constructed status is compared byte for byte, which pins its defaults:
    // needsDiscordToken, enabled, Linux, unpaired and no track.
    EXPECT_EQ(
        to_json(PresenceStatus{}).dump(),
        R"({"state":"needsDiscordToken","message":"Connect your Discord account to publish )"
        R"(Rich Presence.","enabled":true,"platform":"Linux","paired":false,"nowPlaying":null})");
}

TEST(PresenceStatus, StateNamesAndTrack) {
    // Each of the five states maps to its wire name, the same spelling the status JSON carries.
    const std::pair<PresenceState, const char*> names[] = {
        {PresenceState::NeedsDiscordToken, "needsDiscordToken"},
        {PresenceState::Connecting, "connecting"},
        {PresenceState::Connected, "connected"},
        {PresenceState::Idle, "idle"},
        {PresenceState::Disabled, "disabled"}};
    for (const auto& [state, name] : names) {
        EXPECT_EQ(state_name(state), name);
    }

    PresenceStatus status;
    status.state = PresenceState::Connected;
    status.message = std::string(messages::live);
    status.paired = true;
    status.now_playing = NowPlayingTrack{};
    status.now_playing->title = "T";
    // Only the first and last keys are checked, so state stays first and nowPlaying last without
    // spelling out the whole object.
    const auto json = to_json(status);
    EXPECT_EQ(json.begin().key(), "state");
    EXPECT_EQ((--json.end()).key(), "nowPlaying");
    EXPECT_EQ(json["nowPlaying"]["title"], "T");
    EXPECT_EQ(json["state"], "connected");
}

// ---- the card

TEST(CardOptions, NamesReadBackAndNothingElseIsAChoice) {
    // Each choice must read back through its own name, so the name table and the parser cannot
    // drift apart.
    for (const auto shows :
         {MemberListShows::Orvalo, MemberListShows::Artist, MemberListShows::Title}) {
        EXPECT_EQ(parse_member_list_shows(member_list_shows_name(shows)), shows);
    }
    EXPECT_EQ(member_list_shows_name(MemberListShows::Artist), "artist");
    for (const auto when : {WhenPaused::Keep, WhenPaused::ClearAfterFiveMinutes}) {
        EXPECT_EQ(parse_when_paused(when_paused_name(when)), when);
    }
    EXPECT_EQ(when_paused_name(WhenPaused::ClearAfterFiveMinutes), "clear-after-5-min");
    // Matching is exact for both parsers: empty, wrong case, a trailing space, a trailing NUL
    // (kept by the s suffix), a digit and the prefix "clear" are all refused.
    for (const std::string& name : {""s, "Artist"s, "artist "s, "orvalo\0"s, "1"s, "clear"s}) {
        EXPECT_FALSE(parse_member_list_shows(name).has_value()) << name;
        EXPECT_FALSE(parse_when_paused(name).has_value()) << name;
    }
    // The default card options are Orvalo and Keep.
    EXPECT_EQ(CardOptions{}, (CardOptions{MemberListShows::Orvalo, WhenPaused::Keep}));
}

// An empty card writes activity as null and keptOff and refused as null.
TEST(PresenceCard, TheSentActivityIsHandedOnAsAnObject) {
    EXPECT_EQ(
        to_json(PresenceCard{}).dump(),
        R"({"activity":null,"held":false,"memberListShows":"orvalo","keptOff":null,"refused":null})");
    // Initialised in order: activity text, held, member list choice. The activity is kept as JSON
    // text and written back as a nested object, not as a quoted string.
    const PresenceCard card{R"({"details":"Night Drive","status_display_type":2,"type":2})", true,
                            MemberListShows::Title};
    EXPECT_EQ(
        to_json(card).dump(),
        R"({"activity":{"details":"Night Drive","status_display_type":2,"type":2},"held":true,"memberListShows":"title","keptOff":null,"refused":null})");
}

// ---- results

TEST(Results, EncodeInOrder) {
    // Only guild id and expiry are given, yet deviceToken is written as "linked". A negative
    // expiresAt on a ticket is written as-is.
    EXPECT_EQ(to_json(PairingResult{"123", "2030-01-01"}).dump(),
              R"({"deviceToken":"linked","guildId":"123","expiresAt":"2030-01-01"})");
    EXPECT_EQ(to_json(AudioTicket{"wss://relay/x", -5}).dump(),
              R"({"socketUrl":"wss://relay/x","expiresAt":-5})");
}

// ---- the feed envelope

TEST(FeedApiResponse, Decoding) {
    // The smallest track the decoder accepts, reused as the current member below.
    const std::string track =
        R"({"title":"T","author":"A","explicit":false,"lengthMs":1,"positionMs":0})";
    // Each row gives the expected verdict and, for bodies that decode, the ok flag and whether
    // state and current are present.
    struct Case {
        std::string body;
        bool decodes;
        bool ok;
        bool has_state;
        bool has_current;
    } cases[] = {
        {R"({"ok":true})", true, true, false, false},
        {R"({"ok":true,"state":"playing","current":null})", true, true, true, false},
        {R"({"ok":false,"current":)" + track + "}", true, false, false, true},
        {R"({"ok":true,"state":null,"current":)" + track + R"(,"extra":[1]})", true, true, false,
         true},
        {" {\"ok\":true} \n", true, true, false, false},
        {R"({"current":)" + track + "}", false, false, false, false},
        {R"({"ok":null})", false, false, false, false},
        {R"({"ok":"true"})", false, false, false, false},
        {R"({"ok":true,"state":3})", false, false, false, false},
        {R"({"ok":true,"current":{"title":"T"}})", false, false, false, false},
        {R"({"ok":true} trailing)", false, false, false, false},
        {R"([true])", false, false, false, false},
        {"<html>oops</html>", false, false, false, false},
    };
    for (const auto& c : cases) {
        // ASSERT_EQ stops at the first wrong verdict. Rejected rows skip the field checks, so
        // their other flags are only placeholders.
        auto decoded = decode_feed_response(c.body);
        ASSERT_EQ(decoded.has_value(), c.decodes) << c.body;
        if (!decoded) {
            continue;
        }
        EXPECT_EQ(decoded->ok, c.ok) << c.body;
        EXPECT_EQ(decoded->state.has_value(), c.has_state) << c.body;
        EXPECT_EQ(decoded->current.has_value(), c.has_current) << c.body;
    }
}

// ---- service answers

TEST(ServiceResponses, EnvelopeRules) {
    // Every body goes to all three service decoders, so the envelope rules are shared. ok must be
    // a boolean and is required. error must be a string or null. Unknown members are skipped.
    // Duplicate keys, stray text and non-JSON bodies are refused.
    struct Case {
        const char* body;
        bool decodes;
    } cases[] = {
        {R"({"ok":true})", true},
        {R"({"ok":false,"error":null,"deviceToken":null,"unknown":{"a":[]}})", true},
        {R"({"error":"x"})", false},
        {R"({"ok":1})", false},
        {R"({"ok":true,"error":5})", false},
        {R"({"ok":true,"ok":true})", false},
        {R"({"ok":true}})", false},
        {"<!doctype html><p>Bad gateway</p>", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_pair_response(c.body).has_value(), c.decodes) << c.body;
        EXPECT_EQ(decode_audio_ticket_response(c.body).has_value(), c.decodes) << c.body;
        EXPECT_EQ(decode_oauth_link_response(c.body).has_value(), c.decodes) << c.body;
    }
}

// Each decoder checks the types of its own members. Once the types hold, values are kept as sent:
// an empty guild id, a free-form expiry string, and an error beside ok true.
TEST(ServiceResponses, MemberTypes) {
    EXPECT_FALSE(decode_pair_response(R"({"ok":true,"guildId":123})").has_value());
    EXPECT_FALSE(decode_pair_response(R"({"ok":true,"expiresAt":1})").has_value());
    EXPECT_FALSE(decode_oauth_link_response(R"({"ok":true,"deviceToken":[]})").has_value());
    EXPECT_FALSE(decode_audio_ticket_response(R"({"ok":true,"socketUrl":1})").has_value());

    auto pair = decode_pair_response(
        R"({"ok":true,"deviceToken":"d","guildId":"","expiresAt":"soon","error":"e"})");
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(pair->guild_id, "");
    EXPECT_EQ(pair->expires_at, "soon");
    EXPECT_EQ(pair->error, "e");
}

// expiresAt accepts the full signed 64-bit range. One past either end is refused instead of
// clamped, and so are fractions, exponents, quoted numbers and booleans. expected is read only for
// rows that decode.
TEST(ServiceResponses, AudioTicketExpiryIsASigned64BitInteger) {
    struct Case {
        const char* value;
        bool decodes;
        std::int64_t expected;
    } cases[] = {
        {"0", true, 0},
        {"-1", true, -1},
        {"9223372036854775807", true, INT64_MAX},
        {"-9223372036854775808", true, INT64_MIN},
        {"9223372036854775808", false, 0},
        {"-9223372036854775809", false, 0},
        {"1.5", false, 0},
        {"1e3", false, 0},
        {"\"1\"", false, 0},
        {"true", false, 0},
    };
    for (const auto& c : cases) {
        // Splices the raw value token into an otherwise valid ticket answer.
        const std::string body = std::string(R"({"ok":true,"expiresAt":)") + c.value + "}";
        auto decoded = decode_audio_ticket_response(body);
        ASSERT_EQ(decoded.has_value(), c.decodes) << body;
        if (decoded) {
            EXPECT_EQ(decoded->expires_at, c.expected) << body;
        }
    }
}

// Every token member is optional, and null reads the same as absent. expires_in must be an
// integer. The strict-parse rules still apply: a duplicate key, trailing text or non-JSON body
// fails, and so does a top-level array.
TEST(TokenResponse, Decoding) {
    auto all = oauth::decode_token_response(
        R"({"access_token":"a","refresh_token":"r","expires_in":604800,"token_type":"Bearer",)"
        R"("scope":"identify","error":"e","error_description":"d"})");
    ASSERT_TRUE(all.has_value());
    EXPECT_TRUE(all->access_token == std::optional<std::string>("a"));
    EXPECT_EQ(all->expires_in, 604800);
    EXPECT_EQ(all->error, "e");
    EXPECT_EQ(all->error_description, "d");

    // An empty object is a valid token answer with no fields set.
    auto empty = oauth::decode_token_response("{}");
    ASSERT_TRUE(empty.has_value());
    EXPECT_FALSE(empty->access_token.has_value());

    auto nulls = oauth::decode_token_response(R"({"access_token":null,"expires_in":null})");
    ASSERT_TRUE(nulls.has_value());
    EXPECT_FALSE(nulls->access_token.has_value());

    for (const char* bad :
         {R"({"expires_in":"3600"})", R"({"expires_in":1.5})", R"({"access_token":1})",
          R"({"error":"a","error":"b"})", R"({"access_token":"a"} x)", "<html></html>", "[]"}) {
        EXPECT_FALSE(oauth::decode_token_response(bad).has_value()) << bad;
    }
}

} // namespace
} // namespace presence

namespace presence {
namespace {

// A hostile answer as deep as the body limit allows ends in an error, not a crash.
TEST(StrictParse, DeepNestingWithinTheBodyLimitIsHandled) {
    // 500,000 openers and as many closers make a 1,000,000-byte body. Both the parser and a
    // decoder must refuse it rather than recurse that deep.
    const std::size_t depth = 500'000;
    const std::string arrays = std::string(depth, '[') + std::string(depth, ']');
    EXPECT_FALSE(json_decode::parse_strict(arrays).has_value());
    EXPECT_FALSE(decode_feed_response(arrays).has_value());

    // Each {"a": opener is 5 bytes, so depth / 5 = 100,000 levels make the same 500,000 bytes of
    // openers as the array case.
    std::string objects;
    for (std::size_t i = 0; i < depth / 5; ++i) {
        objects += R"({"a":)";
    }
    objects += "1" + std::string(depth / 5, '}');
    EXPECT_FALSE(decode_feed_response(objects).has_value());
    EXPECT_FALSE(decode_pair_response(objects).has_value());
}

// Every answer from outside stops at the depth Discord's frames stop at: 256 levels of arrays and
// objects, counting the answer's own object.
TEST(StrictParse, NestingStopsAtTheSameDepthAsDiscordFrames) {
    // Builds an answer whose total nesting is levels. For 256 that is the outer object plus 255
    // arrays inside extra. For 257 it is 256 arrays, one too many.
    const auto answer_nested = [](int levels) {
        const int inner = levels - 1; // the answer object is the first level
        return R"({"ok":true,"extra":)" + std::string(inner, '[') + std::string(inner, ']') + "}";
    };
    const std::string deepest = answer_nested(json_decode::max_nesting_depth);
    const std::string too_deep = answer_nested(json_decode::max_nesting_depth + 1);
    // The limit is pinned at 256, so raising it in one place cannot pass silently.
    EXPECT_EQ(json_decode::max_nesting_depth, 256);
    EXPECT_TRUE(json_decode::parse_strict(deepest).has_value());
    EXPECT_FALSE(json_decode::parse_strict(too_deep).has_value());
    // The depth limit applies inside unknown members too, even though their contents are never
    // read, and every decoder shares it.
    EXPECT_TRUE(decode_feed_response(deepest).has_value());
    EXPECT_FALSE(decode_feed_response(too_deep).has_value());
    EXPECT_TRUE(decode_pair_response(deepest).has_value());
    EXPECT_FALSE(decode_pair_response(too_deep).has_value());
    EXPECT_TRUE(decode_audio_ticket_response(deepest).has_value());
    EXPECT_FALSE(decode_audio_ticket_response(too_deep).has_value());
    EXPECT_TRUE(decode_oauth_link_response(deepest).has_value());
    EXPECT_FALSE(decode_oauth_link_response(too_deep).has_value());
    EXPECT_TRUE(oauth::decode_token_response(deepest).has_value());
    EXPECT_FALSE(oauth::decode_token_response(too_deep).has_value());
}

} // namespace
} // namespace presence
