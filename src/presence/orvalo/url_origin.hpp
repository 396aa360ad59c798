#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace presence {

// Scheme, host and port of an absolute URL, as libcurl reads it: the scheme and host in lower
// case, the port explicit even where the URL leaves it to the scheme.
struct UrlOrigin {
    std::string scheme;
    std::string host; // an IPv6 address keeps its brackets
    std::string port;

    bool operator==(const UrlOrigin&) const = default;
};

// Nullopt when the text is not an absolute URL libcurl can use.
std::optional<UrlOrigin> origin_of(std::string_view url);

// The URL a Location header leads to, read against the URL that answered; nullopt when it is not
// one libcurl could follow.
std::optional<std::string> resolve_location(std::string_view answered_url,
                                            std::string_view location);

// 127.0.0.0/8, [::1] or "localhost": the hosts whose certificates may come from the build's
// extra CA file, which is made for the loopback stand-ins and must vouch for nothing else.
bool is_loopback_host(std::string_view host);

} // namespace presence
