/*
 * Wraps libcurl's URL API to compare URLs by origin, to follow Location headers and to recognise
 * loopback hosts. Each function parses into a fresh CURLU handle held by a CHandle. part() copies
 * each requested piece into a std::string before libcurl's own copy is released with curl_free.
 */
#include "presence/orvalo/url_origin.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <netinet/in.h>

#include <curl/curl.h>

#include "support/c_handle.hpp"

namespace presence {

namespace {

using Url = orvalo::CHandle<CURLU, curl_url_cleanup>;
using CurlText = orvalo::CHandle<char, curl_free>;

std::optional<std::string> part(const Url& url, CURLUPart which, unsigned int flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url.get(), which, &text, flags) != CURLUE_OK) {
        return std::nullopt;
    }
    CurlText owned(text);
    return std::string(owned.get());
}

std::string lower(std::string text) {
    std::ranges::transform(text, text.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

std::optional<UrlOrigin> origin_of(std::string_view url) {
    Url parsed(curl_url());
    if (!parsed ||
        curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    auto scheme = part(parsed, CURLUPART_SCHEME);
    auto host = part(parsed, CURLUPART_HOST);
    auto port = part(parsed, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) {
        return std::nullopt;
    }
    return UrlOrigin{lower(std::move(*scheme)), lower(std::move(*host)), std::move(*port)};
}

std::optional<std::string> resolve_location(std::string_view answered_url,
                                            std::string_view location) {
    Url parsed(curl_url());
    if (!parsed ||
        curl_url_set(parsed.get(), CURLUPART_URL, std::string(answered_url).c_str(), 0) !=
            CURLUE_OK ||
        // A relative reference is read against the URL already held.
        curl_url_set(parsed.get(), CURLUPART_URL, std::string(location).c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    return part(parsed, CURLUPART_URL);
}

bool is_loopback_host(std::string_view host) {
    if (lower(std::string(host)) == "localhost") {
        return true;
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        in6_addr address{};
        const std::string inner(host.substr(1, host.size() - 2));
        // The brackets are stripped because inet_pton takes the bare address; "[::1]" matches and
        // "[::2]" does not.
        return inet_pton(AF_INET6, inner.c_str(), &address) == 1 && IN6_IS_ADDR_LOOPBACK(&address);
    }
    in_addr address{};
    return inet_pton(AF_INET, std::string(host).c_str(), &address) == 1 &&
           (ntohl(address.s_addr) >> 24) == 127;
}

} // namespace presence
