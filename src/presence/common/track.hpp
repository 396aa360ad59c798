#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace presence {

// The marker of a mix from one track into the next, while the service is mixing.
struct NowPlayingTransition {
    std::string label;

    bool operator==(const NowPlayingTransition&) const = default;
};

// The current track as the service reports it. Times are milliseconds.
struct NowPlayingTrack {
    std::string title;
    std::string author;
    std::optional<std::string> album_name;
    std::optional<std::string> uri;
    std::optional<std::string> artwork_url;
    bool is_explicit = false;      // JSON "explicit"
    std::uint64_t length_ms = 0;   // 0: the track has no length
    std::uint64_t position_ms = 0; // position at sampled_at_ms
    std::string playback_state;    // "playing", "paused", "stopped" or anything else
    std::uint64_t sampled_at_ms = 0;
    std::optional<NowPlayingTransition> transition;

    bool operator==(const NowPlayingTrack&) const = default;
};

// Strict decoding from an already parsed JSON value (see json_decode.hpp for text).
// The error is one short description for diagnostics; callers fold it into their own outcome.
std::expected<NowPlayingTrack, std::string> decode_now_playing_track(const nlohmann::json& value);
std::expected<NowPlayingTransition, std::string>
decode_now_playing_transition(const nlohmann::json& value);

// The page-facing form: all eleven keys in declaration order, absent values as null.
nlohmann::ordered_json to_json(const NowPlayingTrack& track);
nlohmann::ordered_json to_json(const NowPlayingTransition& transition);

} // namespace presence
