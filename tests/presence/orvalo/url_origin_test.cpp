/*
 * Checks the URL helpers used to judge redirects. origin_of lowercases scheme and host, drops user
 * info, path, query and fragment, and fills in port 443, giving nullopt for a URL without a
 * scheme. resolve_location reads a Location against the answering URL. is_loopback_host recognises
 * loopback names.
 */
#include <gtest/gtest.h>

#include "presence/orvalo/url_origin.hpp"

namespace presence {
namespace {

TEST(UrlOrigin, SchemeHostAndPortWithTheDefaultFilledIn) {
    struct Case {
        const char* url;
        std::optional<UrlOrigin> origin;
    } cases[] = {
        {"https://presence.orvalo.app/api/x", UrlOrigin{"https", "presence.orvalo.app", "443"}},
        {"HTTPS://Presence.Orvalo.APP:443", UrlOrigin{"https", "presence.orvalo.app", "443"}},
        {"https://127.0.0.1:18443/a?b#c", UrlOrigin{"https", "127.0.0.1", "18443"}},
        {"https://[::1]:8443/", UrlOrigin{"https", "[::1]", "8443"}},
        {"https://user:pw@example.test/", UrlOrigin{"https", "example.test", "443"}},
        {"/relative/only", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(origin_of(c.url), c.origin) << c.url;
    }
}

// A scheme-relative Location keeps only the base's scheme, so "//evil.test/steal" lands on another
// host.
TEST(UrlOrigin, LocationIsReadAgainstTheAnsweringUrl) {
    const std::string base = "https://127.0.0.1:18443/api/presence/pair";
    struct Case {
        const char* location;
        std::optional<std::string> target;
    } cases[] = {
        {"/api/presence/other", "https://127.0.0.1:18443/api/presence/other"},
        {"other", "https://127.0.0.1:18443/api/presence/other"},
        {"//evil.test/steal", "https://evil.test/steal"},
        {"https://127.0.0.1:18444/x", "https://127.0.0.1:18444/x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_location(base, c.location), c.target) << c.location;
    }
}

// The whole 127.x.x.x range, localhost in any case, and bracketed ::1 in short or full form count.
// Suffixed names, an IPv4-mapped address, [::2] and unbracketed ::1 do not.
TEST(UrlOrigin, LoopbackHosts) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},
        {"127.255.3.4", true},
        {"localhost", true},
        {"LocalHost", true},
        {"[::1]", true},
        {"[0:0:0:0:0:0:0:1]", true},
        {"128.0.0.1", false},
        {"126.255.255.255", false},
        {"10.0.0.1", false},
        {"127.0.0.1.example.test", false},
        {"localhost.example.test", false},
        {"example.test", false},
        {"[::ffff:127.0.0.1]", false},
        {"[::2]", false},
        {"::1", false},
        {"", false},
    };
    for (const auto& [host, loopback] : cases) {
        EXPECT_EQ(is_loopback_host(host), loopback) << host;
    }
}

} // namespace
} // namespace presence
