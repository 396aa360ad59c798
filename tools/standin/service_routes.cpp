/*
 * Answers the service's HTTP side: the /api/presence JSON endpoints, SVG artwork and HTML track
 * pages, each gated on the local port. api_handler wraps a message in a Route, matches the path
 * against a fixed table and hands the Route to one endpoint function; Route::reply sends the
 * response and records it in the request log with the credential kind the endpoint set. Device
 * endpoints call authorize_device first, and the ticket endpoint consults the scenario before the
 * credentials store issues a relay ticket.
 */
#include "service_routes.hpp"

#include <glib.h>

#include "catalogue.hpp"
#include "glib_ptr.hpp"
#include "http_util.hpp"

namespace standin {

namespace {

constexpr const char* link_expiry = "2027-06-30T00:00:00Z";
constexpr const char* guild_id = "1100223344556677889";
// Sixty seconds on the monotonic clock; the response reports the same span in wall-clock
// milliseconds.
constexpr std::int64_t ticket_lifetime_us = 60'000'000;

constexpr std::string_view outage_page =
    "<!DOCTYPE html>\n<html><head><title>500 Internal Server Error</title></head>\n"
    "<body><h1>Internal Server Error</h1><p>The presence service is having a moment.</p>"
    "</body></html>\n";

struct Route {
    StandIn& standin;
    SoupServerMessage* msg;
    std::string method;
    std::string path;
    std::string credential = "none";

    // Every API answer goes through reply or reply_text, so each one lands in the request log with
    // its status and client port.
    void reply(unsigned status, const nlohmann::json& body) {
        respond_json(msg, status, body);
        standin.requests.add(method, path, credential, status, remote_port(msg));
    }
    void reply_text(unsigned status, std::string_view type, std::string_view body) {
        respond_text(msg, status, type, body);
        standin.requests.add(method, path, credential, status, remote_port(msg));
    }

    // Checks the device token; answers 401 itself when it is missing or unknown.
    bool authorize_device() {
        // A missing token leaves the logged credential as "none"; an unknown one is logged as
        // "unknown-device".
        auto token = bearer_token(msg);
        if (!token) {
            reply(401, {{"ok", false}, {"error", "unauthorized"}});
            return false;
        }
        if (!standin.credentials.device_token_valid(*token)) {
            credential = "unknown-device";
            reply(401, {{"ok", false}, {"error", "unauthorized"}});
            return false;
        }
        credential = "device";
        return true;
    }
};

void now_playing(Route& route) {
    if (!route.authorize_device()) {
        return;
    }
    nlohmann::json body;
    // Monotonic time drives the scenario, while wall time in milliseconds becomes sampledAtMs.
    switch (route.standin.scenario.now_playing(g_get_monotonic_time(), g_get_real_time() / 1000,
                                               body)) {
    case Scenario::Answer::Outage:
        route.reply_text(500, "text/html; charset=utf-8", outage_page);
        return;
    case Scenario::Answer::Track:
    // A stopped player is still a 200 whose body says "stopped", not an error.
    case Scenario::Answer::NothingPlaying:
        route.reply(200, body);
        return;
    }
}

void pair(Route& route) {
    // Parsed with exceptions off: malformed JSON yields a discarded value, which is not an object
    // and so gets 400.
    nlohmann::json request = nlohmann::json::parse(request_body(route.msg), nullptr, false);
    if (!request.is_object() || !request.contains("code") || !request["code"].is_string()) {
        route.reply(400, {{"ok", false}, {"error", "invalid_request"}});
        return;
    }
    // The pairing request carries no bearer token, so its logged credential stays "none".
    switch (route.standin.credentials.redeem_pairing_code(request["code"].get<std::string>())) {
    case Credentials::PairingCheck::Unknown:
        route.reply(400, {{"ok", false}, {"error", "invalid_code"}});
        return;
    case Credentials::PairingCheck::Used:
        route.reply(400, {{"ok", false}, {"error", "expired_or_used_code"}});
        return;
    case Credentials::PairingCheck::Valid:
        break;
    }
    route.reply(200, {{"ok", true},
                      {"deviceToken", route.standin.credentials.issue_device_token()},
                      {"guildId", guild_id},
                      {"expiresAt", link_expiry}});
}

void forget_device(Route& route) {
    if (!route.authorize_device()) {
        return;
    }
    // The dereference holds because authorize_device has just found this token.
    route.standin.credentials.revoke_device_token(*bearer_token(route.msg));
    print_line("orvalo: device unlinked (DELETE /api/presence/device)");
    route.reply(200, {{"ok", true}});
}

void audio_ticket(Route& route) {
    if (!route.authorize_device()) {
        return;
    }
    std::int64_t now = g_get_monotonic_time();
    // describe advances the scenario, so timed outages and gaps are settled before these checks; a
    // paused track still gets a ticket, since only a missing track is refused.
    nlohmann::json state = route.standin.scenario.describe(now);
    if (state["outage"].get<bool>()) {
        route.reply(503, {{"ok", false}, {"error", "relay_unavailable"}});
        return;
    }
    if (state["track"].is_null()) {
        // Nothing playing is a 200 with ok false, unlike the 503 for an outage.
        route.reply(200, {{"ok", false}, {"error", "not_playing"}});
        return;
    }
    std::string ticket = route.standin.credentials.issue_ticket(now + ticket_lifetime_us);
    std::string socket_url =
        "wss://127.0.0.1:" + std::to_string(route.standin.service_port) + "/relay?ticket=" + ticket;
    route.reply(200, {{"ok", true},
                      {"socketUrl", socket_url},
                      {"expiresAt", g_get_real_time() / 1000 + ticket_lifetime_us / 1000}});
}

void oauth_link(Route& route) {
    auto token = bearer_token(route.msg);
    if (!token || !route.standin.credentials.access_token_valid(*token)) {
        // Logged as "unknown-discord" when a token came but is not recognised, "none" when there
        // was none.
        route.credential = token ? "unknown-discord" : "none";
        route.reply(401, {{"ok", false}, {"error", "discord_unauthorized"}});
        return;
    }
    route.credential = "discord";
    print_line("orvalo: Discord account linked; device token issued");
    route.reply(200, {{"ok", true},
                      {"deviceToken", route.standin.credentials.issue_device_token()},
                      {"expiresAt", link_expiry}});
}

void api_handler(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                 gpointer data) {
    auto& standin = *static_cast<StandIn*>(data);
    Route route{standin, msg, method_of(msg), path};
    // Requests whose local port on_service_port rejects get 404, and are still logged through
    // reply.
    if (!standin.on_service_port(local_port(msg))) {
        route.reply(404, {{"ok", false}, {"error", "not_found"}});
        return;
    }
    struct Endpoint {
        std::string_view path;
        std::string_view method;
        void (*handle)(Route&);
    };
    static constexpr Endpoint endpoints[] = {
        {"/api/presence/now-playing", "GET", now_playing},
        {"/api/presence/pair", "POST", pair},
        {"/api/presence/device", "DELETE", forget_device},
        {"/api/presence/audio-ticket", "GET", audio_ticket},
        {"/api/presence/oauth/link", "POST", oauth_link},
    };
    // The path must match exactly; a known path with the wrong method gets 405, anything else
    // under the prefix 404.
    for (const auto& endpoint : endpoints) {
        if (route.path == endpoint.path) {
            if (route.method != endpoint.method) {
                route.reply(405, {{"ok", false}, {"error", "method_not_allowed"}});
                return;
            }
            endpoint.handle(route);
            return;
        }
    }
    route.reply(404, {{"ok", false}, {"error", "not_found"}});
}

void artwork_handler(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                     gpointer data) {
    auto& standin = *static_cast<StandIn*>(data);
    // Example: /artwork/night-drive.svg yields the slug night-drive; a path without .svg, or one
    // on another port, falls through to 404.
    std::string_view rest(path);
    constexpr std::string_view prefix = "/artwork/";
    const CatalogueTrack* track = nullptr;
    if (standin.on_service_port(local_port(msg)) && rest.starts_with(prefix) &&
        rest.ends_with(".svg")) {
        rest.remove_prefix(prefix.size());
        rest.remove_suffix(4);
        track = find_by_slug(std::string(rest));
    }
    if (track == nullptr) {
        // Artwork and track pages answer without a Route, so they never appear in the request log.
        respond_text(msg, 404, "text/plain", "no such artwork\n");
        return;
    }
    respond_text(msg, 200, "image/svg+xml", artwork_svg(*track));
}

void track_page_handler(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                        gpointer data) {
    auto& standin = *static_cast<StandIn*>(data);
    std::string_view rest(path);
    constexpr std::string_view prefix = "/track/";
    const CatalogueTrack* track = nullptr;
    if (standin.on_service_port(local_port(msg)) && rest.starts_with(prefix)) {
        track = find_by_slug(std::string(rest.substr(prefix.size())));
    }
    if (track == nullptr) {
        respond_text(msg, 404, "text/plain", "no such track\n");
        return;
    }
    // Title and author are escaped because they are pasted into HTML markup.
    GCharPtr title(g_markup_escape_text(track->title.c_str(), -1));
    GCharPtr author(g_markup_escape_text(track->author.c_str(), -1));
    respond_text(msg, 200, "text/html; charset=utf-8",
                 std::string("<!DOCTYPE html><title>Orvalo</title><h1>") + title.get() +
                     "</h1><p>" + author.get() + "</p>");
}

} // namespace

void add_service_routes(SoupServer* server, StandIn& standin) {
    // Handlers match by path prefix, so /api/presence covers every endpoint below it; standin is
    // passed with no destroy function and must outlive the server.
    soup_server_add_handler(server, "/api/presence", api_handler, &standin, nullptr);
    soup_server_add_handler(server, "/artwork", artwork_handler, &standin, nullptr);
    soup_server_add_handler(server, "/track", track_page_handler, &standin, nullptr);
}

} // namespace standin
