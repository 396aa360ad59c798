/*
 * Decodes the service's pair, audio-ticket and OAuth-link answers into their structs. Each decoder
 * first runs the shared envelope step: a strict parse, an object check and the required boolean
 * "ok". It then reads its optional members in a fixed order. A false "ok" is not an error here,
 * because the struct still comes back with its members filled and the caller decides. Any decoding
 * failure returns the first error message met.
 */
#include "presence/orvalo/service_responses.hpp"

#include "presence/common/json_decode.hpp"

namespace presence {

namespace jd = json_decode;

namespace {

// Reads the text into a JSON object and its required "ok".
std::expected<std::pair<nlohmann::json, bool>, std::string> envelope(std::string_view body) {
    auto parsed = jd::parse_strict(body);
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    if (!parsed->is_object()) {
        return std::unexpected("the answer is not a JSON object");
    }
    // When required_bool fails, its message becomes the answer's error and no other member is
    // read.
    auto ok = jd::required_bool(*parsed, "ok");
    if (!ok) {
        return std::unexpected(ok.error());
    }
    return std::pair{std::move(*parsed), *ok};
}

} // namespace

std::expected<PairApiResponse, std::string> decode_pair_response(std::string_view body) {
    auto env = envelope(body);
    if (!env) {
        return std::unexpected(env.error());
    }
    const auto& object = env->first;
    PairApiResponse out;
    out.ok = env->second;
    std::string error;
    // The || chain stops at the first jd::assign that fails, so only the first bad member in this
    // order is reported, through the text left in error, and the members after it keep their
    // defaults.
    if (!jd::assign(out.error, jd::optional_text(object, "error"), error) ||
        !jd::assign(out.device_token, jd::optional_string(object, "deviceToken"), error) ||
        !jd::assign(out.guild_id, jd::optional_string(object, "guildId"), error) ||
        !jd::assign(out.expires_at, jd::optional_text(object, "expiresAt"), error)) {
        return std::unexpected(error);
    }
    return out;
}

std::expected<AudioTicketApiResponse, std::string>
decode_audio_ticket_response(std::string_view body) {
    auto env = envelope(body);
    if (!env) {
        return std::unexpected(env.error());
    }
    const auto& object = env->first;
    AudioTicketApiResponse out;
    out.ok = env->second;
    std::string error;
    if (!jd::assign(out.error, jd::optional_text(object, "error"), error) ||
        !jd::assign(out.socket_url, jd::optional_url(object, "socketUrl"), error) ||
        !jd::assign(out.expires_at, jd::optional_i64(object, "expiresAt"), error)) {
        return std::unexpected(error);
    }
    return out;
}

std::expected<OAuthLinkApiResponse, std::string> decode_oauth_link_response(std::string_view body) {
    auto env = envelope(body);
    if (!env) {
        return std::unexpected(env.error());
    }
    const auto& object = env->first;
    OAuthLinkApiResponse out;
    out.ok = env->second;
    std::string error;
    if (!jd::assign(out.error, jd::optional_text(object, "error"), error) ||
        !jd::assign(out.device_token, jd::optional_string(object, "deviceToken"), error) ||
        !jd::assign(out.expires_at, jd::optional_text(object, "expiresAt"), error)) {
        return std::unexpected(error);
    }
    return out;
}

} // namespace presence
