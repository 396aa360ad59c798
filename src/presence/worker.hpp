#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "presence/controller.hpp"
#include "presence/ipc/discord_ipc.hpp"
#include "presence/publish_pacer.hpp"
#include "presence/track.hpp"
#include "presence/wall_clock.hpp"

namespace presence {

// The text that changes whenever what Discord shows for `track` would change: every shown value,
// and the start moment in 5-second units while playing (the position in whole seconds otherwise).
// `now_ms` is the wall clock in milliseconds since the epoch (0 before it).
std::string change_key(const NowPlayingTrack& track, std::uint64_t now_ms);

// The sentence shown for a failed Discord connect or command.
std::string_view discord_failure_message(ipc::IpcErrorKind kind);

// Everything the loop takes from the outside world, so tests can run it in simulated time.
struct WorkerHooks {
    WallClockMs wall_ms; // ms since the epoch, 0 before it
    std::function<std::chrono::steady_clock::time_point()> monotonic;
    // Sleeps, or returns when woken or as soon as the controller's change generation is no longer
    // `generation` (a change made before the sleep began is not missed).
    std::function<void(std::uint64_t seconds, std::uint64_t generation)> wait;
    std::function<std::expected<ipc::DiscordIpc, ipc::IpcError>()> connect_discord;

    // The real clocks, the controller's wait and DiscordIpc::connect with its client ID.
    static WorkerHooks real(const std::shared_ptr<PresenceController>& controller);
};

// The presence loop: each cycle reads the switch and the device token, asks the service what is
// playing, brings Discord in line with the answer, writes the status and says how long to sleep.
// It owns the Discord connection; one instance runs on the one worker thread.
class PresenceWorker {
public:
    PresenceWorker(std::shared_ptr<PresenceController> controller, WorkerHooks hooks);

    // One cycle without its sleep; returns the seconds to sleep (1 or 5), or 0 when the switch or
    // the link changed under the cycle: it then wrote and published nothing and starts over.
    std::uint64_t cycle();
    // One cycle, then its sleep.
    void step();
    [[noreturn]] void run();

    bool connected() const { return connection_.has_value(); }

private:
    std::uint64_t cycle_body();
    // A change held back for Discord's rate limit is retried as soon as the window has room,
    // not after a long sleep.
    std::uint64_t paced_sleep(std::uint64_t sleep) const;
    std::uint64_t on_track(const NowPlayingTrack& track);
    std::uint64_t on_nothing_playing();
    std::uint64_t discord_failed(const NowPlayingTrack& track, const ipc::IpcError& error);
    void clear_published();
    bool inputs_changed() const;
    std::string next_nonce();
    void write(PresenceState state, std::string_view message, bool enabled, bool paired,
               std::optional<NowPlayingTrack> track = std::nullopt);

    std::shared_ptr<PresenceController> controller_;
    WorkerHooks hooks_;
    std::optional<ipc::DiscordIpc> connection_;
    std::optional<std::string> published_key_;
    std::optional<std::chrono::steady_clock::time_point> idle_since_;
    PublishPacer pacer_;
    bool change_held_ = false;     // this cycle held a change back for the pacer
    std::uint64_t generation_ = 0; // the controller's change generation when the cycle began
    bool stale_ = false;           // the cycle's status was refused: its inputs changed
};

// Runs the presence loop for `controller` on the calling thread, with the real clocks and Discord,
// for as long as the process lives.
[[noreturn]] void run_desktop(std::shared_ptr<PresenceController> controller);

} // namespace presence
