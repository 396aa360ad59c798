#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace standin {

// What the service saw, for tests and the demo. Credentials are recorded only by kind ("device",
// "unknown-device", "discord", ...), never by value.
class RequestLog {
public:
    struct Entry {
        std::uint64_t seq = 0;
        std::string method;
        std::string path;
        std::string credential;
        unsigned status = 0;
        // The client's TCP port: requests with the same port came over the same connection.
        std::uint16_t client_port = 0;
    };

    void add(std::string method, std::string path, std::string credential, unsigned status,
             std::uint16_t client_port = 0);

    // Entries with seq > since, as a JSON array.
    nlohmann::json since(std::uint64_t since) const;

private:
    std::vector<Entry> entries_;
};

} // namespace standin
