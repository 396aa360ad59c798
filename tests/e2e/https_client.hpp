#pragma once

#include <string>
#include <vector>

namespace e2e {

struct HttpsResponse {
    long status = 0; // 0: no response
    std::string body;
    std::string content_type;
    std::string location; // the raw Location header, redirects are not followed
};

// One HTTPS request trusting only `ca_file`.
HttpsResponse https_request(const std::string& method, const std::string& url,
                            const std::string& ca_file,
                            const std::vector<std::string>& headers = {},
                            const std::string& body = {});

} // namespace e2e
