/*
 * Reads a track object from parsed JSON into NowPlayingTrack using the json_decode readers, and
 * returns the first field error it meets. An optional transition object is read with its own
 * decoder. The to_json functions write the same key names back for the page, with null where a
 * value is absent.
 */
#include "presence/common/track.hpp"

#include "presence/common/json_decode.hpp"

namespace presence {

namespace jd = json_decode;

std::expected<NowPlayingTransition, std::string>
decode_now_playing_transition(const nlohmann::json& value) {
    if (!value.is_object()) {
        return std::unexpected("the transition is not a JSON object");
    }
    auto label = jd::required_text(value, "label");
    if (!label) {
        return std::unexpected(label.error());
    }
    return NowPlayingTransition{std::move(*label)};
}

std::expected<NowPlayingTrack, std::string> decode_now_playing_track(const nlohmann::json& value) {
    if (!value.is_object()) {
        return std::unexpected("the track is not a JSON object");
    }
    NowPlayingTrack track;
    std::string error;
    // The && chain stops at the first failed read, leaving that field's message in `error`; fields
    // read before it are dropped along with the track. "title", "author", "explicit", "lengthMs"
    // and "positionMs" are required. A missing "playbackState" reads as "" and a missing
    // "sampledAtMs" as 0. A uri or artworkUrl over the URL limit reads as absent, not as an error.
    const bool read =
        jd::assign(track.title, jd::required_text(value, "title"), error) &&
        jd::assign(track.author, jd::required_text(value, "author"), error) &&
        jd::assign(track.album_name, jd::optional_text(value, "albumName"), error) &&
        jd::assign(track.uri, jd::optional_url(value, "uri"), error) &&
        jd::assign(track.artwork_url, jd::optional_url(value, "artworkUrl"), error) &&
        jd::assign(track.is_explicit, jd::required_bool(value, "explicit"), error) &&
        jd::assign(track.length_ms, jd::required_u64(value, "lengthMs"), error) &&
        jd::assign(track.position_ms, jd::required_u64(value, "positionMs"), error) &&
        jd::assign(track.playback_state, jd::text_or_default(value, "playbackState", ""), error) &&
        jd::assign(track.sampled_at_ms, jd::u64_or_default(value, "sampledAtMs", 0), error);
    if (!read) {
        return std::unexpected(error);
    }
    // A missing or null "transition" leaves none. Any other non-object, such as "transition": 3,
    // fails the whole track.
    if (const auto it = value.find("transition"); it != value.end() && !it->is_null()) {
        auto transition = decode_now_playing_transition(*it);
        if (!transition) {
            return std::unexpected(transition.error());
        }
        track.transition = std::move(*transition);
    }
    return track;
}

namespace {

nlohmann::ordered_json or_null(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

} // namespace

nlohmann::ordered_json to_json(const NowPlayingTransition& transition) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["label"] = transition.label;
    return out;
}

// Absent values are written as null, which the optional readers take as absent when they read the
// object back.
nlohmann::ordered_json to_json(const NowPlayingTrack& track) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["title"] = track.title;
    out["author"] = track.author;
    out["albumName"] = or_null(track.album_name);
    out["uri"] = or_null(track.uri);
    out["artworkUrl"] = or_null(track.artwork_url);
    out["explicit"] = track.is_explicit;
    out["lengthMs"] = track.length_ms;
    out["positionMs"] = track.position_ms;
    out["playbackState"] = track.playback_state;
    out["sampledAtMs"] = track.sampled_at_ms;
    out["transition"] =
        track.transition ? to_json(*track.transition) : nlohmann::ordered_json(nullptr);
    return out;
}

} // namespace presence
