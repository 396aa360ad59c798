#include "presence/orvalo/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <curl/curl.h>
#include <openssl/ssl.h>

#include "presence/orvalo/url_origin.hpp"
#include "support/c_handle.hpp"

namespace presence {

namespace {

using Clock = std::chrono::steady_clock;

using Slist = orvalo::CHandle<curl_slist, curl_slist_free_all>;

bool append_header(Slist& list, const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) {
        return false;
    }
    (void)list.release();
    list.reset(next);
    return true;
}

bool starts_with_no_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The statuses curl follows when they carry a Location: each is an intermediate hop whose target
// must pass the same checks as the first. 300 is among them, though it names no single choice.
bool is_followed_redirect(long status) {
    return status == 300 || status == 301 || status == 302 || status == 303 || status == 307 ||
           status == 308;
}

bool wants_body(BodyPolicy policy, long status) {
    switch (policy) {
    case BodyPolicy::Always:
        return true;
    case BodyPolicy::OnlySuccess:
        return status >= 200 && status <= 299;
    case BodyPolicy::Never:
        return false;
    }
    return true;
}

// What one transfer has seen so far; the callbacks write it on the calling thread.
struct Transfer {
    CURL* easy = nullptr;
    BodyPolicy policy = BodyPolicy::Always;
    std::size_t max_body = 0;
    bool head_done = false;
    std::string location; // of the response head being read; empty: none
    // Redirects keep to the origin asked for and are never followed with a POST body: a secret
    // in the body or a header must not be handed to whoever a response names.
    bool may_redirect = true;
    std::optional<UrlOrigin> origin;
    bool redirect_refused = false;
    bool too_long = false;
    long status = 0;
    Clock::time_point head_at{};
    std::string body;
};

// Whether curl may go where this redirect points: to the same origin, and not with a POST.
bool redirect_allowed(const Transfer& t) {
    if (!t.may_redirect || !t.origin) {
        return false;
    }
    char* answered = nullptr;
    if (curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &answered) != CURLE_OK || !answered) {
        return false;
    }
    const auto target = resolve_location(answered, t.location);
    return target && origin_of(*target) == t.origin;
}

// Marks the end of the final response head: the blank line after a status of 200 or more that
// is not a redirect about to be followed. Stops the transfer at a redirect it may not follow.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    if (t.head_done) {
        return length;
    }
    if (starts_with_no_case(line, "HTTP/")) {
        t.location.clear();
    } else if (starts_with_no_case(line, "location:")) {
        t.location = trimmed(line.substr(9));
    } else if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 300 && code <= 399 && !t.location.empty() && !redirect_allowed(t)) {
            t.redirect_refused = true;
            t.status = code;
            return 0; // makes curl fail the transfer before it follows
        }
        if (code >= 200 && !(is_followed_redirect(code) && !t.location.empty())) {
            t.head_done = true;
            t.status = code;
            t.head_at = Clock::now();
        }
    }
    return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (!t.head_done || !wants_body(t.policy, t.status)) {
        return length; // not kept; the transfer is stopped right after this step
    }
    if (t.body.size() + length > t.max_body) {
        t.too_long = true;
        return 0; // makes curl fail the transfer
    }
    t.body.append(data, length);
    return length;
}

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        return std::nullopt;
    }
    return std::move(text).str();
}

std::once_flag global_init_once;
CURLcode global_init_result = CURLE_OK;

} // namespace

// One reusable transfer: the easy handle and the multi handle that drives it and keeps its
// connection open between requests.
struct HttpClient::Handle {
    orvalo::CHandle<CURL, curl_easy_cleanup> easy{curl_easy_init()};
    // Declared last, so it is cleaned up first.
    orvalo::CHandle<CURLM, curl_multi_cleanup> multi{curl_multi_init()};
};

std::expected<std::string, std::string> combined_ca_bundle(const std::string& system_bundle_path,
                                                           const std::string& extra_ca_file) {
    auto extra = read_file(extra_ca_file);
    if (!extra) {
        return std::unexpected("cannot read the extra CA file");
    }
    if (extra->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
        return std::unexpected("the extra CA file holds no certificate");
    }
    std::string bundle;
    if (!system_bundle_path.empty()) {
        if (auto roots = read_file(system_bundle_path)) {
            bundle = std::move(*roots);
        }
    }
    if (!bundle.empty() && bundle.back() != '\n') {
        bundle += '\n';
    }
    bundle += *extra;
    return bundle;
}

bool holds_hashed_certificates(const std::string& folder) {
    if (folder.empty()) {
        return false;
    }
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        const auto dot = name.find('.');
        if (dot == 8 && dot + 1 < name.size() &&
            std::all_of(name.begin(), name.begin() + 8,
                        [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }) &&
            std::all_of(name.begin() + 9, name.end(),
                        [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
            return true;
        }
    }
    return false;
}

std::expected<std::unique_ptr<HttpClient>, std::string> HttpClient::create(HttpSettings settings) {
    std::call_once(global_init_once, [] {
        // OpenSSL would otherwise load the texts of all its error codes as curl sets it up: half
        // a megabyte of resident pages and tables in a process that runs all day. Nothing here
        // shows them (errors are told by curl's own codes and sentences), and OpenSSL keeps the
        // first choice made, so this comes before curl's own set-up.
        OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS,
                         nullptr);
        global_init_result = curl_global_init(CURL_GLOBAL_ALL);
    });
    if (global_init_result != CURLE_OK) {
        return std::unexpected(std::string(curl_easy_strerror(global_init_result)));
    }

    // A first handle proves that curl can make them, and tells where the system roots are.
    auto first = std::make_unique<Handle>();
    if (!first->easy || !first->multi) {
        return std::unexpected("cannot create a transfer handle");
    }
    SystemRoots roots;
    if (settings.system_roots) {
        roots = *settings.system_roots;
    } else {
        char* place = nullptr;
        if (curl_easy_getinfo(first->easy.get(), CURLINFO_CAINFO, &place) == CURLE_OK && place) {
            roots.file = place;
        }
        place = nullptr;
        if (curl_easy_getinfo(first->easy.get(), CURLINFO_CAPATH, &place) == CURLE_OK && place) {
            roots.folder = place;
        }
    }
    // Each connection's TLS context takes its roots from both places. The hashed folder holds
    // the same roots as the bundle where the system keeps both; looked up there alone, the few a
    // chain needs are read, where the bundle costs every connection about 1.4 MB of parsed
    // certificates and a parse at each handshake.
    const bool by_hash = holds_hashed_certificates(roots.folder);

    std::string bundle;
    if (!settings.extra_ca_file.empty()) {
        auto combined =
            combined_ca_bundle(by_hash ? std::string() : roots.file, settings.extra_ca_file);
        if (!combined) {
            return std::unexpected(combined.error());
        }
        bundle = std::move(*combined);
    }
    std::unique_ptr<HttpClient> client(
        new HttpClient(std::move(settings), std::move(roots), by_hash, std::move(bundle)));
    client->release(std::move(first));
    return client;
}

HttpClient::HttpClient(HttpSettings settings, SystemRoots roots, bool roots_by_hash,
                       std::string ca_bundle)
    : settings_(std::move(settings)), roots_(std::move(roots)), roots_by_hash_(roots_by_hash),
      ca_bundle_(std::move(ca_bundle)) {}

void HttpClient::set_trust(void* easy, std::string_view host) {
    // The extra CA vouches for the loopback stand-ins only; every other host is checked against
    // the system roots alone.
    const bool extra = !ca_bundle_.empty() && is_loopback_host(host);
    const char* file = roots_by_hash_ || roots_.file.empty() ? nullptr : roots_.file.c_str();
    curl_easy_setopt(easy, CURLOPT_CAINFO, file);
    curl_easy_setopt(easy, CURLOPT_CAPATH, roots_.folder.empty() ? nullptr : roots_.folder.c_str());
    if (extra) {
        // Read in place, but curl copies it into each request's connection settings and compares
        // it with the kept connection's: one reason to keep it to the extra CA where it can be.
        curl_blob blob{ca_bundle_.data(), ca_bundle_.size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    }
}

HttpClient::~HttpClient() = default;

std::unique_ptr<HttpClient::Handle> HttpClient::acquire() {
    {
        std::lock_guard lock(pool_mutex_);
        if (!pool_.empty()) {
            auto handle = std::move(pool_.back());
            pool_.pop_back();
            return handle;
        }
    }
    auto handle = std::make_unique<Handle>();
    if (!handle->easy || !handle->multi) {
        return nullptr;
    }
    return handle;
}

void HttpClient::release(std::unique_ptr<Handle> handle) {
    std::lock_guard lock(pool_mutex_);
    pool_.push_back(std::move(handle));
}

HttpResult HttpClient::send(const HttpRequest& request) {
    auto handle = acquire();
    if (!handle) {
        return std::unexpected(HttpError{HttpFailure::NoResponse, 0, "cannot create a transfer"});
    }
    CURL* easy = handle->easy.get();
    curl_easy_reset(easy);

    Transfer t;
    t.easy = easy;
    t.policy = request.read_body;
    t.max_body = settings_.max_body_bytes;
    t.may_redirect = request.method != "POST";
    t.origin = origin_of(request.url);

    Slist headers;
    bool headers_ok = true;
    if (request.bearer_token) {
        headers_ok &= append_header(headers, "Authorization: Bearer " + *request.bearer_token);
    }
    // curl would otherwise label a body-less POST as a form and ask larger bodies to wait for
    // "100 Continue".
    headers_ok &= append_header(headers, request.content_type.empty()
                                             ? std::string("Content-Type:")
                                             : "Content-Type: " + request.content_type);
    headers_ok &= append_header(headers, "Expect:");
    if (!headers_ok) {
        return std::unexpected(HttpError{HttpFailure::NoResponse, 0, "out of memory"});
    }

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, settings_.user_agent.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings_.connect_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, t.may_redirect ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    set_trust(easy, t.origin ? std::string_view(t.origin->host) : std::string_view());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);

    if (request.method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.c_str());
    } else {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (!request.body.empty()) {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.body.size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.c_str());
        }
    }

    CURLM* multi = handle->multi.get();
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        release(std::move(handle));
        return std::unexpected(HttpError{HttpFailure::NoResponse, 0, "cannot start the transfer"});
    }

    enum class End { Finished, SkippedBody, HeadTimeout, BodyTimeout, MultiFailed };
    const auto head_deadline = Clock::now() + settings_.head_timeout;
    CURLcode result = CURLE_OK;
    End end = End::Finished;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            end = End::MultiFailed;
            break;
        }
        bool done = false;
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                result = message->data.result;
                done = true;
            }
        }
        if (done) {
            break;
        }
        if (t.head_done && !wants_body(t.policy, t.status)) {
            end = End::SkippedBody;
            break;
        }
        const auto now = Clock::now();
        const auto deadline = t.head_done ? t.head_at + settings_.body_timeout : head_deadline;
        if (now >= deadline) {
            end = t.head_done ? End::BodyTimeout : End::HeadTimeout;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        const int wait_ms = static_cast<int>(std::clamp<long long>(left.count() + 1, 1, 1000));
        if (curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
            end = End::MultiFailed;
            break;
        }
    }
    // Removing an unfinished transfer closes its connection; a finished one stays open for the
    // next request from this handle.
    curl_multi_remove_handle(multi, easy);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    release(std::move(handle));

    switch (end) {
    case End::HeadTimeout:
        return std::unexpected(
            HttpError{HttpFailure::NoResponse, 0, "no response head within the time limit"});
    case End::BodyTimeout:
        return std::unexpected(HttpError{HttpFailure::BodyFailed, t.status,
                                         "the response body did not finish in time"});
    case End::MultiFailed:
        return std::unexpected(
            HttpError{t.head_done ? HttpFailure::BodyFailed : HttpFailure::NoResponse, t.status,
                      "the transfer could not be driven"});
    case End::SkippedBody:
        return HttpResponse{t.status, {}, false};
    case End::Finished:
        break;
    }
    if (t.redirect_refused) {
        return std::unexpected(HttpError{HttpFailure::RefusedRedirect, t.status,
                                         "a redirect that leaves the origin or repeats a POST"});
    }
    if (result != CURLE_OK) {
        if (!t.head_done) {
            return std::unexpected(
                HttpError{HttpFailure::NoResponse, 0, curl_easy_strerror(result)});
        }
        return std::unexpected(
            HttpError{HttpFailure::BodyFailed, t.status,
                      t.too_long ? "the response body is too long" : curl_easy_strerror(result)});
    }
    if (!t.head_done) {
        return std::unexpected(HttpError{HttpFailure::NoResponse, 0, "no response head"});
    }
    const bool read = wants_body(t.policy, t.status);
    return HttpResponse{t.status, read ? std::move(t.body) : std::string(), read};
}

} // namespace presence
