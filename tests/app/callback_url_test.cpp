// Reading the desktop's delivery of sign-in callback URLs.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/callback_url.hpp"

namespace orvalo {
namespace {

// The client id handed to the parser; the cases expect only URLs whose scheme is "discord-"
// followed by exactly this id to be read, so a longer or different id is skipped.
constexpr const char* client_id = "1318274926140616754";
const std::string scheme = std::string("discord-") + client_id;

// One payload and what parsing should give: nullopt when the whole delivery is ignored, otherwise
// the (code, state) pairs in order, possibly none.
struct DeliveryCase {
    std::string name;
    std::string payload;
    std::optional<std::vector<std::pair<std::string, std::string>>> expected; // code, state
};

// Joins the URLs into a JSON array of strings without escaping them, so each URL must hold no
// quote or backslash.
std::string array_of(std::initializer_list<std::string> urls) {
    std::string out = "[";
    for (const auto& url : urls) {
        // A comma goes before every element but the first: while the string holds only "[" its
        // size is 1.
        out += (out.size() > 1 ? "," : "") + ("\"" + url + "\"");
    }
    return out + "]";
}

// A callback URL of exactly `length` bytes whose code fills it up.
std::string callback_of_length(std::size_t length) {
    // State comes before code, so every padding 'c' lands in the code; `length` must be at least
    // the prefix's size.
    const std::string start = scheme + ":/cb?state=xyz&code=";
    return start + std::string(length - start.size(), 'c');
}

TEST(CallbackDelivery, ReadsCodeAndStateAsTheDesktopDeliversThem) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // max_callback_url_bytes is the longest URL still read; the cases below expect one byte more
    // to be skipped.
    const std::string longest = callback_of_length(max_callback_url_bytes);
    // Everything after "code=" (5 bytes) is the code the longest accepted URL should yield.
    const std::string longest_code = longest.substr(longest.find("code=") + 5);
    // Three groups: accepted URLs, URLs skipped while the rest of the delivery still counts (empty
    // or shorter pairs), and payloads ignored whole (nullopt), where one bad entry voids the
    // others.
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
        {"two callbacks in order",
         array_of({scheme + ":/cb?code=first&state=a", scheme + ":/cb?code=second&state=b"}),
         Pairs{{"first", "a"}, {"second", "b"}}},
        // Skipped URLs: the rest of the delivery still counts.
        {"declined at Discord",
         array_of(
             {scheme + ":/cb?error=access_denied&error_description=The+user+denied&state=xyz"}),
         Pairs{}},
        {"state without code", array_of({scheme + ":/cb?state=xyz"}), Pairs{}},
        {"no query", array_of({scheme + ":/authorize/callback"}), Pairs{}},
        {"foreign scheme next to ours",
         array_of({"https://discord.com/cb?code=evil&state=x", scheme + ":/cb?code=abc&state=xyz"}),
         Pairs{{"abc", "xyz"}}},
        {"another client's scheme", array_of({"discord-1111111111111111111:/cb?code=abc&state=x"}),
         Pairs{}},
        {"scheme prefix only", array_of({scheme + "0:/cb?code=abc&state=x"}), Pairs{}},
        {"empty array", "[]", Pairs{}},
        {"8 KiB URL", array_of({longest}), Pairs{{longest_code, "xyz"}}},
        {"one byte over 8 KiB", array_of({callback_of_length(max_callback_url_bytes + 1)}),
         Pairs{}},
        {"overlong URL next to ours",
         array_of({callback_of_length(1024 * 1024), scheme + ":/cb?code=abc&state=xyz"}),
         Pairs{{"abc", "xyz"}}},
        {"overlong entry that is no URL either",
         array_of({std::string(max_callback_url_bytes + 1, ' '), scheme + ":/cb?code=abc"}),
         Pairs{{"abc", ""}}},
        // Ignored deliveries: nothing in them counts.
        {"not JSON", "discord-1318274926140616754:/cb?code=abc", std::nullopt},
        {"an object", R"({"url":"x"})", std::nullopt},
        {"a bare string", "\"" + scheme + ":/cb?code=abc\"", std::nullopt},
        {"a number entry", "[1]", std::nullopt},
        {"one entry not a URL", array_of({scheme + ":/cb?code=abc&state=x", "not a url"}),
         std::nullopt},
        {"relative reference", array_of({"/authorize/callback?code=abc"}), std::nullopt},
        {"space in URL", array_of({scheme + ":/cb?code=a bc&state=x"}), std::nullopt},
        {"broken escape", array_of({scheme + ":/cb?code=%zz&state=x"}), std::nullopt},
        {"truncated escape", array_of({scheme + ":/cb?code=abc%2"}), std::nullopt},
        {"bad scheme character", array_of({"disc_ord:/cb?code=abc"}), std::nullopt},
        {"two fragments", array_of({scheme + ":/cb?code=abc#a#b"}), std::nullopt},
        {"trailing garbage", array_of({scheme + ":/cb?code=abc"}) + "x", std::nullopt},
        {"NUL inside", array_of({scheme + ":/cb?code=abc"}) + std::string(1, '\0') + "]",
         std::nullopt},
    };
    // SCOPED_TRACE tags any failure with the case's name, since all cases share one test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = parse_callback_delivery(c.payload, client_id);
        // Read versus ignored is checked first; an empty result still counts as read, so "empty
        // array" and "no query" differ from "not JSON".
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (!got) {
            continue;
        }
        // Each result is cut down to its code and state so whole vectors compare, order included.
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const auto& params : *got) {
            pairs.emplace_back(params.code, params.state);
        }
        EXPECT_EQ(pairs, *c.expected);
    }
}

// The raw query is kept as it came, escapes and plus signs undecoded, the fragment cut off, and
// only the scheme lowercased.
TEST(AbsoluteUrl, KeepsTheRawQueryAndLowerCasesTheScheme) {
    const auto url = parse_absolute_url("HTTPS://[::1]:8080/p?q=%41+b#f");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->query, "q=%41+b");
    // A URL with no '?' has no query at all, as opposed to an empty one.
    EXPECT_FALSE(parse_absolute_url("x:/no-query")->query.has_value());
    // A scheme must start with a letter and not be empty; a URL with non-ASCII bytes is refused.
    EXPECT_FALSE(parse_absolute_url("1abc:/x").has_value());
    EXPECT_FALSE(parse_absolute_url(":/x").has_value());
    EXPECT_FALSE(parse_absolute_url("x:/caf\xc3\xa9").has_value());
}

} // namespace
} // namespace orvalo
