#pragma once

#include <cstdint>
#include <string>

#include "credentials.hpp"
#include "options.hpp"
#include "request_log.hpp"
#include "scenario.hpp"

namespace standin {

class IpcPeer;

// State shared by the HTTP handlers, all of which run on the main loop's thread.
struct StandIn {
    Options options;
    std::uint16_t service_port = 0;
    std::uint16_t discord_port = 0;
    std::string service_origin; // https://127.0.0.1:<service_port>
    std::string discord_origin;
    Scenario scenario;
    Credentials credentials;
    RequestLog requests;
    IpcPeer* peer = nullptr;

    // Requests for one origin's paths that arrive on the other origin's port are not served,
    // unless both origins share a port.
    bool on_service_port(std::uint16_t port) const {
        return port == service_port || service_port == discord_port;
    }
    bool on_discord_port(std::uint16_t port) const {
        return port == discord_port || service_port == discord_port;
    }
};

// One line on stdout, whole, even when the Discord peer's thread prints at the same time.
void print_line(const std::string& line);

} // namespace standin
