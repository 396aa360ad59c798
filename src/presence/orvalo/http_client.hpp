#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace presence {

// Where the system keeps the certificates it trusts: one bundle file and a folder in which each
// certificate is found by its subject's hash (either may be empty).
struct SystemRoots {
    std::string file;
    std::string folder;
};

struct HttpSettings {
    std::string user_agent = "Orvalo Presence/0.1";
    std::chrono::milliseconds connect_timeout{4000}; // TCP and TLS handshake
    std::chrono::milliseconds head_timeout{8000};    // from the start until the response head
    std::chrono::milliseconds body_timeout{8000};    // from the head until the body is complete
    // PEM trusted besides the system roots for loopback hosts only; empty: roots only.
    std::string extra_ca_file;
    // The system's trusted certificates; absent: where the TLS library was built to find them.
    std::optional<SystemRoots> system_roots;
    std::size_t max_body_bytes = 1024 * 1024; // a longer body counts as a failed body
};

// Which response bodies are read. A body that is not read is not waited for.
enum class BodyPolicy { Always, OnlySuccess, Never };

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    // Sent as "Authorization: Bearer <token>". A secret: never logged.
    std::optional<std::string> bearer_token;
    std::string content_type; // empty: no body
    std::string body;
    BodyPolicy read_body = BodyPolicy::Always;
};

struct HttpResponse {
    long status = 0;
    std::string body;
    bool body_read = false; // false when the policy skipped it
};

enum class HttpFailure {
    NoResponse, // not sent, connection or TLS failed, or no response head in time
    BodyFailed, // the head arrived but the body broke, ran out of time or was too long
    // A redirect to another origin, or any redirect of a POST: not followed, so an answer the
    // caller cannot use.
    RefusedRedirect,
};

struct HttpError {
    HttpFailure kind = HttpFailure::NoResponse;
    long status = 0;         // the response status when the head arrived
    std::string description; // the transport's words; holds no URL, header or body
};

using HttpResult = std::expected<HttpResponse, HttpError>;

// The one HTTPS client of the process. Safe to use from several threads at once: each request
// borrows a connection handle from a pool (last returned, first reused), so a thread that makes
// its requests one after another keeps using one connection.
class HttpClient {
public:
    // Fails when the client cannot be set up (for example an unreadable extra CA file).
    static std::expected<std::unique_ptr<HttpClient>, std::string> create(HttpSettings settings);

    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Blocks until the response is complete or a time limit passes. Never retries.
    HttpResult send(const HttpRequest& request);

    const HttpSettings& settings() const { return settings_; }

private:
    struct Handle;
    HttpClient(HttpSettings settings, SystemRoots roots, bool roots_by_hash, std::string ca_bundle);
    std::unique_ptr<Handle> acquire();
    void release(std::unique_ptr<Handle> handle);
    void set_trust(void* easy, std::string_view host);

    HttpSettings settings_;
    SystemRoots roots_;
    // The roots are looked up one at a time in the hashed folder, as a chain needs them, instead
    // of the whole bundle being parsed into every connection.
    bool roots_by_hash_ = false;
    // Trusted for loopback hosts besides the roots: the extra CA alone when the roots are looked
    // up by hash, else the roots' bundle followed by the extra CA. Empty: no extra CA.
    std::string ca_bundle_;
    std::mutex pool_mutex_;
    std::vector<std::unique_ptr<Handle>> pool_;
};

// Whether `folder` holds certificates named by their subject's hash ("1a2b3c4d.0"), as the TLS
// library looks them up.
bool holds_hashed_certificates(const std::string& folder);

// The PEM text to trust: the system roots (when readable) followed by the extra file. Fails when
// the extra file cannot be read or holds no certificate.
std::expected<std::string, std::string> combined_ca_bundle(const std::string& system_bundle_path,
                                                           const std::string& extra_ca_file);

} // namespace presence
