/*
 * Appends request records and returns those newer than a given sequence number as JSON, so a
 * poller can pass back the last seq it saw.
 */
#include "request_log.hpp"

namespace standin {

void RequestLog::add(std::string method, std::string path, std::string credential, unsigned status,
                     std::uint16_t client_port) {
    // seq is the 1-based position, so values are unique and rising and since(0) returns every
    // entry.
    entries_.push_back(Entry{entries_.size() + 1, std::move(method), std::move(path),
                             std::move(credential), status, client_port});
}

nlohmann::json RequestLog::since(std::uint64_t since) const {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : entries_) {
        if (e.seq > since) {
            out.push_back({{"seq", e.seq},
                           {"method", e.method},
                           {"path", e.path},
                           {"credential", e.credential},
                           {"status", e.status},
                           {"clientPort", e.client_port}});
        }
    }
    return out;
}

} // namespace standin
