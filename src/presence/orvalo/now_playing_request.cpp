/*
 * Decodes the service's now-playing answer and turns one blocking GET into a FeedOutcome.
 * fetch_now_playing sends the request through HttpClient and sorts the status. It hands a 2xx body
 * to decode_feed_response, then stamps the track with the envelope's state and the injected
 * clock's time. Every failure along the way collapses into one outcome kind, and the decoder's
 * error text is dropped there.
 */
#include "presence/orvalo/now_playing_request.hpp"

#include "presence/common/json_decode.hpp"
#include "presence/orvalo/http_client.hpp"
#include "presence/orvalo/service_url.hpp"

namespace presence {

namespace jd = json_decode;

std::expected<FeedApiResponse, std::string> decode_feed_response(std::string_view body) {
    auto parsed = jd::parse_strict(body);
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    const nlohmann::json& value = *parsed;
    if (!value.is_object()) {
        return std::unexpected("the answer is not a JSON object");
    }
    FeedApiResponse response;
    auto ok = jd::required_bool(value, "ok");
    if (!ok) {
        return std::unexpected(ok.error());
    }
    response.ok = *ok;
    auto state = jd::optional_text(value, "state");
    if (!state) {
        return std::unexpected(state.error());
    }
    response.state = std::move(*state);
    // A missing or null "current" leaves response.current empty, which fetch_now_playing reports
    // as NothingPlaying; any other value must decode as a track or the whole answer fails.
    if (const auto it = value.find("current"); it != value.end() && !it->is_null()) {
        auto track = decode_now_playing_track(*it);
        if (!track) {
            return std::unexpected(track.error());
        }
        response.current = std::move(*track);
    }
    return response;
}

FeedOutcome fetch_now_playing(HttpClient& client, std::string_view base_url,
                              std::string_view device_token) {
    // Same request, with the system wall clock as the time source.
    return fetch_now_playing(client, base_url, device_token, &system_unix_time_ms);
}

FeedOutcome fetch_now_playing(HttpClient& client, std::string_view base_url,
                              std::string_view device_token, const WallClockMs& now_ms) {
    using Kind = FeedOutcome::Kind;
    HttpRequest request;
    request.method = "GET";
    request.url = service_url(base_url, "now-playing");
    request.bearer_token = std::string(device_token);
    request.read_body = BodyPolicy::OnlySuccess;

    auto response = client.send(request);
    if (!response) {
        return {Kind::Unreachable, std::nullopt};
    }
    // Checked before the 2xx range test, so a 401 becomes LinkExpired rather than Unreachable.
    if (response->status == 401) {
        return {Kind::LinkExpired, std::nullopt};
    }
    if (response->status < 200 || response->status > 299) {
        return {Kind::Unreachable, std::nullopt};
    }

    auto feed = decode_feed_response(response->body);
    // A body that does not decode and one with "ok": false are both Unreachable: a 200 with
    // {"ok":false} gives Unreachable, while a 200 with {"ok":true} gives NothingPlaying.
    if (!feed || !feed->ok) {
        return {Kind::Unreachable, std::nullopt};
    }
    if (!feed->current) {
        return {Kind::NothingPlaying, std::nullopt};
    }

    NowPlayingTrack track = std::move(*feed->current);
    track.playback_state = feed->state ? std::move(*feed->state) : std::string("stopped");
    // Read only after the answer is decoded, so it is the local receive time.
    track.sampled_at_ms = now_ms();
    return {Kind::Track, std::move(track)};
}

} // namespace presence
