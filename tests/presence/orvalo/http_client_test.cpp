/*
 * Exercises HttpClient against a local TLS TestService that records every request it receives, so
 * each test checks both what the client returns and what actually reached the server. The helpers
 * build settings from the shared test config, create a client or throw, and form requests against
 * a service's base URL. The tests cover the fixed headers, connection reuse, redirects that are
 * followed or refused across origins, and the failure kinds for time limits and bad bodies. They
 * also cover trust from CA bundles and hashed folders, and concurrent sends through one client.
 * Two OpenSSL helpers make a certificate and the hashed file name it is found under.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "fixtures.hpp"
#include "presence/orvalo/http_client.hpp"
#include "support/test_service.hpp"

namespace presence {
namespace {

using testing::json_reply;
using testing::Misbehaviour;
using testing::Reply;
using testing::TestService;

// Copies only the three time limits and the extra CA file from the test config. Every other
// HttpSettings field keeps its default, and single tests then override one at a time, such as
// max_body_bytes or system_roots.
HttpSettings settings_for(const TestService& service) {
    const ControllerConfig config = testing::test_config(service);
    HttpSettings settings;
    settings.connect_timeout = config.connect_timeout;
    settings.head_timeout = config.head_timeout;
    settings.body_timeout = config.body_timeout;
    settings.extra_ca_file = config.extra_ca_file;
    return settings;
}

// create returns either a client or an error string; an error becomes an exception, so a test
// stops at once instead of dereferencing an empty result.
std::unique_ptr<HttpClient> make_client(HttpSettings settings) {
    auto client = HttpClient::create(std::move(settings));
    if (!client) {
        throw std::runtime_error(client.error());
    }
    return std::move(*client);
}

std::unique_ptr<HttpClient> client_for(const TestService& service) {
    return make_client(settings_for(service));
}

// Sets only the URL; method, token, body and body policy keep the HttpRequest defaults.
HttpRequest get(const TestService& service, const std::string& path) {
    HttpRequest request;
    request.url = service.base_url() + path;
    return request;
}

// Besides the headers the request asks for, the client must add a fixed user agent and send no
// accept-encoding, cookie or expect header. header() reads back an absent header as the empty
// string.
TEST(HttpClient, SendsTheFixedHeadersAndReturnsStatusAndBody) {
    TestService service;
    service.route("/x", [](const auto&) { return json_reply(201, R"({"ok":true})"); });
    auto client = client_for(service);

    HttpRequest request = get(service, "/x");
    request.method = "POST";
    request.bearer_token = "tok_abc";
    request.content_type = "application/json";
    request.body = R"({"code":"ABC"})";
    auto response = client->send(request);

    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, R"({"ok":true})");
    EXPECT_TRUE(response->body_read);
    const auto seen = service.requests_to("/x");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].header("user-agent"), "Orvalo Presence/0.1");
    EXPECT_TRUE(seen[0].header("authorization") == "Bearer tok_abc");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(seen[0].body, R"({"code":"ABC"})");
    EXPECT_EQ(seen[0].header("accept-encoding"), "");
    EXPECT_EQ(seen[0].header("cookie"), "");
    EXPECT_EQ(seen[0].header("expect"), "");
}

// With no content_type and no bearer_token set, neither header may appear, even for methods that
// often carry a body.
TEST(HttpClient, BodylessPostAndDeleteCarryNoContentType) {
    TestService service;
    service.route("/x", [](const auto&) { return json_reply(200, "{}"); });
    auto client = client_for(service);
    for (const char* method : {"POST", "DELETE"}) {
        HttpRequest request = get(service, "/x");
        request.method = method;
        ASSERT_TRUE(client->send(request).has_value()) << method;
    }
    const auto seen = service.requests_to("/x");
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& r : seen) {
        EXPECT_EQ(r.header("content-type"), "") << r.method;
        EXPECT_EQ(r.header("authorization"), "") << r.method;
        EXPECT_EQ(r.body, "") << r.method;
    }
    // The service records requests in the order they were sent, so the second entry must be the
    // DELETE.
    EXPECT_EQ(seen[1].method, "DELETE");
}

// tls_connections counts handshakes the service accepted; 20 requests over one handshake shows the
// client keeps its connection open between sends.
TEST(HttpClient, SequentialRequestsFromOneThreadReuseOneConnection) {
    TestService service;
    service.route("/api/presence/now-playing",
                  [](const auto&) { return json_reply(200, R"({"ok":true})"); });
    auto client = client_for(service);
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(client->send(get(service, "/api/presence/now-playing")).has_value());
    }
    EXPECT_EQ(service.requests().size(), 20u);
    EXPECT_EQ(service.tls_connections(), 1u);
}

TEST(HttpClient, FollowsRedirects) {
    TestService service;
    service.route("/new", [](const auto&) { return json_reply(200, R"({"ok":true})"); });
    auto client = client_for(service);
    // 300 is included because it carries a Location here and is followed like the others; reusing
    // one client across statuses also sends each redirect over a kept connection.
    for (const unsigned status : {300u, 301u, 302u, 303u, 307u, 308u}) {
        SCOPED_TRACE(status);
        // Routing /old again replaces the previous handler; status is captured by reference, which
        // holds because send returns before the loop moves on.
        service.route("/old", [&](const auto&) {
            Reply reply{status, "text/plain", "moved", {{"Location", service.base_url() + "/new"}}};
            return reply;
        });
        auto response = client->send(get(service, "/old"));
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, R"({"ok":true})");
    }
}

// A relative Location resolves against the answering URL, so the next hop keeps the origin and
// with it the bearer token.
TEST(HttpClient, FollowsARelativeRedirectWithItsCredential) {
    TestService service;
    service.route("/old", [](const auto&) {
        return Reply{308, "text/plain", "moved", {{"Location", "/new"}}};
    });
    service.route("/new", [](const auto&) { return json_reply(200, R"({"ok":true})"); });
    auto client = client_for(service);
    HttpRequest request = get(service, "/old");
    request.bearer_token = "tok_same_origin";
    auto response = client->send(request);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200);
    const auto seen = service.requests_to("/new");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].header("authorization") == "Bearer tok_same_origin");
}

// A redirect may name anyone; what the request carries goes nowhere but the origin asked for.
TEST(HttpClient, RedirectsToAnotherOriginOrOfAPostAreRefused) {
    TestService service;
    TestService elsewhere; // another port of loopback: another origin
    // Everything from the last colon onward, e.g. ":18443" for a base URL ending in that port,
    // used to build a URL that differs only in host name.
    const std::string port = service.base_url().substr(service.base_url().rfind(':'));
    struct Case {
        const char* name;
        std::string method;
        unsigned status;
        std::string location;
    };
    const Case cases[] = {
        {"307 to another port", "GET", 307, elsewhere.base_url() + "/new"},
        {"308 to another port", "GET", 308, elsewhere.base_url() + "/new"},
        {"302 to another port", "GET", 302, elsewhere.base_url() + "/new"},
        {"DELETE 307 to another port", "DELETE", 307, elsewhere.base_url() + "/new"},
        {"scheme-relative", "GET", 307, "//" + elsewhere.base_url().substr(8) + "/new"},
        {"same port, another host name", "GET", 307, "https://localhost" + port + "/new"},
        {"POST 307 to another port", "POST", 307, elsewhere.base_url() + "/new"},
        {"POST 308 to another port", "POST", 308, elsewhere.base_url() + "/new"},
        {"POST 307 to the same origin", "POST", 307, service.base_url() + "/new"},
        {"POST 303 to the same origin", "POST", 303, "/new"},
    };
    service.route("/new", [](const auto&) { return json_reply(200, R"({"ok":true})"); });
    elsewhere.route("/new", [](const auto&) { return json_reply(200, R"({"ok":true})"); });
    auto client = client_for(service);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.route("/old", [&](const auto&) {
            return Reply{c.status, "text/plain", "moved", {{"Location", c.location}}};
        });
        HttpRequest request = get(service, "/old");
        request.method = c.method;
        request.bearer_token = "tok_secret";
        if (c.method == "POST") {
            request.content_type = "application/x-www-form-urlencoded";
            request.body = "code_verifier=secret";
        }
        auto response = client->send(request);
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().kind, HttpFailure::RefusedRedirect);
        // The error keeps the redirect's own status, and its description must not name the
        // loopback address the service listens on.
        EXPECT_EQ(response.error().status, static_cast<long>(c.status));
        EXPECT_EQ(response.error().description.find("127.0.0.1"), std::string::npos);
    }
    // No refused hop reached its target: the other service saw nothing, /new here was never hit,
    // and /old saw exactly one request per case.
    EXPECT_TRUE(elsewhere.requests().empty());
    EXPECT_TRUE(service.requests_to("/new").empty());
    EXPECT_EQ(service.requests_to("/old").size(), std::size(cases));
}

// curl follows a 300 with a Location like any other redirect, so every hop after it is checked
// too: a same-origin 300 cannot open the way for a cross-origin 302.
TEST(HttpClient, EveryHopAfterAMultipleChoicesIsChecked) {
    TestService service;
    TestService elsewhere;
    service.route("/old", [](const auto&) {
        return Reply{300, "text/plain", "choices", {{"Location", "/middle"}}};
    });
    service.route("/middle", [&](const auto&) {
        return Reply{302, "text/plain", "moved", {{"Location", elsewhere.base_url() + "/new"}}};
    });
    elsewhere.route("/new", [](const auto&) { return json_reply(200, R"({"ok":true})"); });
    auto client = client_for(service);
    HttpRequest request = get(service, "/old");
    request.bearer_token = "tok_secret";
    auto response = client->send(request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, HttpFailure::RefusedRedirect);
    // The error names the 302 from /middle, not the 300, so the first hop was followed and the
    // second was still checked.
    EXPECT_EQ(response.error().status, 302);
    EXPECT_EQ(service.requests_to("/middle").size(), 1u);
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(HttpClient, UntrustedCertificateIsNoResponse) {
    TestService service;
    service.route("/x", [](const auto&) { return json_reply(200, "{}"); });
    HttpSettings settings = settings_for(service);
    settings.extra_ca_file.clear(); // system roots only: the throwaway CA is unknown
    auto client = make_client(settings);
    auto response = client->send(get(service, "/x"));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, HttpFailure::NoResponse);
    // Trust fails during the handshake, before any request line is sent, so the service records
    // nothing.
    EXPECT_TRUE(service.requests().empty());
}

TEST(HttpClient, ConnectTimeLimitGivesNoResponse) {
    // The request goes to the SilentListener instead, and the connect time limit ends the wait as
    // NoResponse.
    TestService service; // only for its settings
    testing::SilentListener silent;
    auto client = client_for(service);
    HttpRequest request;
    request.url = silent.base_url() + "/api/presence/pair";
    auto response = client->send(request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, HttpFailure::NoResponse);
}

// NeverRespond lets the request arrive, as the count of 1 shows, but no response head comes back,
// so the kind is NoResponse rather than BodyFailed.
TEST(HttpClient, MissingHeadGivesNoResponse) {
    TestService service;
    service.misbehave("/x", Misbehaviour::NeverRespond);
    auto client = client_for(service);
    auto response = client->send(get(service, "/x"));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, HttpFailure::NoResponse);
    EXPECT_EQ(service.requests_to("/x").size(), 1u);
}

// Once the head has arrived, a body failure keeps the status it carried, here 200.
TEST(HttpClient, StalledBodyGivesBodyFailedWithStatus) {
    TestService service;
    service.misbehave("/x", Misbehaviour::StallBody);
    auto client = client_for(service);
    auto response = client->send(get(service, "/x"));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, HttpFailure::BodyFailed);
    EXPECT_EQ(response.error().status, 200);
}

// BodyPolicy::Never makes send return after the head with body_read false, so the stalled body
// costs no wait.
TEST(HttpClient, SkippedBodyIsNotWaitedFor) {
    TestService service;
    service.misbehave("/x", Misbehaviour::StallBody);
    auto client = client_for(service);
    HttpRequest request = get(service, "/x");
    request.read_body = BodyPolicy::Never;
    auto response = client->send(request);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200);
    EXPECT_FALSE(response->body_read);
}

// A body of 4096 bytes against a max_body_bytes of 1024 turns a well-formed but oversized answer
// into BodyFailed.
TEST(HttpClient, OverlongBodyGivesBodyFailed) {
    TestService service;
    service.route("/x", [](const auto&) { return json_reply(200, std::string(4096, ' ')); });
    HttpSettings settings = settings_for(service);
    settings.max_body_bytes = 1024;
    auto client = make_client(settings);
    auto response = client->send(get(service, "/x"));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, HttpFailure::BodyFailed);
}

// Both the path and the token contain "secret", so one search checks that neither reached the
// description.
TEST(HttpClient, ErrorDescriptionsNeverCarryTheRequest) {
    TestService service;
    service.misbehave("/secret-path", Misbehaviour::NeverRespond);
    auto client = client_for(service);
    HttpRequest request = get(service, "/secret-path");
    request.bearer_token = "very-secret-token";
    auto response = client->send(request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().description.find("secret"), std::string::npos);
    EXPECT_EQ(response.error().description.find("127.0.0.1"), std::string::npos);
}

// A missing extra CA file is reported at creation, not at the first send.
TEST(HttpClient, UnreadableExtraCaFileFailsCreation) {
    HttpSettings settings;
    settings.extra_ca_file = "/nonexistent/orvalo-ca.pem";
    EXPECT_FALSE(HttpClient::create(settings).has_value());
}

// combined_ca_bundle joins the roots file, a newline, then the extra CA file verbatim. The roots
// are written without a trailing newline, which shows where the separator comes from. Unreadable
// roots give the extra CA alone rather than an error.
TEST(HttpClient, CombinedBundleKeepsSystemRootsAndAddsTheExtraCa) {
    TestService service;
    const std::string roots_path = ::testing::TempDir() + "/orvalo-roots.pem";
    {
        std::ofstream roots(roots_path);
        roots << "-----BEGIN CERTIFICATE-----\nSYSTEMROOT\n-----END CERTIFICATE-----";
    }
    std::ifstream ca_in(service.ca_file());
    const std::string ca((std::istreambuf_iterator<char>(ca_in)), std::istreambuf_iterator<char>());
    auto bundle = combined_ca_bundle(roots_path, service.ca_file());
    ASSERT_TRUE(bundle.has_value());
    EXPECT_EQ(*bundle, "-----BEGIN CERTIFICATE-----\nSYSTEMROOT\n-----END CERTIFICATE-----\n" + ca);

    // Without readable system roots the extra CA alone is trusted.
    auto alone = combined_ca_bundle("/nonexistent/roots.pem", service.ca_file());
    ASSERT_TRUE(alone.has_value());
    EXPECT_EQ(*alone, ca);
}

// The name under which the TLS library looks `pem_file`'s certificate up in a hashed folder.
std::string hashed_name(const std::string& pem_file) {
    FILE* in = std::fopen(pem_file.c_str(), "r");
    if (!in) {
        throw std::runtime_error("cannot read " + pem_file);
    }
    X509* cert = PEM_read_X509(in, nullptr, nullptr, nullptr);
    std::fclose(in);
    if (!cert) {
        throw std::runtime_error("no certificate in " + pem_file);
    }
    char name[32];
    // OpenSSL looks a CA up in a folder by its subject-name hash in eight hex digits plus ".0";
    // %08lx zero-pads it, so a hash of 0x1a2b3c gives "001a2b3c.0".
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
    X509_free(cert);
    return name;
}

// A self-signed CA that vouches for nothing the tests serve, written to `path`.
void write_unrelated_ca(const std::string& path) {
    // Version value 2 selects an X.509 v3 certificate, valid from now for 86400 seconds. Setting
    // the issuer to its own subject and signing with its own key makes it self-signed.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Unrelated CA"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    FILE* out = std::fopen(path.c_str(), "w");
    // The file is closed and the certificate and key are freed before any throw, so a failed write
    // leaks nothing.
    const bool written = out && PEM_write_X509(out, cert) == 1;
    if (out) {
        std::fclose(out);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!written) {
        throw std::runtime_error("cannot write " + path);
    }
}

// with-ca holds the service CA under its hashed name, without-ca holds only the unrelated CA under
// its hashed name, and unhashed holds the service CA under a name the hash lookup never tries.
TEST(HttpClient, SystemRootsComeFromTheHashedFolderWhenItHoldsAnyElseFromTheBundle) {
    TestService service;
    service.route("/x", [](const auto&) { return json_reply(200, "{}"); });
    fixtures::TemporaryFolder scratch("orvalo-roots");
    const auto place = [&](const char* name) { return (scratch.path() / name).string(); };
    std::filesystem::create_directories(place("with-ca"));
    std::filesystem::copy_file(service.ca_file(),
                               place("with-ca") + "/" + hashed_name(service.ca_file()));
    write_unrelated_ca(place("unrelated.pem"));
    std::filesystem::create_directories(place("without-ca"));
    std::filesystem::copy_file(place("unrelated.pem"),
                               place("without-ca") + "/" + hashed_name(place("unrelated.pem")));
    std::filesystem::create_directories(place("unhashed"));
    std::filesystem::copy_file(service.ca_file(), place("unhashed") + "/ca.pem");

    struct Case {
        const char* what;
        std::string bundle;
        std::string folder;
        bool trusted;
    };
    const Case cases[] = {
        {"the CA only in the hashed folder", "/nonexistent/roots.pem", place("with-ca"), true},
        // A folder of hashed certificates is the roots on its own: the bundle is not read.
        {"the CA only in the bundle, beside a hashed folder", service.ca_file(),
         place("without-ca"), false},
        {"the CA in the bundle, the folder holds no hashed name", service.ca_file(),
         place("unhashed"), true},
        {"the CA in the bundle, no folder", service.ca_file(), "", true},
        {"the CA in neither", place("unrelated.pem"), place("unhashed"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpSettings settings = settings_for(service);
        settings.extra_ca_file.clear(); // the roots alone decide
        settings.system_roots = SystemRoots{c.bundle, c.folder};
        auto response = make_client(settings)->send(get(service, "/x"));
        EXPECT_EQ(response.has_value(), c.trusted);
        // !response keeps error() from being called if a case meant to fail succeeds anyway.
        if (!c.trusted && !response) {
            EXPECT_EQ(response.error().kind, HttpFailure::NoResponse);
        }
    }
    // Only the three trusted cases complete a handshake and reach /x.
    EXPECT_EQ(service.requests_to("/x").size(), 3u);
}

// For loopback hosts the extra CA is trusted beside the system roots, whether those come from a
// hashed folder or a bundle, instead of replacing them.
TEST(HttpClient, TheExtraCaAddsToTheSystemRootsForLoopbackHosts) {
    TestService service;
    service.route("/x", [](const auto&) { return json_reply(200, "{}"); });
    fixtures::TemporaryFolder scratch("orvalo-roots");
    const std::string unrelated = (scratch.path() / "unrelated.pem").string();
    write_unrelated_ca(unrelated);
    const std::string folder = (scratch.path() / "hashed").string();
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(service.ca_file(), folder + "/" + hashed_name(service.ca_file()));

    struct Case {
        const char* what;
        std::string extra;
        SystemRoots roots;
    };
    const Case cases[] = {
        {"the CA among the hashed roots, another extra CA", unrelated, {"", folder}},
        {"the CA among the bundled roots, another extra CA", unrelated, {service.ca_file(), ""}},
        {"the CA as the extra CA, beside hashed roots", service.ca_file(), {"", folder}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpSettings settings = settings_for(service);
        settings.extra_ca_file = c.extra;
        settings.system_roots = c.roots;
        auto client = make_client(settings);
        // Twice: the second request finds the first one's connection.
        for (int i = 0; i < 2; ++i) {
            auto response = client->send(get(service, "/x"));
            ASSERT_TRUE(response.has_value()) << i;
            EXPECT_EQ(response->status, 200);
        }
    }
    // Each case makes a new client whose two sends share one connection, so three cases give three
    // handshakes.
    EXPECT_EQ(service.tls_connections(), 3u);
}

// Four threads each send five POSTs with distinct bodies t*100+i, e.g. "203" for thread 2's fourth
// send. An echo equal to the sender's own body shows no thread got another's answer.
TEST(HttpClient, ConcurrentThreadsEachGetTheirAnswer) {
    TestService service;
    service.route("/echo",
                  [](const testing::ReceivedRequest& r) { return json_reply(200, r.body); });
    auto client = client_for(service);
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                HttpRequest request = get(service, "/echo");
                request.method = "POST";
                request.content_type = "text/plain";
                request.body = std::to_string(t * 100 + i);
                auto response = client->send(request);
                if (response && response->body == request.body) {
                    ++good;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // 20 = 4 threads × 5 requests, all answered correctly.
    EXPECT_EQ(good.load(), 20);
}

} // namespace
} // namespace presence
