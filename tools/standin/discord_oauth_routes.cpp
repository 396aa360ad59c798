/*
 * Stands in for Discord's OAuth2 sign-in. The authorize handler checks the query, stores an
 * authorization code with its PKCE challenge in the shared Credentials and redirects to the app's
 * callback scheme without asking anyone. The token handler later trades that code plus its
 * verifier for a bearer access token. Both handlers reach the StandIn through the handler data
 * pointer, answer 404 on any port but the Discord one, and log each outcome into standin.requests.
 * A code exists only after authorize has run, and its first exchange spends it.
 */
#include "discord_oauth_routes.hpp"

#include <algorithm>

#include "glib_ptr.hpp"
#include "http_util.hpp"

namespace standin {

namespace {

// Reported as expires_in; 604800 seconds is seven days.
constexpr std::int64_t access_token_lifetime_s = 604800;

// For client_id 123 this gives discord-123:/authorize/callback, and authorize compares the query's
// redirect_uri against it exactly.
std::string redirect_uri_for(const std::string& client_id) {
    return "discord-" + client_id + ":/authorize/callback";
}

// True for an empty string too, so the caller checks the length first.
bool is_base64url(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return g_ascii_isalnum(c) || c == '-' || c == '_'; });
}

// Percent-escapes every reserved character, so a state of a&b comes back as a%26b and cannot add a
// parameter to the Location.
std::string escape(const std::string& text) {
    GCharPtr escaped(g_uri_escape_string(text.c_str(), nullptr, FALSE));
    return escaped.get();
}

void refuse_page(SoupServerMessage* msg, StandIn& standin, const std::string& why) {
    GCharPtr text(g_markup_escape_text(why.c_str(), -1));
    respond_text(msg, 400, "text/html; charset=utf-8",
                 std::string("<!DOCTYPE html><title>Discord</title><h1>Invalid OAuth2 request</h1>"
                             "<p>") +
                     text.get() + "</p>");
    standin.requests.add(method_of(msg), "/oauth2/authorize", "none", 400);
}

void authorize_handler(SoupServer*, SoupServerMessage* msg, const char*, GHashTable* query,
                       gpointer data) {
    auto& standin = *static_cast<StandIn*>(data);
    if (!standin.on_discord_port(local_port(msg)) || method_of(msg) != "GET") {
        respond_text(msg, 404, "text/plain", "not found\n");
        return;
    }
    // An absent key reads as the empty string, so a missing parameter fails its comparison just as
    // a wrong one does.
    auto value = [&](const char* key) { return table_value(query, key).value_or(""); };
    const std::string expected_redirect = redirect_uri_for(standin.options.client_id);
    // The checks run in this order, so a request that is wrong in several places gets the message
    // of the first failing check.
    if (value("client_id") != standin.options.client_id) {
        refuse_page(msg, standin, "Unknown client_id.");
        return;
    }
    if (value("response_type") != "code") {
        refuse_page(msg, standin, "Unsupported response_type.");
        return;
    }
    if (value("redirect_uri") != expected_redirect) {
        refuse_page(msg, standin, "Invalid OAuth2 redirect_uri.");
        return;
    }
    std::string challenge = value("code_challenge");
    // An S256 challenge is the unpadded base64url of a 32-byte digest, which is always 43
    // characters.
    if (value("code_challenge_method") != "S256" || challenge.size() != 43 ||
        !is_base64url(challenge)) {
        refuse_page(msg, standin, "A PKCE code_challenge with method S256 is required.");
        return;
    }
    if (value("scope").empty()) {
        refuse_page(msg, standin, "Missing scope.");
        return;
    }
    std::string code = standin.credentials.issue_code(
        Credentials::AuthorizationCode{challenge, expected_redirect, value("scope"), false});
    std::string location = expected_redirect + "?code=" + code;
    // The state is echoed only when the query carries one; an empty state still adds &state=.
    if (auto state = table_value(query, "state")) {
        location += "&state=" + escape(*state);
    }
    // Set by hand: libsoup's redirect helper would normalise ":/authorize" into "://authorize".
    soup_server_message_set_status(msg, 302, nullptr);
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Location",
                                 location.c_str());
    standin.requests.add("GET", "/oauth2/authorize", "none", 302);
    print_line("discord: sign-in approved for client " + standin.options.client_id);
}

void token_error(SoupServerMessage* msg, StandIn& standin, unsigned status, const char* error,
                 const std::string& description) {
    respond_json(msg, status, {{"error", error}, {"error_description", description}});
    standin.requests.add("POST", "/api/oauth2/token", "none", status);
}

void token_handler(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
    auto& standin = *static_cast<StandIn*>(data);
    if (!standin.on_discord_port(local_port(msg))) {
        respond_text(msg, 404, "text/plain", "not found\n");
        return;
    }
    if (method_of(msg) != "POST") {
        respond_json(msg, 405, {{"message", "405: Method Not Allowed"}, {"code", 0}});
        standin.requests.add(method_of(msg), "/api/oauth2/token", "none", 405);
        return;
    }
    const char* type = soup_message_headers_get_content_type(
        soup_server_message_get_request_headers(msg), nullptr);
    // libsoup returns the media type without its parameters, so a charset parameter does not cause
    // a refusal, and the comparison ignores case.
    if (type == nullptr || g_ascii_strcasecmp(type, "application/x-www-form-urlencoded") != 0) {
        token_error(msg, standin, 400, "invalid_request",
                    "Content-Type must be application/x-www-form-urlencoded.");
        return;
    }
    std::string body = request_body(msg);
    GHashTablePtr form(soup_form_decode(body.c_str()));
    auto value = [&](const char* key) { return table_value(form.get(), key); };

    // value() yields nothing for an absent key, and nothing never equals the client_id, so a
    // missing field is refused like a wrong one.
    if (value("client_id") != standin.options.client_id) {
        token_error(msg, standin, 401, "invalid_client", "Unknown client.");
        return;
    }
    if (value("grant_type") != "authorization_code") {
        token_error(msg, standin, 400, "unsupported_grant_type", "Unsupported grant type.");
        return;
    }
    auto code_text = value("code");
    Credentials::AuthorizationCode* code =
        code_text ? standin.credentials.find_code(*code_text) : nullptr;
    if (code == nullptr || code->used) {
        token_error(msg, standin, 400, "invalid_grant", "Invalid \"code\" in request.");
        return;
    }
    // A presented code is spent whatever follows, so a guessed verifier gets one try only.
    code->used = true;
    // Must match the redirect_uri stored with the code, which authorize always sets to the
    // expected callback.
    if (value("redirect_uri") != code->redirect_uri) {
        token_error(msg, standin, 400, "invalid_grant", "Invalid \"redirect_uri\" in request.");
        return;
    }
    auto verifier = value("code_verifier");
    // Every verifier presented is noted before it is judged, so a rejected one also appears in
    // handed_out().
    if (verifier) {
        standin.credentials.note_verifier(*verifier);
    }
    // The verifier must be 43 to 128 characters long, and its s256 text must equal the stored
    // challenge.
    if (!verifier || verifier->size() < 43 || verifier->size() > 128 ||
        s256(*verifier) != code->challenge) {
        token_error(msg, standin, 400, "invalid_grant", "Invalid \"code_verifier\" in request.");
        return;
    }
    // The refresh_token is a fresh random value that Credentials does not keep; the scope is the
    // one stored at authorize time.
    respond_json(msg, 200,
                 {{"access_token", standin.credentials.issue_access_token()},
                  {"token_type", "Bearer"},
                  {"expires_in", access_token_lifetime_s},
                  {"refresh_token", random_token(24)},
                  {"scope", code->scope}});
    standin.requests.add("POST", "/api/oauth2/token", "none", 200);
}

} // namespace

void add_discord_oauth_routes(SoupServer* server, StandIn& standin) {
    soup_server_add_handler(server, "/oauth2/authorize", authorize_handler, &standin, nullptr);
    soup_server_add_handler(server, "/api/oauth2/token", token_handler, &standin, nullptr);
}

} // namespace standin
