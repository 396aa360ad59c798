/*
 * Runs the Discord sign-in with PKCE in two calls that must come in order: start_discord_oauth
 * builds the authorize URL and hands its challenge to the controller as the pending one, and
 * complete_discord_oauth takes that pending challenge back and checks the returned state against
 * it. It then trades the code for an access token at Discord, posts that token to the service's
 * oauth/link endpoint, and restores the device token the service answers with.
 */
#include <openssl/crypto.h>

#include "presence/controller.hpp"
#include "presence/discord/oauth.hpp"
#include "presence/discord/token_response.hpp"
#include "presence/link/device_token.hpp"
#include "presence/messages.hpp"
#include "presence/orvalo/call_service.hpp"
#include "presence/orvalo/http_client.hpp"
#include "presence/orvalo/service_responses.hpp"
#include "presence/orvalo/service_url.hpp"

namespace presence {

namespace {

// The size check comes first because CRYPTO_memcmp compares a fixed length; CRYPTO_memcmp's
// running time does not depend on where the bytes first differ.
bool same_bytes(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Service refusal reasons mapped to sentences; both unavailable reasons give the same sentence.
constexpr std::pair<std::string_view, std::string_view> link_refusals[] = {
    {"discord_unavailable", messages::discord_unverified},
    {"service_unavailable", messages::discord_unverified},
    {"discord_unauthorized", messages::discord_unauthorized},
};

constexpr ServiceSentences link_sentences{
    .unreachable = messages::link_unreachable,
    .invalid = messages::link_invalid_response,
    .reasons = link_refusals,
    .refused = messages::link_refused,
};

} // namespace

std::string PresenceController::start_discord_oauth() {
    end_no_link_note();
    using oauth::urlencode;
    oauth::PkceChallenge pkce = oauth::new_pkce_challenge();
    const std::string& client_id = config().discord_client_id;
    std::string url = config().discord_web_origin;
    url += "/oauth2/authorize?client_id=";
    url += urlencode(client_id);
    url += "&response_type=code&redirect_uri=";
    url += urlencode(oauth::redirect_uri(client_id));
    url += "&scope=openid%20identify%20sdk.social_layer_presence&state=";
    url += urlencode(pkce.state);
    url += "&code_challenge=";
    url += urlencode(pkce.challenge);
    url += "&code_challenge_method=S256";
    // Stored only once the URL is built; a second start replaces the pending challenge, so only
    // the latest URL's state can complete.
    replace_pending_oauth(std::move(pkce));
    return url;
}

std::expected<OAuthLinkResult, std::string>
PresenceController::complete_discord_oauth(std::string_view code, std::string_view state) {
    const std::optional<oauth::PkceChallenge> pending = take_pending_oauth();
    if (!pending) {
        return fail(messages::no_sign_in);
    }
    // The state must match the pending challenge byte for byte; a mismatch ends the sign-in.
    if (!same_bytes(state, pending->state)) {
        return fail(messages::sign_in_state_mismatch);
    }

    const std::string& client_id = config().discord_client_id;
    HttpRequest token_request;
    token_request.method = "POST";
    token_request.url = config().discord_web_origin + "/api/oauth2/token";
    token_request.content_type = "application/x-www-form-urlencoded";
    token_request.body = "client_id=" + oauth::form_encode(client_id) +
                         "&grant_type=authorization_code&code=" + oauth::form_encode(code) +
                         "&redirect_uri=" + oauth::form_encode(oauth::redirect_uri(client_id)) +
                         "&code_verifier=" + oauth::form_encode(pending->verifier);
    auto token_sent = client().send(token_request);
    // The body carries the code and the verifier, so it is wiped after the send, whether or not
    // the send succeeded.
    OPENSSL_cleanse(token_request.body.data(), token_request.body.size());
    if (!token_sent) {
        // No answer at all means Discord was unreachable; any other failure counts as an
        // unexpected response.
        if (token_sent.error().kind == HttpFailure::NoResponse) {
            return fail(messages::discord_unreachable);
        }
        return fail(messages::discord_unexpected_response);
    }
    // Decoded before the status is checked, so that an error answer can still supply Discord's own
    // words; a body that does not decode fails even on a 2xx status.
    auto token = oauth::decode_token_response(token_sent->body);
    if (!token) {
        return fail(messages::discord_unexpected_response);
    }
    // For a non-2xx status the error is error_description when present, else error, else a generic
    // rejection.
    if (token_sent->status < 200 || token_sent->status > 299) {
        if (token->error_description) {
            return std::unexpected(std::move(*token->error_description));
        }
        if (token->error) {
            return std::unexpected(std::move(*token->error));
        }
        return fail(messages::discord_rejected_sign_in);
    }
    if (!token->access_token) {
        return fail(messages::no_access_token);
    }

    HttpRequest link_request;
    link_request.method = "POST";
    link_request.url = service_url(base_url(), "oauth/link");
    // Discord's access token is the bearer credential for the service's link call.
    link_request.bearer_token = std::move(*token->access_token);
    auto link = call_service(client(), link_request, decode_oauth_link_response, link_sentences);
    if (!link) {
        return std::unexpected(std::move(link.error()));
    }
    if (!link->device_token || !is_valid_device_token(*link->device_token)) {
        return fail(messages::invalid_device_link);
    }
    if (!link->expires_at) {
        return fail(messages::invalid_device_expiry);
    }
    // Both the device token and its expiry are checked before it is restored; an error from
    // restoring is passed on unchanged.
    auto restored = restore_device_token(*link->device_token);
    if (!restored) {
        return std::unexpected(restored.error());
    }
    return OAuthLinkResult{std::move(*link->expires_at)};
}

} // namespace presence
