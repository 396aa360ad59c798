#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace standin {

// The scripted listening session behind the now-playing feed. Time is injected (microseconds on a
// monotonic clock, as g_get_monotonic_time gives) so that every step is repeatable; timed steps
// (a gap, a mix, an outage) end by themselves when their time has passed.
class Scenario {
public:
    Scenario(std::string base_url, std::int64_t now_us);

    enum class Answer { Track, NothingPlaying, Outage };

    // What the feed answers at `now_us`; `body` is the JSON document for Track and NothingPlaying.
    Answer now_playing(std::int64_t now_us, std::int64_t wall_ms, nlohmann::json& body);

    // Whether a track is playing at all (relay tickets are refused otherwise).
    bool is_playing(std::int64_t now_us);

    void next(std::int64_t now_us);
    void jump(std::int64_t now_us, std::size_t index);
    void pause(std::int64_t now_us);
    void resume(std::int64_t now_us);
    void seek(std::int64_t now_us, std::uint64_t position_ms);
    void gap(std::int64_t now_us, std::uint64_t seconds);    // nothing playing, then the next track
    void mix(std::int64_t now_us, std::uint64_t seconds);    // a transition, then the next track
    void outage(std::int64_t now_us, std::uint64_t seconds); // 0: until recover
    void recover(std::int64_t now_us);
    void stop(std::int64_t now_us);

    // A readable summary for the control interface and the demo.
    nlohmann::json describe(std::int64_t now_us);

private:
    void advance(std::int64_t now_us); // timed steps and track ends
    void start_track(std::int64_t now_us, std::size_t index);
    std::uint64_t position_ms(std::int64_t now_us) const;

    std::string base_url_;
    std::optional<std::size_t> track_;
    std::size_t upcoming_ = 0; // the track after the current one or after a gap
    bool playing_ = false;
    std::uint64_t anchor_position_ms_ = 0;
    std::int64_t anchor_us_ = 0;
    std::optional<std::string> transition_;
    std::optional<std::int64_t> next_track_at_us_;
    bool outage_ = false;
    std::optional<std::int64_t> outage_until_us_;
};

} // namespace standin
