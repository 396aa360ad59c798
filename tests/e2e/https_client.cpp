/*
 * Makes one HTTPS request with libcurl for the end-to-end tests, trusting the given CA file, and
 * gathers the body, status, content type and Location header into one response.
 */
#include "https_client.hpp"

#include <curl/curl.h>

namespace e2e {

namespace {

// Appends every chunk to the body; returning the full size tells curl all of it was taken, and
// anything less would stop the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    std::string line(data, size * count);
    constexpr std::string_view name = "location:";
    // A header line longer than "location:" has that prefix compared case-insensitively; leading
    // spaces and the trailing CR LF are cut from the value.
    if (line.size() > name.size()) {
        std::string head = line.substr(0, name.size());
        for (auto& c : head) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if (head == name) {
            std::string value = line.substr(name.size());
            while (!value.empty() && (value.front() == ' ')) {
                value.erase(0, 1);
            }
            while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) {
                value.pop_back();
            }
            // A later Location line overwrites an earlier one.
            static_cast<HttpsResponse*>(user)->location = value;
        }
    }
    return size * count;
}

} // namespace

HttpsResponse https_request(const std::string& method, const std::string& url,
                            const std::string& ca_file, const std::vector<std::string>& headers,
                            const std::string& body) {
    HttpsResponse response;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        // If curl cannot start, the response keeps its defaults, with an empty body.
        return response;
    }
    curl_slist* list = nullptr;
    for (const auto& header : headers) {
        list = curl_slist_append(list, header.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    // NOSIGNAL lets curl's timeout work without signals, which matters in a threaded test process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 15L);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    if (method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
    // Status and content type are read only on success; otherwise they stay at their defaults.
    if (curl_easy_perform(curl) == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
        char* type = nullptr;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
        response.content_type = type == nullptr ? "" : type;
    }
    // The header list must outlive curl_easy_perform, so it is freed only after the transfer.
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return response;
}

} // namespace e2e
