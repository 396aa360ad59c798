/*
 * Tests that scan_reply, which reads evt, nonce and data's message straight from a payload, never
 * gives an answer that differs from the full parse, and that read_reply_frame fails exactly as
 * read_json_frame does. parsed wraps a payload in an opcode-1 frame and reads it back. scan_agrees
 * passes whenever the scan declines, and otherwise requires the parse to succeed with the same
 * reply_fields. The cases are hand-picked replies, inputs both must refuse, inputs only the parser
 * takes, and single-byte mutations of three seed replies.
 */
#include <gtest/gtest.h>

#include <random>

#include "fake_discord.hpp"
#include "memory_stream.hpp"
#include "presence/ipc/frame.hpp"
#include "presence/ipc/reply_scan.hpp"

namespace presence::ipc {
namespace {

using testing::frame_bytes;
using testing::MemoryStream;

// The full parse of a payload, as read_json_frame gives it.
std::expected<JsonFrame, IpcError> parsed(std::string_view payload) {
    // Frames the payload with opcode 1 so the test goes through the same reading path as real
    // replies.
    MemoryStream stream(frame_bytes(1, payload));
    return read_json_frame(stream);
}

// scan_reply may decline anything, but what it answers must be what the parse gives.
::testing::AssertionResult scan_agrees(std::string_view payload) {
    // Declining is always allowed; only an answer is checked.
    const auto scanned = scan_reply(payload);
    if (!scanned) {
        return ::testing::AssertionSuccess();
    }
    const auto full = parsed(payload);
    if (!full) {
        return ::testing::AssertionFailure()
               << "scanned a payload the parser refuses (" << full.error().message << ")";
    }
    // Compared through reply_fields on the parsed DOM, so the scan must treat repeated keys and
    // non-string values the way the DOM extraction does.
    if (reply_fields(full->document) != *scanned) {
        return ::testing::AssertionFailure() << "scanned other fields than the parse has";
    }
    return ::testing::AssertionSuccess();
}

// An echoed SET_ACTIVITY with `"evt":null`, so the expected fields are no evt and the nonce
// "77-1".
const std::string acknowledgement =
    R"({"cmd":"SET_ACTIVITY","data":{"assets":{"large_image":"https://cdn.orvalo.test/a.jpg",)"
    R"("large_text":"Open Roads — Example Band • 4:03"},"buttons":[{"label":"Open Orvalo",)"
    R"("url":"https://orvalo.test"}],"details":"Night Drive","instance":false,"name":"Orvalo",)"
    R"("state":"Example Band","timestamps":{"end":1700000182,"start":1699999939},"type":2},)"
    R"("evt":null,"nonce":"77-1"})";

TEST(ScanReply, ReadsTheFieldsOfWhatDiscordSends) {
    // The expected fields are given in the order evt, nonce, message; a value that is not a
    // string, such as `"evt":1` or a numeric nonce, reads as absent.
    const struct {
        const char* name;
        std::string payload;
        ReplyFields fields;
    } cases[] = {
        {"acknowledgement echoing the activity", acknowledgement, {std::nullopt, "77-1", {}}},
        {"ready",
         R"({"cmd":"DISPATCH","data":{"v":1,"config":{"cdn_host":"cdn.discordapp.com"},)"
         R"("user":{"id":"1","avatar":null,"bot":false,"flags":0}},"evt":"READY","nonce":null})",
         {"READY", std::nullopt, std::nullopt}},
        {"error with a message",
         R"({"cmd":"SET_ACTIVITY","data":{"code":4000,"message":"child \"activity\" fails"},)"
         R"("evt":"ERROR","nonce":"9-1"})",
         {"ERROR", "9-1", R"(child "activity" fails)"}},
        {"error data not an object", R"({"data":["message"],"evt":"ERROR"})", {"ERROR", {}, {}}},
        {"message deeper than data's own members",
         R"({"data":{"inner":{"message":"no"}},"evt":"ERROR"})",
         {"ERROR", {}, {}}},
        {"numeric nonce, null evt", R"({"evt":null,"nonce":5})", {}},
        {"white space everywhere",
         " \t\r\n{ \"evt\" :\n\"READY\" , \"nonce\" : \"a\" }\r\n",
         {"READY", "a", {}}},
        {"a repeated key counts with its last value",
         R"({"nonce":"a","nonce":"b","evt":1})",
         {std::nullopt, "b", {}}},
        {"a repeated key that ends as no string",
         R"({"nonce":"a","evt":"ERROR","nonce":[]})",
         {"ERROR", std::nullopt, {}}},
        {"a repeated data replaces the message",
         R"({"data":{"message":"first"},"data":{"code":1}})",
         {}},
        {"a repeated message",
         R"({"data":{"message":"first","message":"last"}})",
         {{}, {}, "last"}},
        {"escaped keys and values",
         R"({"n\u006fnce":"a\"b\\c\/d\b\f\n\r\t\u00e9\ud83c\udfb5\u0000","\u0065vt":"READY"})",
         {"READY", std::string("a\"b\\c/d\b\f\n\r\t\u00e9\U0001F3B5\0", 19), {}}},
        {"raw UTF-8",
         "{\"nonce\":\"\xc3\xa9\xe2\x80\x94\xf0\x9f\x8e\xb5\"}",
         {{}, "\u00e9\u2014\U0001F3B5", {}}},
        {"numbers of every form",
         R"({"a":[0,-0,12,-3.25,1e5,2E-400,6.02e+23,123456789012345678901234567890],"nonce":"n"})",
         {{}, "n", {}}},
        {"an array", R"([{"evt":"READY"}])", {}},
        {"a string", R"("READY")", {}},
        {"a literal", "true", {}},
        {"empty object", "{}", {}},
        {"nesting to the limit", std::string(255, '[') + "{}" + std::string(255, ']'), {}},
    };
    // Every case must be answered by the scan and also agree with the parse.
    for (const auto& c : cases) {
        const auto scanned = scan_reply(c.payload);
        ASSERT_TRUE(scanned.has_value()) << c.name;
        EXPECT_EQ(scanned->evt, c.fields.evt) << c.name;
        EXPECT_EQ(scanned->nonce, c.fields.nonce) << c.name;
        EXPECT_EQ(scanned->message, c.fields.message) << c.name;
        EXPECT_TRUE(scan_agrees(c.payload)) << c.name;
    }
}

// Both readers must refuse all of these; for example `1e400` overflows a double, 257 brackets
// exceed the depth limit, and `{"data":` plus 256 brackets reaches 257 levels.
TEST(ScanReply, DeclinesWhatTheParserRefuses) {
    const std::string cases[] = {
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
        std::string(257, '[') + std::string(257, ']'),
        R"({"data":)" + std::string(256, '[') + std::string(256, ']') + "}",
    };
    for (const auto& payload : cases) {
        EXPECT_FALSE(scan_reply(payload).has_value()) << payload.substr(0, 40);
        EXPECT_FALSE(parsed(payload).has_value()) << payload.substr(0, 40);
    }
}

// The parser must take these; the scan may decline them, but whatever it answers must match.
TEST(ScanReply, MayDeclineWhatTheParserTakesButNeverDisagrees) {
    // A byte order mark and numbers near the edge of the double range are left to the parser.
    const std::string cases[] = {
        "\xef\xbb\xbf{\"nonce\":\"a\"}",
        "1e300",
        "[" + std::string(300, '9') + "]",
        "0.0000001e305",
    };
    for (const auto& payload : cases) {
        EXPECT_TRUE(parsed(payload).has_value()) << payload.substr(0, 40);
        EXPECT_TRUE(scan_agrees(payload)) << payload.substr(0, 40);
    }
}

TEST(ScanReply, AgreesWithTheParserOnMutatedReplies) {
    // Every single-byte change, deletion and insertion of interesting bytes in a few replies.
    const std::string seeds[] = {
        acknowledgement,
        R"({"data":{"code":4000,"message":"Invalid \"Origin\" \u00e9\ud83c\udfb5"},"evt":"ERROR","nonce":"1-2"})",
        R"({"cmd":"DISPATCH","data":{"v":1,"n":[-1.5e-3,true,false,null]},"evt":"READY","nonce":null})",
    };
    // 34 bytes: structural characters, number and literal letters, control bytes, and UTF-8 lead
    // and continuation bytes at their edges.
    const char bytes[] = {'{',    '}',    '[',    ']',    '"',    '\\',   ':',    ',',    ' ',
                          '\n',   'u',    'e',    'E',    '.',    '-',    '+',    '0',    '1',
                          '9',    'a',    'n',    't',    'f',    '/',    '\x01', '\x7f', '\x80',
                          '\xbf', '\xc3', '\xe2', '\xed', '\xf0', '\xf4', '\xff'};
    // The test stops after the eleventh disagreement so that one fault does not flood the output.
    int disagreements = 0;
    for (const auto& seed : seeds) {
        // `at` runs up to seed.size() so that an insertion at the end is tried; deletion and
        // replacement skip that position.
        for (std::size_t at = 0; at <= seed.size(); ++at) {
            std::vector<std::string> variants;
            if (at < seed.size()) {
                variants.push_back(seed.substr(0, at) + seed.substr(at + 1));
            }
            for (const char byte : bytes) {
                variants.push_back(seed.substr(0, at) + byte + seed.substr(at));
                if (at < seed.size()) {
                    std::string changed = seed;
                    changed[at] = byte;
                    variants.push_back(std::move(changed));
                }
            }
            for (const auto& variant : variants) {
                if (!scan_agrees(variant)) {
                    // scan_agrees is called again only to get its message for the failure report.
                    ADD_FAILURE() << scan_agrees(variant).message() << ": " << variant;
                    if (++disagreements > 10) {
                        return;
                    }
                }
            }
        }
    }
}

TEST(ReadReplyFrame, FailsAsReadJsonFrameDoes) {
    // 100,000 levels, far past the depth limit, so both readers must refuse the text without
    // crashing.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    const std::string cases[] = {
        frame_bytes(1, ""),
        frame_bytes(1, "{nope"),
        frame_bytes(1, R"({"a":1} {"b":2})"),
        frame_bytes(1, std::string(R"({"a":1})") + '\0' + "junk"),
        frame_bytes(1, "\"\xff\""),
        frame_bytes(1, "1e400"),
        frame_bytes(1, deep),
        frame_bytes(1, "[1," + deep),
        frame_bytes(3, "{nope"),
        frame_bytes(2, "]"),
        testing::header_bytes(1, max_incoming_payload + 1),
        testing::header_bytes(1, 10) + "{}",
    };
    // Both readers must fail with the same error and stop at the same byte, including for wrong
    // opcodes, an oversize length and a body shorter than its header says.
    for (const auto& input : cases) {
        // Two streams over the same bytes, so their consumed counts can be compared.
        MemoryStream reference(input);
        MemoryStream stream(input);
        const auto expected = read_json_frame(reference);
        const auto actual = read_reply_frame(stream);
        ASSERT_FALSE(expected.has_value());
        ASSERT_FALSE(actual.has_value());
        EXPECT_EQ(actual.error(), expected.error());
        EXPECT_EQ(stream.consumed, reference.consumed);
    }
}

TEST(ReadReplyFrame, KeepsThePingsDocumentAndTheFieldsOfOthers) {
    // A ping (opcode 3), an acknowledgement, and a reply starting with a byte order mark, read one
    // after another from one stream.
    MemoryStream stream(frame_bytes(3, R"({ "z" : 1, "nonce" : "p" })") +
                        frame_bytes(1, acknowledgement) +
                        frame_bytes(1, "\xef\xbb\xbf{\"evt\":\"READY\"}"));
    const auto ping = read_reply_frame(stream);
    ASSERT_TRUE(ping.has_value()) << ping.error().message;
    EXPECT_EQ(ping->opcode, 3u);
    // The ping keeps its parsed document; the dump shows keys sorted and white space gone.
    EXPECT_EQ(ping->document.dump(), R"({"nonce":"p","z":1})");
    EXPECT_EQ(ping->fields.nonce, "p");

    const auto ack = read_reply_frame(stream);
    ASSERT_TRUE(ack.has_value()) << ack.error().message;
    EXPECT_EQ(ack->opcode, 1u);
    EXPECT_EQ(ack->fields.nonce, "77-1");
    // The scan answered this frame, so the test requires a null document next to the scanned
    // fields.
    EXPECT_TRUE(ack->document.is_null());

    // Declined by the scan, answered by the parse.
    const auto marked = read_reply_frame(stream);
    ASSERT_TRUE(marked.has_value()) << marked.error().message;
    EXPECT_EQ(marked->fields.evt, "READY");
    // All three frames were read completely, leaving no bytes in the stream.
    EXPECT_EQ(stream.consumed, stream.input.size());
}

} // namespace
} // namespace presence::ipc
