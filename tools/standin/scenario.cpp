/*
 * Keeps the session as an anchor (a track position and the monotonic time it held) and derives the
 * current position from elapsed time instead of ticking. Every public call first runs advance,
 * which ends an expired outage, starts a scheduled next track and rolls over a finished one, so
 * state is brought up to now before it is read or changed. start_track is where every track
 * begins, and it clears any pending transition or scheduled switch.
 */
#include "scenario.hpp"

#include <algorithm>

#include "catalogue.hpp"

namespace standin {

namespace {

// An absent optional becomes JSON null instead of leaving the key out.
nlohmann::json nullable(const std::optional<std::string>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

} // namespace

Scenario::Scenario(std::string base_url, std::int64_t now_us) : base_url_(std::move(base_url)) {
    start_track(now_us, 0);
}

void Scenario::start_track(std::int64_t now_us, std::size_t index) {
    const auto& tracks = catalogue();
    // Wraps the index: with five tracks, jumping to 7 plays track 2 and queues 3. The catalogue
    // must not be empty.
    index %= tracks.size();
    track_ = index;
    upcoming_ = (index + 1) % tracks.size();
    playing_ = true;
    anchor_position_ms_ = tracks[index].start_position_ms;
    anchor_us_ = now_us;
    transition_.reset();
    next_track_at_us_.reset();
}

std::uint64_t Scenario::position_ms(std::int64_t now_us) const {
    std::uint64_t position = anchor_position_ms_;
    // Example: anchored at 30000 ms, six seconds later the position is 36000 ms; while paused it
    // stays at the anchor, and times before the anchor add nothing.
    if (playing_ && now_us > anchor_us_) {
        position += static_cast<std::uint64_t>((now_us - anchor_us_) / 1000);
    }
    if (track_) {
        std::uint64_t length = catalogue()[*track_].length_ms;
        // Capped so a finished track not yet rolled over never reads past its end; a length of 0
        // leaves it uncapped.
        if (length != 0) {
            position = std::min(position, length);
        }
    }
    return position;
}

void Scenario::advance(std::int64_t now_us) {
    if (outage_until_us_ && now_us >= *outage_until_us_) {
        outage_ = false;
        outage_until_us_.reset();
    }
    if (next_track_at_us_ && now_us >= *next_track_at_us_) {
        // Started at the scheduled instant, not now, so the new track's position already counts
        // the time since the switch fell due.
        start_track(*next_track_at_us_, upcoming_);
    }
    if (track_ && playing_) {
        std::uint64_t length = catalogue()[*track_].length_ms;
        if (length != 0 && position_ms(now_us) >= length) {
            // Backdates the next track to this one's end: length 200000 ms anchored at 190000 ms
            // ends 10 s after the anchor, so a call 15 s after the anchor finds the next track 5 s
            // in.
            std::int64_t ended_at =
                anchor_us_ + static_cast<std::int64_t>((length - anchor_position_ms_) * 1000);
            start_track(ended_at, upcoming_);
        }
    }
}

Scenario::Answer Scenario::now_playing(std::int64_t now_us, std::int64_t wall_ms,
                                       nlohmann::json& body) {
    advance(now_us);
    // body is left untouched; the caller serves an error page instead.
    if (outage_) {
        return Answer::Outage;
    }
    if (!track_) {
        // The envelope still names a state: the service reports a stopped player, no track.
        body = {{"ok", true}, {"state", "stopped"}, {"current", nullptr}};
        return Answer::NothingPlaying;
    }
    const CatalogueTrack& track = catalogue()[*track_];
    nlohmann::json current = {
        {"id", "trk_" + track.slug},
        {"title", track.title},
        {"author", track.author},
        {"albumName", nullable(track.album)},
        {"uri", nullable(track_link(track, base_url_))},
        {"artworkUrl", nullable(artwork_url(track, base_url_))},
        {"explicit", track.is_explicit},
        {"lengthMs", track.length_ms},
        {"positionMs", position_ms(now_us)},
        {"playbackState", playing_ ? "playing" : "paused"},
        {"sampledAtMs", wall_ms},
        {"transition",
         transition_ ? nlohmann::json{{"label", *transition_}} : nlohmann::json(nullptr)},
    };
    body = {{"ok", true}, {"state", playing_ ? "playing" : "paused"}, {"current", current}};
    return Answer::Track;
}

bool Scenario::is_playing(std::int64_t now_us) {
    advance(now_us);
    return track_.has_value() && playing_ && !outage_;
}

void Scenario::next(std::int64_t now_us) {
    advance(now_us);
    start_track(now_us, upcoming_);
}

void Scenario::jump(std::int64_t now_us, std::size_t index) {
    advance(now_us);
    start_track(now_us, index);
}

void Scenario::pause(std::int64_t now_us) {
    advance(now_us);
    if (track_ && playing_) {
        // Freezes the current position into the anchor so it holds still while paused.
        anchor_position_ms_ = position_ms(now_us);
        anchor_us_ = now_us;
        playing_ = false;
    }
}

void Scenario::resume(std::int64_t now_us) {
    advance(now_us);
    if (track_ && !playing_) {
        // Only the time is re-anchored, so playback continues from the paused position.
        anchor_us_ = now_us;
        playing_ = true;
    }
}

void Scenario::seek(std::int64_t now_us, std::uint64_t position) {
    advance(now_us);
    if (track_) {
        anchor_position_ms_ = position;
        anchor_us_ = now_us;
    }
}

void Scenario::gap(std::int64_t now_us, std::uint64_t seconds) {
    advance(now_us);
    // upcoming_ is kept, so the gap ends on the track that would have come next.
    track_.reset();
    transition_.reset();
    next_track_at_us_ = now_us + static_cast<std::int64_t>(seconds) * 1'000'000;
}

void Scenario::mix(std::int64_t now_us, std::uint64_t seconds) {
    advance(now_us);
    if (!track_) {
        return;
    }
    // The label names the upcoming track; advance makes the switch once the time passes, and
    // start_track then clears the label.
    transition_ = "Mixing into " + catalogue()[upcoming_].title;
    next_track_at_us_ = now_us + static_cast<std::int64_t>(seconds) * 1'000'000;
}

void Scenario::outage(std::int64_t now_us, std::uint64_t seconds) {
    advance(now_us);
    // Track time keeps running during an outage; only the feed's answer changes.
    outage_ = true;
    if (seconds == 0) {
        outage_until_us_.reset();
    } else {
        outage_until_us_ = now_us + static_cast<std::int64_t>(seconds) * 1'000'000;
    }
}

void Scenario::recover(std::int64_t now_us) {
    advance(now_us);
    outage_ = false;
    outage_until_us_.reset();
}

void Scenario::stop(std::int64_t now_us) {
    advance(now_us);
    // Unlike gap, nothing is scheduled, so the session stays stopped until next or jump.
    track_.reset();
    transition_.reset();
    next_track_at_us_.reset();
}

nlohmann::json Scenario::describe(std::int64_t now_us) {
    advance(now_us);
    nlohmann::json out = {{"outage", outage_}};
    if (track_) {
        out["track"] = catalogue()[*track_].slug;
        out["index"] = *track_;
        out["playbackState"] = playing_ ? "playing" : "paused";
        out["positionMs"] = position_ms(now_us);
        out["transition"] = transition_ ? nlohmann::json(*transition_) : nlohmann::json(nullptr);
    } else {
        out["track"] = nullptr;
    }
    out["upcoming"] = catalogue()[upcoming_].slug;
    if (next_track_at_us_) {
        out["nextTrackInMs"] = std::max<std::int64_t>(0, (*next_track_at_us_ - now_us) / 1000);
    }
    return out;
}

} // namespace standin
