// Times SET_ACTIVITY round trips of the program's own Discord IPC client against a peer on a Unix
// socket: connect and handshake once, then send the same listening activity again and again,
// each time waiting for the peer's acknowledgement. Prints one JSON line of figures in
// microseconds, so that scripts/bench can set them beside another client's on the same peer.
//
//   orvalo-bench-ipc SOCKET_PATH [ROUND_TRIPS]

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <orvalo/config.hpp>

#include "presence/common/track.hpp"
#include "presence/discord/activity.hpp"
#include "presence/discord/ipc/discord_ipc.hpp"

namespace {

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

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: orvalo-bench-ipc SOCKET_PATH [ROUND_TRIPS]\n");
        return 2;
    }
    int round_trips = 2000;
    if (argc > 2) {
        std::string_view text(argv[2]);
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), round_trips);
        if (ec != std::errc{} || end != text.data() + text.size() || round_trips < 10) {
            std::fprintf(stderr, "ROUND_TRIPS must be a whole number of at least 10\n");
            return 2;
        }
    }
    auto connection = presence::ipc::DiscordIpc::connect(
        orvalo::config::discord_client_id, {argv[1]}, presence::ipc::discord_io_limit);
    if (!connection) {
        std::fprintf(stderr, "cannot connect to %s: %s\n", argv[1],
                     connection.error().message.c_str());
        return 1;
    }
    const presence::NowPlayingTrack track = sample_track();
    const std::uint64_t now_seconds = 1'765'000'042;
    // The first round trips warm caches on both sides; they are not counted.
    const int warm_up = round_trips / 10;
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(round_trips));
    for (int i = 0; i < warm_up + round_trips; ++i) {
        std::string nonce = "bench-" + std::to_string(i);
        auto start = std::chrono::steady_clock::now();
        // The activity is built inside the timed span, as the worker builds it for every change.
        auto sent = connection->set_activity(
            nonce,
            presence::build_activity_json(track, now_seconds, orvalo::config::service_base_url));
        auto stop = std::chrono::steady_clock::now();
        if (!sent) {
            std::fprintf(stderr, "SET_ACTIVITY %d failed: %s\n", i, sent.error().message.c_str());
            return 1;
        }
        if (i >= warm_up) {
            micros.push_back(std::chrono::duration<double, std::micro>(stop - start).count());
        }
    }
    std::printf("{\"client\":\"orvalo\",\"roundTrips\":%zu,\"p50Us\":%.1f,\"p95Us\":%.1f}\n",
                micros.size(), percentile(micros, 0.5), percentile(micros, 0.95));
    return 0;
}
