#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "presence/common/track.hpp"
#include "presence/common/wall_clock.hpp"

namespace presence {

class HttpClient;

// The body of a now-playing answer.
struct FeedApiResponse {
    bool ok = false;
    std::optional<std::string> state;
    std::optional<NowPlayingTrack> current;
};

// Strict decoding of the whole body (one object, white space around it and nothing else).
std::expected<FeedApiResponse, std::string> decode_feed_response(std::string_view body);

// What one now-playing request means for the worker. `track` is set only with Kind::Track.
struct FeedOutcome {
    enum class Kind { Track, NothingPlaying, LinkExpired, Unreachable };
    Kind kind = Kind::Unreachable;
    std::optional<NowPlayingTrack> track;

    bool operator==(const FeedOutcome&) const = default;
};

// Asks the service what is playing, with the device token as bearer credential. Blocking; every
// problem is folded into Unreachable or LinkExpired. The track handed on carries the envelope's
// state (or "stopped") and the local receive time as sampledAtMs.
FeedOutcome fetch_now_playing(HttpClient& client, std::string_view base_url,
                              std::string_view device_token);
FeedOutcome fetch_now_playing(HttpClient& client, std::string_view base_url,
                              std::string_view device_token, const WallClockMs& now_ms);

} // namespace presence
