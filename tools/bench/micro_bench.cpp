// Micro-benchmarks of the engine's per-cycle work, for spotting regressions: the strict decoding
// of a now-playing answer (done once a second) and the listening activity built for Discord.
// They have no budget; compare runs of the same machine.

#include <string>

#include <benchmark/benchmark.h>

#include "presence/common/json_decode.hpp"
#include "presence/common/track.hpp"
#include "presence/discord/activity.hpp"
#include "presence/orvalo/now_playing_request.hpp"

namespace {

// One now-playing answer shaped like the feed's, with a nested current track and transition. Both
// decoding benchmarks read it, and its byte size scales their throughput figures.
const std::string feed_body =
    R"({"ok":true,"state":"playing","current":{"id":"trk_neon-harbor","title":"Neon Harbor",)"
    R"("author":"The Lantern Club","albumName":"Tidal Lights",)"
    R"("uri":"https://orvalo.example/track/neon-harbor",)"
    R"("artworkUrl":"https://orvalo.example/artwork/neon-harbor.png","explicit":false,)"
    R"("lengthMs":221000,"positionMs":42000,"playbackState":"playing",)"
    R"("sampledAtMs":1765000000000,"transition":{"label":"Mixing into Paper Satellites"}}})";

// The same track feed_body describes, built directly. The activity and page-JSON benchmarks use it
// so they time only building, not decoding.
presence::NowPlayingTrack sample_track() {
    presence::NowPlayingTrack track;
    track.title = "Neon Harbor";
    track.author = "The Lantern Club";
    track.album_name = "Tidal Lights";
    track.uri = "https://orvalo.example/track/neon-harbor";
    track.artwork_url = "https://orvalo.example/artwork/neon-harbor.png";
    track.length_ms = 221'000;
    track.position_ms = 42'000;
    track.playback_state = "playing";
    track.sampled_at_ms = 1'765'000'000'000;
    return track;
}

// Times only the strict parse into a generic JSON value. DoNotOptimize keeps the compiler from
// discarding the unused result.
void strict_parse(benchmark::State& state) {
    for (auto _ : state) {
        auto value = presence::json_decode::parse_strict(feed_body);
        benchmark::DoNotOptimize(value);
    }
    // Counts the whole body once per iteration, so the report shows bytes per second.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(feed_body.size()));
}
BENCHMARK(strict_parse);

// Times the full decoding into a response. A failed decode ends the run with an error rather than
// timing the failure path.
void feed_response_decode(benchmark::State& state) {
    for (auto _ : state) {
        auto response = presence::decode_feed_response(feed_body);
        if (!response) {
            state.SkipWithError("the sample answer did not decode");
            // SkipWithError does not leave the loop by itself; the break stops further iterations.
            break;
        }
        benchmark::DoNotOptimize(response);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(feed_body.size()));
}
BENCHMARK(feed_response_decode);

void activity_build(benchmark::State& state) {
    const presence::NowPlayingTrack track = sample_track();
    for (auto _ : state) {
        auto activity =
            presence::build_activity_json(track, 1'765'000'042, "https://orvalo.example");
        benchmark::DoNotOptimize(activity);
    }
}
BENCHMARK(activity_build);

// Builds the activity and serialises it. Comparing this with activity_build gives the cost of
// dump().
void activity_build_and_dump(benchmark::State& state) {
    const presence::NowPlayingTrack track = sample_track();
    for (auto _ : state) {
        std::string text =
            presence::build_activity_json(track, 1'765'000'042, "https://orvalo.example").dump();
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(activity_build_and_dump);

// Serialises the track with to_json, for comparison with the activity's dump.
void track_to_page_json(benchmark::State& state) {
    const presence::NowPlayingTrack track = sample_track();
    for (auto _ : state) {
        std::string text = presence::to_json(track).dump();
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(track_to_page_json);

} // namespace

BENCHMARK_MAIN();
