// Checks that the stand-ins behave like the real peers the program meets: Discord's OAuth
// endpoints (PKCE S256), the Orvalo service endpoints and scenario, the audio relay frames and
// the local Discord IPC peer.

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "https_client.hpp"
#include "presence/discord/ipc/discord_ipc.hpp"
#include "standin_process.hpp"

namespace e2e {
namespace {

using nlohmann::json;

constexpr const char* client_id = "1318274926140616754";
constexpr const char* redirect_uri = "discord-1318274926140616754:/authorize/callback";
constexpr const char* redirect_uri_encoded =
    "discord-1318274926140616754%3A%2Fauthorize%2Fcallback";
const std::string verifier(86, 'v');

std::string base64url(const unsigned char* data, std::size_t size) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < size; ++i) {
        bits = (bits << 8) | data[i];
        count += 8;
        while (count >= 6) {
            out += alphabet[(bits >> (count - 6)) & 63];
            count -= 6;
        }
    }
    if (count > 0) {
        out += alphabet[(bits << (6 - count)) & 63];
    }
    return out;
}

std::string challenge_of(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return base64url(digest, sizeof digest);
}

std::string form(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [key, value] : pairs) {
        char* escaped = g_uri_escape_string(value.c_str(), nullptr, FALSE);
        out += (out.empty() ? "" : "&") + key + "=" + escaped;
        g_free(escaped);
    }
    return out;
}

class StandinTest : public ::testing::Test {
public:
    StandinProcess standin;

    HttpsResponse get(const std::string& path, const std::vector<std::string>& headers = {}) {
        return https_request("GET", standin.origin() + path, standin.ca_file(), headers);
    }
    HttpsResponse post(const std::string& path, const std::string& body = {},
                       const std::vector<std::string>& headers = {}) {
        return https_request("POST", standin.origin() + path, standin.ca_file(), headers, body);
    }

    // Authorizes with the fixed verifier's challenge and returns the code from the redirect.
    std::string authorize(const std::string& state = "st4te") {
        auto response =
            get("/oauth2/authorize?client_id=" + std::string(client_id) +
                "&response_type=code&redirect_uri=" + redirect_uri_encoded +
                "&scope=openid%20identify%20sdk.social_layer_presence&state=" + state +
                "&code_challenge=" + challenge_of(verifier) + "&code_challenge_method=S256");
        EXPECT_EQ(response.status, 302);
        std::smatch match;
        static const std::regex shape(
            "^discord-1318274926140616754:/authorize/callback\\?code=([A-Za-z0-9_-]+)&state=(.*)$");
        if (!std::regex_match(response.location, match, shape)) {
            ADD_FAILURE() << "unexpected redirect shape";
            return {};
        }
        EXPECT_EQ(match[2].str(), state);
        return match[1].str();
    }

    HttpsResponse exchange(const std::string& code, const std::string& code_verifier,
                           const std::string& uri = redirect_uri) {
        return post("/api/oauth2/token",
                    form({{"client_id", client_id},
                          {"grant_type", "authorization_code"},
                          {"code", code},
                          {"redirect_uri", uri},
                          {"code_verifier", code_verifier}}),
                    {"Content-Type: application/x-www-form-urlencoded"});
    }

    std::string device_token() {
        auto token = exchange(authorize(), verifier);
        auto access = json::parse(token.body).at("access_token").get<std::string>();
        auto link = post("/api/presence/oauth/link", {}, {"Authorization: Bearer " + access});
        EXPECT_EQ(link.status, 200);
        return json::parse(link.body).at("deviceToken").get<std::string>();
    }

    json now_playing(const std::string& token) {
        auto response = get("/api/presence/now-playing", {"Authorization: Bearer " + token});
        EXPECT_EQ(response.status, 200);
        return json::parse(response.body);
    }
};

TEST_F(StandinTest, TokenEndpointIssuesATokenOnlyForTheMatchingVerifier) {
    auto granted = exchange(authorize(), verifier);
    ASSERT_EQ(granted.status, 200);
    json body = json::parse(granted.body);
    EXPECT_EQ(body["token_type"], "Bearer");
    EXPECT_EQ(body["expires_in"], 604800);
    EXPECT_EQ(body["scope"], "openid identify sdk.social_layer_presence");
    EXPECT_TRUE(body["access_token"].is_string() && body["refresh_token"].is_string());

    struct Refusal {
        const char* what;
        std::function<HttpsResponse(StandinTest&)> send;
        long status;
        const char* error;
    };
    const std::vector<Refusal> refusals = {
        {"a wrong verifier",
         [](StandinTest& t) { return t.exchange(t.authorize(), verifier + "x"); }, 400,
         "invalid_grant"},
        {"a spent code",
         [](StandinTest& t) {
             std::string code = t.authorize();
             t.exchange(code, verifier);
             return t.exchange(code, verifier);
         },
         400, "invalid_grant"},
        {"an unknown code", [](StandinTest& t) { return t.exchange("nope", verifier); }, 400,
         "invalid_grant"},
        {"another redirect_uri",
         [](StandinTest& t) {
             return t.exchange(t.authorize(), verifier, "discord-1:/authorize/callback");
         },
         400, "invalid_grant"},
        {"a JSON body",
         [](StandinTest& t) {
             return t.post("/api/oauth2/token", R"({"code":"x"})",
                           {"Content-Type: application/json"});
         },
         400, "invalid_request"},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.what);
        auto response = refusal.send(*this);
        EXPECT_EQ(response.status, refusal.status);
        json error = json::parse(response.body, nullptr, false);
        ASSERT_TRUE(error.is_object());
        EXPECT_EQ(error["error"], refusal.error);
        EXPECT_TRUE(error["error_description"].is_string());
    }
}

TEST_F(StandinTest, AuthorizeRefusesARequestWithoutPkce) {
    auto response =
        get("/oauth2/authorize?client_id=" + std::string(client_id) +
            "&response_type=code&redirect_uri=" + redirect_uri_encoded + "&scope=identify&state=s");
    EXPECT_EQ(response.status, 400);
    EXPECT_TRUE(response.location.empty());
}

TEST_F(StandinTest, LinkedDeviceTokenReadsTheFeedUntilItExpires) {
    EXPECT_EQ(post("/api/presence/oauth/link", {}, {"Authorization: Bearer forged"}).status, 401);

    std::string token = device_token();
    EXPECT_TRUE(std::regex_match(token, std::regex("^[A-Za-z0-9_-]{40,128}$")));
    json feed = now_playing(token);
    EXPECT_EQ(feed["ok"], true);
    EXPECT_EQ(feed["state"], "playing");
    EXPECT_EQ(feed["current"]["title"], "Neon Harbor");

    EXPECT_EQ(get("/api/presence/now-playing", {"Authorization: Bearer " + token + "x"}).status,
              401);
    post("/control/expire-links");
    auto expired = get("/api/presence/now-playing", {"Authorization: Bearer " + token});
    EXPECT_EQ(expired.status, 401);

    // The request log names credentials by kind only.
    auto log = get("/control/requests").body;
    EXPECT_EQ(log.find(token), std::string::npos);
    EXPECT_NE(log.find("\"credential\":\"unknown-device\""), std::string::npos);
}

TEST_F(StandinTest, UnlinkForgetsTheDeviceAndIsLogged) {
    std::string token = device_token();
    auto gone = https_request("DELETE", standin.origin() + "/api/presence/device",
                              standin.ca_file(), {"Authorization: Bearer " + token});
    EXPECT_EQ(gone.status, 200);
    EXPECT_EQ(get("/api/presence/now-playing", {"Authorization: Bearer " + token}).status, 401);
    json log = json::parse(get("/control/requests").body);
    bool seen = false;
    for (const auto& entry : log) {
        seen = seen || (entry["method"] == "DELETE" && entry["path"] == "/api/presence/device" &&
                        entry["credential"] == "device" && entry["status"] == 200);
    }
    EXPECT_TRUE(seen);
}

TEST_F(StandinTest, SecretsListsEveryTokenHandedOutAndVerifierReceived) {
    // An end-to-end run looks for these values where the program must never write them.
    std::string token = device_token();
    post("/control/expire-links");
    json handed = json::parse(get("/control/secrets").body);
    const auto holds = [&](const char* key, const std::string& value) {
        for (const auto& v : handed.at(key)) {
            if (v == value) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(holds("deviceTokens", token)); // also once revoked
    EXPECT_EQ(handed.at("accessTokens").size(), 1u);
    EXPECT_TRUE(holds("verifiers", verifier));
}

TEST_F(StandinTest, ScenarioStepsShapeTheFeed) {
    std::string token = device_token();

    post("/control/pause");
    json paused = now_playing(token);
    EXPECT_EQ(paused["state"], "paused");
    std::uint64_t held = paused["current"]["positionMs"];
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(now_playing(token)["current"]["positionMs"], held);

    post("/control/resume");
    post("/control/seek?ms=120000");
    json sought = now_playing(token);
    EXPECT_EQ(sought["state"], "playing");
    EXPECT_GE(sought["current"]["positionMs"].get<std::uint64_t>(), 120000u);

    post("/control/mix?seconds=30");
    EXPECT_EQ(now_playing(token)["current"]["transition"]["label"], "Mixing into Paper Satellites");

    post("/control/outage?seconds=0");
    auto outage = get("/api/presence/now-playing", {"Authorization: Bearer " + token});
    EXPECT_EQ(outage.status, 500);
    EXPECT_EQ(outage.content_type.rfind("text/html", 0), 0u);
    post("/control/recover");

    // A gap answers nothing playing, then the next track starts by itself.
    post("/control/gap?seconds=1");
    json gap = now_playing(token);
    EXPECT_EQ(gap["ok"], true);
    EXPECT_TRUE(gap["current"].is_null());
    json after;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        after = now_playing(token);
    } while (after["current"].is_null() && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(after["current"]["title"], "Paper Satellites");
    EXPECT_EQ(after["current"]["explicit"], true);
    EXPECT_EQ(
        after["current"]["artworkUrl"].get<std::string>().rfind("data:image/svg+xml;base64,", 0),
        0u);
}

// --help names every control action with a curl call that works as printed, and the handler
// serves no action it leaves out.
TEST_F(StandinTest, HelpListsEveryControlActionWithAWorkingExample) {
    const char* argv[] = {ORVALO_STANDIN_BINARY, "--help", nullptr};
    gchar* out = nullptr;
    gint status = 0;
    ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_STDERR_TO_DEV_NULL,
                             nullptr, nullptr, &out, nullptr, &status, nullptr));
    std::string help(out);
    g_free(out);
    ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr)) << help;

    static const std::regex example(
        "curl --cacert CA( -X POST)? 'https://127\\.0\\.0\\.1:18443(/control/([a-z-]+)[^']*)'");
    std::set<std::string> shown;
    for (std::sregex_iterator it(help.begin(), help.end(), example), end; it != end; ++it) {
        const std::string method = (*it)[1].matched ? "POST" : "GET";
        const std::string path = (*it)[2];
        EXPECT_EQ(https_request(method, standin.origin() + path, standin.ca_file()).status, 200)
            << method << " " << path;
        shown.insert((*it)[3]);
    }
    for (const char* verb : {"next", "track", "pause", "resume", "seek", "mix", "gap", "stop",
                             "outage", "recover", "expire-links", "pairing-code", "discord-ping",
                             "discord-refuse", "state", "requests", "secrets", "discord-frames"}) {
        EXPECT_TRUE(shown.contains(verb)) << verb << " is missing from --help:\n" << help;
    }

    auto unknown = post("/control/rewind");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_NE(unknown.body.find("--help"), std::string::npos) << unknown.body;
    EXPECT_EQ(get("/control/pause").status, 405);
}

TEST_F(StandinTest, PairingCodesWorkOnce) {
    std::string code = json::parse(post("/control/pairing-code").body)["code"];
    EXPECT_TRUE(std::regex_match(code, std::regex("^[0-9A-F]{12}$")));
    auto first =
        post("/api/presence/pair", json{{"code", code}}.dump(), {"Content-Type: application/json"});
    EXPECT_EQ(first.status, 200);
    json body = json::parse(first.body);
    EXPECT_EQ(body["ok"], true);
    EXPECT_EQ(body["guildId"], "1100223344556677889");
    auto again =
        post("/api/presence/pair", json{{"code", code}}.dump(), {"Content-Type: application/json"});
    EXPECT_EQ(json::parse(again.body)["error"], "expired_or_used_code");
    auto unknown = post("/api/presence/pair", R"({"code":"000000000000"})",
                        {"Content-Type: application/json"});
    EXPECT_EQ(json::parse(unknown.body)["error"], "invalid_code");
}

// The scripted browser hands the callback over as exactly one argument, untouched by any shell,
// however the state is spelled.
TEST_F(StandinTest, ScriptedBrowserLaunchesTheProgramWithTheCallbackAsOneArgument) {
    char pattern[] = "/tmp/orvalo-browser-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string app = dir + "/app";
    {
        std::ofstream script(app);
        script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" << dir << "/args.tmp\"\n"
               << "mv \"" << dir << "/args.tmp\" \"" << dir << "/args\"\n";
    }
    ASSERT_EQ(chmod(app.c_str(), 0755), 0);
    setenv("ORVALO_STANDIN_CA", standin.ca_file().c_str(), 1);
    setenv("ORVALO_STANDIN_APP", app.c_str(), 1);
    setenv("ORVALO_STANDIN_BROWSER_LOG", (dir + "/browser.log").c_str(), 1);

    const std::string state = "a b;$(touch " + dir + "/pwned)&`id`";
    char* escaped_state = g_uri_escape_string(state.c_str(), nullptr, FALSE);
    const std::string url = standin.origin() + "/oauth2/authorize?client_id=" + client_id +
                            "&response_type=code&redirect_uri=" + redirect_uri_encoded +
                            "&scope=identify&state=" + escaped_state +
                            "&code_challenge=" + challenge_of(verifier) +
                            "&code_challenge_method=S256";
    g_free(escaped_state);
    EXPECT_EQ(run_command({ORVALO_SCRIPTED_BROWSER, url}), 0);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (access((dir + "/args").c_str(), F_OK) != 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::ifstream in(dir + "/args");
    std::string count, argument;
    std::getline(in, count);
    std::getline(in, argument);
    EXPECT_EQ(count, "1");
    static const std::regex shape("^discord-1318274926140616754:/authorize/callback\\?code="
                                  "[A-Za-z0-9_-]+&state=a%20b%3B%24%28touch%20.*%60id%60$");
    EXPECT_TRUE(std::regex_match(argument, shape));
    EXPECT_NE(access((dir + "/pwned").c_str(), F_OK), 0);

    // Anything but one https address is refused without launching anything.
    EXPECT_NE(run_command({ORVALO_SCRIPTED_BROWSER, "file:///etc/passwd"}), 0);
    std::filesystem::remove_all(dir);
}

// --- audio relay

struct RelayClient {
    GMainContext* context = g_main_context_new();
    SoupSession* session = nullptr;
    SoupWebsocketConnection* connection = nullptr;
    std::vector<std::vector<std::uint8_t>> frames;
    bool closed = false;
    bool failed = false;

    RelayClient(const std::string& url, const std::string& ca_file) {
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        GTlsDatabase* database = g_tls_file_database_new(ca_file.c_str(), &error);
        g_clear_error(&error);
        session = SOUP_SESSION(g_object_new(SOUP_TYPE_SESSION, "tls-database", database, nullptr));
        g_object_unref(database);
        SoupMessage* msg = soup_message_new("GET", url.c_str());
        soup_session_websocket_connect_async(session, msg, nullptr, nullptr, G_PRIORITY_DEFAULT,
                                             nullptr, on_connected, this);
        g_object_unref(msg);
    }
    ~RelayClient() {
        if (connection != nullptr) {
            if (soup_websocket_connection_get_state(connection) == SOUP_WEBSOCKET_STATE_OPEN) {
                soup_websocket_connection_close(connection, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
            }
            g_signal_handlers_disconnect_by_data(connection, this);
            g_object_unref(connection);
        }
        g_object_unref(session);
        g_main_context_pop_thread_default(context);
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_unref(context);
    }

    static void on_connected(GObject* source, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<RelayClient*>(data);
        GError* error = nullptr;
        self->connection =
            soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &error);
        if (self->connection == nullptr) {
            self->failed = true;
            g_clear_error(&error);
            return;
        }
        g_signal_connect(self->connection, "message", G_CALLBACK(on_message), self);
        g_signal_connect(self->connection, "closed", G_CALLBACK(on_closed), self);
    }
    static void on_message(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
        if (type != SOUP_WEBSOCKET_DATA_BINARY) {
            return;
        }
        gsize size = 0;
        auto* bytes = static_cast<const std::uint8_t*>(g_bytes_get_data(message, &size));
        static_cast<RelayClient*>(data)->frames.emplace_back(bytes, bytes + size);
    }
    static void on_closed(SoupWebsocketConnection*, gpointer data) {
        static_cast<RelayClient*>(data)->closed = true;
    }

    void run_until(const std::function<bool()>& done, std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && !failed && std::chrono::steady_clock::now() < deadline) {
            g_main_context_iteration(context, FALSE);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

TEST_F(StandinTest, RelayStreamsMusicFramesInThePlayersFormat) {
    std::string token = device_token();
    json ticket =
        json::parse(get("/api/presence/audio-ticket", {"Authorization: Bearer " + token}).body);
    ASSERT_EQ(ticket["ok"], true);
    std::string url = ticket["socketUrl"];
    ASSERT_EQ(url.rfind("wss://127.0.0.1:", 0), 0u);
    EXPECT_TRUE(ticket["expiresAt"].is_number_integer());

    RelayClient client(url, standin.ca_file());
    client.run_until([&] { return client.frames.size() >= 60; }, std::chrono::seconds(20));
    ASSERT_GE(client.frames.size(), 60u);

    double previous_energy = -1;
    bool energy_changes = false;
    for (std::size_t i = 0; i < client.frames.size(); ++i) {
        const auto& f = client.frames[i];
        ASSERT_GE(f.size(), 3u);
        EXPECT_EQ(f[0], 3);
        std::size_t a = f[2];
        ASSERT_LT(3 + a, f.size());
        std::size_t b = f[3 + a];
        std::size_t start = 12 + a + b;
        ASSERT_EQ(f.size() - start, 960u * 2 * 2) << "frame " << i;
        std::uint64_t counter = 0;
        for (int k = 7; k >= 0; --k) {
            counter = (counter << 8) | f[4 + a + b + static_cast<std::size_t>(k)];
        }
        EXPECT_EQ(counter, i);
        double energy = 0;
        for (std::size_t p = start; p + 1 < f.size(); p += 2) {
            auto sample = static_cast<std::int16_t>(f[p] | (f[p + 1] << 8));
            energy += static_cast<double>(sample) * sample;
        }
        energy = std::sqrt(energy / 1920.0);
        EXPECT_GT(energy, 300.0) << "frame " << i << " is near silence";
        if (previous_energy >= 0 && std::abs(energy - previous_energy) > 50.0) {
            energy_changes = true;
        }
        previous_energy = energy;
    }
    EXPECT_TRUE(energy_changes) << "the mix has no envelope or beat";
}

TEST_F(StandinTest, RelayRefusesASpentTicket) {
    std::string token = device_token();
    json ticket =
        json::parse(get("/api/presence/audio-ticket", {"Authorization: Bearer " + token}).body);
    {
        RelayClient first(ticket["socketUrl"], standin.ca_file());
        first.run_until([&] { return !first.frames.empty(); }, std::chrono::seconds(20));
        ASSERT_FALSE(first.frames.empty());
    }
    RelayClient second(ticket["socketUrl"], standin.ca_file());
    second.run_until([&] { return second.closed; }, std::chrono::seconds(20));
    EXPECT_TRUE(second.closed || second.failed);
    EXPECT_TRUE(second.frames.empty());
}

// --- Discord IPC peer

class IpcConnection {
public:
    explicit IpcConnection(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        timeval limit{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~IpcConnection() { close(fd_); }
    bool connected() const { return connected_; }

    void send(std::uint32_t opcode, const std::string& payload) {
        std::string bytes(8, '\0');
        auto length = static_cast<std::uint32_t>(payload.size());
        for (int i = 0; i < 4; ++i) {
            bytes[i] = static_cast<char>(opcode >> (8 * i));
            bytes[4 + i] = static_cast<char>(length >> (8 * i));
        }
        bytes += payload;
        ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // The next frame, or opcode UINT32_MAX when the peer closed or stayed silent.
    std::pair<std::uint32_t, std::string> receive() {
        unsigned char header[8];
        if (!read_exactly(header, 8)) {
            return {UINT32_MAX, {}};
        }
        std::uint32_t opcode = header[0] | header[1] << 8 | header[2] << 16 | header[3] << 24;
        std::uint32_t length = header[4] | header[5] << 8 | header[6] << 16 | header[7] << 24;
        std::string payload(length, '\0');
        if (!read_exactly(payload.data(), length)) {
            return {UINT32_MAX, {}};
        }
        return {opcode, payload};
    }

private:
    bool read_exactly(void* buffer, std::size_t size) {
        auto* out = static_cast<char*>(buffer);
        while (size > 0) {
            ssize_t n = read(fd_, out, size);
            if (n <= 0) {
                return false;
            }
            out += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
};

TEST_F(StandinTest, IpcPeerRefusesAForeignClientId) {
    IpcConnection ipc(standin.ipc_socket());
    ASSERT_TRUE(ipc.connected());
    ipc.send(0, R"({"client_id":"1","v":1})");
    auto [opcode, payload] = ipc.receive();
    EXPECT_EQ(opcode, 2u);
    EXPECT_EQ(json::parse(payload)["message"], "Invalid Client ID");
    EXPECT_EQ(ipc.receive().first, UINT32_MAX);
}

TEST_F(StandinTest, IpcPeerHandshakesAcknowledgesAndLogsPayloadsVerbatim) {
    IpcConnection ipc(standin.ipc_socket());
    ASSERT_TRUE(ipc.connected());
    ipc.send(0, R"({"client_id":"1318274926140616754","v":1})");
    auto [ready_op, ready] = ipc.receive();
    EXPECT_EQ(ready_op, 1u);
    EXPECT_EQ(json::parse(ready)["evt"], "READY");
    EXPECT_EQ(json::parse(ready)["cmd"], "DISPATCH");

    const std::string activity =
        R"({"args":{"activity":{"details":"Caf\u00e9 ☕","name":"Orvalo","type":2},"pid":42},)"
        R"("cmd":"SET_ACTIVITY","nonce":"42-1"})";
    ipc.send(1, activity);
    auto [ack_op, ack] = ipc.receive();
    EXPECT_EQ(ack_op, 1u);
    json acknowledged = json::parse(ack);
    EXPECT_EQ(acknowledged["cmd"], "SET_ACTIVITY");
    EXPECT_TRUE(acknowledged.contains("evt") && acknowledged["evt"].is_null());
    EXPECT_EQ(acknowledged["nonce"], "42-1");

    ipc.send(3, R"({"ping":7})");
    auto [pong_op, pong] = ipc.receive();
    EXPECT_EQ(pong_op, 4u);
    EXPECT_EQ(pong, R"({"ping":7})");

    const std::string clear =
        R"({"args":{"activity":null,"pid":42},"cmd":"SET_ACTIVITY","nonce":"42-2"})";
    ipc.send(1, clear);
    EXPECT_EQ(json::parse(ipc.receive().second)["nonce"], "42-2");

    std::ifstream log(standin.discord_log());
    std::vector<json> lines;
    for (std::string line; std::getline(log, line);) {
        lines.push_back(json::parse(line));
    }
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1]["opcode"], 1);
    EXPECT_EQ(lines[1]["payload"].get<std::string>(), activity);
    EXPECT_EQ(lines[2]["opcode"], 3);
    EXPECT_EQ(lines[3]["payload"].get<std::string>(), clear);
}

// The stand-in Discord is no kinder than Discord: it checks each activity and answers what
// Discord refuses with Discord's ERROR event, in its words, and keeps the connection; a control
// action makes it refuse a text for a reason no program can foresee.
TEST_F(StandinTest, IpcPeerRefusesWhatDiscordRefusesInItsWords) {
    IpcConnection ipc(standin.ipc_socket());
    ASSERT_TRUE(ipc.connected());
    ipc.send(0, R"({"client_id":"1318274926140616754","v":1})");
    ASSERT_EQ(ipc.receive().first, 1u);
    const auto set = [&](const json& activity, const std::string& nonce) {
        ipc.send(1, json{{"args", {{"activity", activity}, {"pid", 42}}},
                         {"cmd", "SET_ACTIVITY"},
                         {"nonce", nonce}}
                        .dump());
        auto [opcode, payload] = ipc.receive();
        EXPECT_EQ(opcode, 1u);
        return json::parse(payload);
    };
    const json one_letter = set({{"details", "M"}, {"state", "Q "}, {"type", 2}}, "42-1");
    EXPECT_EQ(
        one_letter.dump(),
        R"({"cmd":"SET_ACTIVITY","data":{"code":4000,"message":"child \"activity\" fails because [child \"details\" fails because [\"details\" length must be at least 2 characters long]]"},"evt":"ERROR","nonce":"42-1"})");
    const std::string emoji = "\U0001F3B5";
    std::string long_caption;
    for (int i = 0; i < 65; ++i) {
        long_caption += emoji; // 130 UTF-16 units
    }
    EXPECT_EQ(
        set({{"details", "Night Drive"},
             {"assets", {{"large_image", "a.png"}, {"large_text", long_caption}}}},
            "42-2")["data"]["message"],
        R"(child "activity" fails because [child "assets" fails because [child "large_text" fails because ["large_text" length must be less than or equal to 128 characters long]]])");
    EXPECT_EQ(
        set({{"details", "Night Drive"},
             {"buttons", {{{"label", "Open track"}, {"url", std::string(513, 'u')}}}}},
            "42-3")["data"]["message"],
        R"(child "activity" fails because [child "buttons" fails because ["buttons" at position 0 fails because [child "url" fails because ["url" length must be less than or equal to 512 characters long]]]])");
    EXPECT_EQ(
        set({{"details", "Night Drive"}, {"type", 1}}, "42-4")["data"]["message"],
        R"(child "activity" fails because [child "type" fails because ["type" must be one of [0, 2, 3, 5]]])");
    EXPECT_TRUE(set({{"details", "M "}, {"state", "Q "}, {"type", 2}}, "42-5")["evt"].is_null());

    EXPECT_EQ(post("/control/discord-refuse?text=Harbor").status, 200);
    const json refused = set({{"details", "Neon Harbor"}, {"type", 2}}, "42-6");
    EXPECT_EQ(refused["evt"], "ERROR");
    EXPECT_EQ(refused["nonce"], "42-6");
    EXPECT_EQ(
        refused["data"]["message"],
        R"(child "activity" fails because [child "details" fails because ["details" contains a phrase that is not allowed]])");
    EXPECT_TRUE(set({{"details", "Night Drive"}, {"type", 2}}, "42-7")["evt"].is_null());
    EXPECT_EQ(post("/control/discord-refuse").status, 400);
}

// The program's own transport and discovery against the stand-in listening only where a Flatpak
// Discord does. /tmp is left out of the list: another Discord on this machine must not answer.
TEST(StandinPlaces, TheTransportFindsAFlatpakDiscordUnderTheRuntimeDirectory) {
    StandinProcess standin("app/com.discordapp.Discord/discord-ipc-0");
    std::vector<presence::ipc::SocketCandidate> candidates;
    for (auto& candidate :
         presence::ipc::socket_candidates([&](const char* name) -> std::optional<std::string> {
             if (std::string_view(name) == "XDG_RUNTIME_DIR") {
                 return standin.dir();
             }
             return std::nullopt;
         })) {
        if (candidate.path.starts_with(standin.dir() + "/")) {
            candidates.push_back(std::move(candidate));
        }
    }
    auto ipc = presence::ipc::DiscordIpc::connect_first_of(
        client_id, candidates, presence::ipc::discord_io_limit,
        [] { return std::chrono::steady_clock::now(); });
    ASSERT_TRUE(ipc.has_value()) << ipc.error().message;
    EXPECT_EQ(ipc->client_label(), "Discord (Flatpak)");
    ASSERT_TRUE(ipc->set_activity("7-1", {{"details", "Night Drive"}, {"type", 2}}).has_value());

    std::ifstream log(standin.discord_log());
    std::vector<json> lines;
    for (std::string line; std::getline(log, line);) {
        lines.push_back(json::parse(line));
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(json::parse(lines[1]["payload"].get<std::string>())["args"]["activity"]["details"],
              "Night Drive");
}

} // namespace
} // namespace e2e
