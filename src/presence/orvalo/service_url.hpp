#pragma once

#include <string>
#include <string_view>

namespace presence {

// The address of a service endpoint: the base URL exactly as held, "/api/presence/", the name.
inline std::string service_url(std::string_view base_url, std::string_view endpoint) {
    std::string url(base_url);
    url += "/api/presence/";
    url += endpoint;
    return url;
}

} // namespace presence
