// Reading the desktop's delivery of sign-in callback URLs.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/callback_url.hpp"

namespace orvalo {
namespace {

// The id parse_callback_delivery is given; the scheme below is built from it.
constexpr const char* client_id = "1318274926140616754";
const std::string scheme = std::string("discord-") + client_id;

using Pairs = std::vector<std::pair<std::string, std::string>>; // code, state

// One delivery: its raw payload, the code and state pairs it should yield in order, and the reason
// expected; nullopt means no reason, both for a completed delivery and for one not meant for the
// sign-in.
struct DeliveryCase {
    std::string name;
    std::string payload;
    Pairs expected;
    std::optional<CallbackProblem> problem = std::nullopt;
};

// Quotes each URL without JSON escaping, so the URLs given must hold no quote or backslash.
std::string array_of(std::initializer_list<std::string> urls) {
    std::string out = "[";
    for (const auto& url : urls) {
        // A comma goes before every URL but the first, since out holds only "[" then: {"a","b"}
        // gives ["a","b"].
        out += (out.size() > 1 ? "," : "") + ("\"" + url + "\"");
    }
    return out + "]";
}

// A callback URL of exactly `length` bytes whose code fills it up.
std::string callback_of_length(std::size_t length) {
    const std::string start = scheme + ":/cb?state=xyz&code=";
    // length must be at least start.size(); the filler makes up the rest, so the code is length
    // minus start.size() bytes of 'c'.
    return start + std::string(length - start.size(), 'c');
}

TEST(CallbackDelivery, ReadsCodeAndStateAsTheDesktopDeliversThem) {
    // A URL exactly at the limit is still read; one byte more is unreadable in a case below.
    const std::string longest = callback_of_length(max_callback_url_bytes);
    // Skips the five characters of "code=" to leave the code alone.
    const std::string longest_code = longest.substr(longest.find("code=") + 5);
    const std::string other = "https://discord.com/cb?code=abc";
    constexpr auto declined = CallbackProblem::Declined;
    constexpr auto unreadable = CallbackProblem::Unreadable;
    // Three groups: deliveries that yield pairs and no reason, ones meant for the sign-in that
    // yield a reason, and ones not meant for it that yield neither. A declined entry beside a code
    // yields the code and no reason, and with the matching URL in fifth place nothing is read at
    // all.
    const DeliveryCase cases[] = {
        {"plain", array_of({scheme + ":/authorize/callback?code=abc&state=xyz"}),
         Pairs{{"abc", "xyz"}}},
        {"host form", array_of({scheme + "://authorize/callback?code=abc&state=xyz"}),
         Pairs{{"abc", "xyz"}}},
        {"other host and path", array_of({scheme + "://elsewhere.example/x/y?state=xyz&code=abc"}),
         Pairs{{"abc", "xyz"}}},
        {"scheme in capitals",
         array_of({"DISCORD-" + std::string(client_id) + ":/cb?code=abc&state=xyz"}),
         Pairs{{"abc", "xyz"}}},
        {"escapes and plus", array_of({scheme + ":/cb?code=a%2Bb+c%26d&state=%7E%20s"}),
         Pairs{{"a+b c&d", "~ s"}}},
        {"last occurrence wins", array_of({scheme + ":/cb?code=one&state=s1&code=two&state=s2"}),
         Pairs{{"two", "s2"}}},
        {"no state", array_of({scheme + ":/cb?code=abc"}), Pairs{{"abc", ""}}},
        {"empty code", array_of({scheme + ":/cb?code=&state=xyz"}), Pairs{{"", "xyz"}}},
        {"other parameters ignored", array_of({scheme + ":/cb?x=1&code=abc&&state=xyz&y"}),
         Pairs{{"abc", "xyz"}}},
        {"fragment not part of query", array_of({scheme + ":/cb?code=abc&state=xyz#code=evil"}),
         Pairs{{"abc", "xyz"}}},
        {"longest looked at", array_of({longest}), Pairs{{longest_code, "xyz"}}},
        {"a code beside an error is completed",
         array_of({scheme + ":/cb?error=access_denied&state=s", scheme + ":/cb?code=abc&state=s"}),
         Pairs{{"abc", "s"}}},
        {"only the first few URLs are looked at",
         array_of({other, other, other, other, scheme + ":/cb?code=abc&state=xyz"}), Pairs{}},
        // Declined at Discord, or a callback that cannot be read: nothing to complete, a reason.
        {"declined", array_of({scheme + ":/cb?error=access_denied&state=xyz"}), Pairs{}, declined},
        {"neither code nor error", array_of({scheme + ":/cb?state=xyz"}), Pairs{}, unreadable},
        {"no query", array_of({scheme + ":/cb"}), Pairs{}, unreadable},
        {"too long", array_of({callback_of_length(max_callback_url_bytes + 1)}), Pairs{},
         unreadable},
        {"space in URL", array_of({scheme + ":/cb?code=a bc&state=x"}), Pairs{}, unreadable},
        {"broken escape", array_of({scheme + ":/cb?code=%zz&state=x"}), Pairs{}, unreadable},
        {"truncated escape", array_of({scheme + ":/cb?code=abc%2"}), Pairs{}, unreadable},
        {"two fragments", array_of({scheme + ":/cb?code=abc#a#b"}), Pairs{}, unreadable},
        {"bytes beyond ASCII", array_of({scheme + ":/cb?code=caf\xc3\xa9"}), Pairs{}, unreadable},
        {"one entry not a URL", array_of({scheme + ":/cb?code=abc&state=x", "not a url"}), Pairs{},
         unreadable},
        // Not meant for the sign-in: nothing at all.
        {"another scheme", array_of({other}), Pairs{}},
        {"another scheme, declined", array_of({"https://x.test/cb?error=access_denied"}), Pairs{}},
        {"a bare string", "\"" + scheme + ":/cb?code=abc\"", Pairs{}},
        {"a number entry", "[1]", Pairs{}},
        {"relative reference", array_of({"/authorize/callback?code=abc"}), Pairs{}},
        {"bad scheme character", array_of({"disc_ord:/cb?code=abc"}), Pairs{}},
        {"trailing garbage", array_of({scheme + ":/cb?code=abc"}) + "x", Pairs{}},
        {"NUL inside", array_of({scheme + ":/cb?code=abc"}) + std::string(1, '\0') + "]", Pairs{}},
        {"empty", "[]", Pairs{}},
        {"nested too deeply", std::string(130000, '[') + std::string(130000, ']'), Pairs{}},
        {"a byte-order mark first", "\xEF\xBB\xBF" + array_of({scheme + ":/cb?code=abc"}), Pairs{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CallbackDelivery got = parse_callback_delivery(c.payload, client_id);
        Pairs pairs;
        for (const auto& params : got.callbacks) {
            pairs.emplace_back(params.code, params.state);
        }
        EXPECT_EQ(pairs, c.expected);
        // Pairs and reason are both compared, so a foreign delivery (no pairs, no reason) is told
        // apart from one that reports a reason.
        EXPECT_EQ(got.problem, c.problem);
    }
}

TEST(AbsoluteUrl, KeepsTheRawQueryAndLowerCasesTheScheme) {
    // A bracketed IPv6 host with a port parses; the scheme comes back lower-cased, and the query
    // keeps its escapes and '+' undecoded, with the fragment cut off.
    const auto url = parse_absolute_url("HTTPS://[::1]:8080/p?q=%41+b#f");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->query, "q=%41+b");
    // With no '?', the query is absent rather than empty.
    EXPECT_FALSE(parse_absolute_url("x:/no-query")->query.has_value());
    // A scheme must be non-empty and start with a letter, and bytes beyond ASCII in the path are
    // refused.
    EXPECT_FALSE(parse_absolute_url("1abc:/x").has_value());
    EXPECT_FALSE(parse_absolute_url(":/x").has_value());
    EXPECT_FALSE(parse_absolute_url("x:/caf\xc3\xa9").has_value());
}

} // namespace
} // namespace orvalo
