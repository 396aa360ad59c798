#pragma once

// A stand-in for the Orvalo service (and Discord's OAuth2 endpoints) for tests: a real HTTPS
// server on 127.0.0.1 with a throwaway certificate authority made when the first one starts.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "presence/controller.hpp"

namespace presence::testing {

// One request as the stand-in received it. Header names are lower case.
struct ReceivedRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;
    std::string body;
    std::size_t tls_connections = 0; // TLS connections accepted up to and including this request

    // The header's value, or "" when it was not sent.
    std::string header(const std::string& lower_case_name) const;
};

struct Reply {
    unsigned status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers; // extra response headers
};

// Returns a JSON reply with the given status.
Reply json_reply(unsigned status, std::string body);

using Handler = std::function<Reply(const ReceivedRequest&)>;

enum class Misbehaviour {
    None,
    NeverRespond, // reads the request, never sends the response head
    StallBody,    // sends the head and one chunk of body, then never finishes
};

class TestService {
public:
    // Starts serving before it returns. Throws std::runtime_error when it cannot.
    TestService();
    ~TestService();
    TestService(const TestService&) = delete;
    TestService& operator=(const TestService&) = delete;

    // "https://127.0.0.1:PORT", no trailing slash.
    std::string base_url() const;
    // PEM of the certificate authority that signed the server certificate.
    std::string ca_file() const;

    // Answers requests to this exact path (any method). Unrouted paths get 404.
    void route(const std::string& path, Handler handler);
    // Misbehaves on this path instead of answering; Misbehaviour::None restores the route.
    // `status` is the status line StallBody sends.
    void misbehave(const std::string& path, Misbehaviour mode, unsigned status = 200);

    // Everything received so far, oldest first (also for misbehaving paths).
    std::vector<ReceivedRequest> requests() const;
    std::vector<ReceivedRequest> requests_to(const std::string& path) const;
    std::size_t tls_connections() const;

    // Waits until `count` requests to `path` have arrived in all; false after a minute without.
    // Lets a test act while a request is known to be at the service, with no time guessed.
    [[nodiscard]] bool wait_for_requests(const std::string& path, std::size_t count = 1) const;
    // Closes the connections of the requests to `path` that Misbehaviour::NeverRespond holds, so
    // that their clients fail with no response at a moment the test chooses rather than after a
    // time limit. Returns once they are closed.
    void drop_held(const std::string& path);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A loopback port that listens but never accepts: a TLS connection to it never completes, so a
// client's connect time limit is what ends the attempt.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    std::uint16_t port() const { return port_; }
    std::string base_url() const; // "https://127.0.0.1:PORT"

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// The client ID the test configurations use.
inline constexpr const char* test_client_id = "1318274926140616754";

// A controller configuration aimed at the stand-in for both the service and Discord, trusting
// its CA, with short time limits so that time-out tests finish quickly.
ControllerConfig test_config(const TestService& service);

} // namespace presence::testing
