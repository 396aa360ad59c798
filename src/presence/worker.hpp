#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "presence/common/card_options.hpp"
#include "presence/common/track.hpp"
#include "presence/common/wall_clock.hpp"
#include "presence/controller.hpp"
#include "presence/discord/ipc/discord_ipc.hpp"
#include "presence/discord/publish_pacer.hpp"

namespace presence {

// The text that changes whenever what Discord shows for `track` would change: every shown value,
// the start moment in 5-second units while playing (the position in whole seconds otherwise),
// and what the member list names. `now_ms` is the wall clock in milliseconds since the epoch (0
// before it).
std::string change_key(const NowPlayingTrack& track, std::uint64_t now_ms,
                       MemberListShows member_list = MemberListShows::Orvalo);

// The sentence shown for a failed Discord connect or command.
std::string_view discord_failure_message(ipc::IpcErrorKind kind);

// The sentence shown for a failed connect or command: for a connection Discord closed, with the
// reason it gave (on one line, shortened if long); the fixed sentence of the kind otherwise.
std::string discord_failure_sentence(const ipc::IpcError& error);

// The sentence shown when Discord answered the card with an ERROR: "Discord did not accept the
// card for this track: " and Discord's message on one line, shortened if long.
std::string card_refusal_sentence(std::string_view discord_message);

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
    // The activity Discord shows because of this loop. Absent when nothing was published, after a
    // clear, and whenever the connection was dropped.
    struct Published {
        std::string key;       // change_key of the track
        NowPlayingTrack track; // the track, as the last cycle that showed it saw it
        // When the progress bar on the profile runs out (ms since the epoch): only a track that
        // was playing and has a length.
        std::optional<std::uint64_t> ends_at_ms;
    };
    enum class Clear { Done, Held }; // Held: the pacer keeps the activity up for now
    // A track seen paused, and since when (monotonic), while it stays paused where it is.
    struct PausedStretch {
        std::string key; // change_key of the paused track
        std::chrono::steady_clock::time_point since;
    };

    std::uint64_t cycle_body();
    // A change held back for Discord's rate limit is retried as soon as the window has room,
    // not after a long sleep.
    std::uint64_t paced_sleep(std::uint64_t sleep) const;
    void notice_hang_up();
    // Sends `activity` (null: the clear) now, which the pacer allowed, and keeps the record of
    // what Discord was sent. A failure leaves the connection to the caller.
    std::expected<void, ipc::IpcError> send(std::string_view nonce, nlohmann::json activity,
                                            std::chrono::steady_clock::time_point now);
    // Forgets the connection and with it what Discord showed: Discord takes an activity down
    // with the connection that set it.
    void drop_connection();
    // Sends the last command once more, if it went out in a crowd and the window is calm now.
    void repeat_if_due();
    // Whether `track` has stayed paused for longer than the card may stay up, by the choice.
    bool paused_past_limit(const NowPlayingTrack& track);
    std::uint64_t on_paused_past_limit();
    // The user keeps `track` (or, while private, whatever plays: none when nothing does or the
    // service did not answer) off Discord: the card is cleared once and the status says why.
    std::uint64_t keep_off(const NowPlayingTrack* track, std::string reason, std::uint64_t sleep);
    std::uint64_t on_track(const NowPlayingTrack& track);
    std::uint64_t on_nothing_playing();
    std::uint64_t on_unreachable();
    std::uint64_t discord_failed(const NowPlayingTrack& track, const ipc::IpcError& error);
    // Discord answered the card for `key` with an ERROR: the connection stays, and the track is
    // not sent again until it changes.
    std::uint64_t card_refused(const NowPlayingTrack& track, std::string key,
                               const ipc::IpcError& error);
    void forget_refusal();
    Clear clear_published();
    // The engine is ending: the activity comes off Discord now, whatever the pace, and the
    // connection closes after it.
    void say_farewell();
    // The track whose activity Discord shows now, if any: what hold and outage statuses carry.
    std::optional<NowPlayingTrack> shown_track() const;
    bool shown_track_ended() const;
    // Forgets what the statuses of a stretch without a track say about how it began.
    void forget_stretch();
    bool inputs_changed() const;
    std::string next_nonce();
    void write(PresenceState state, std::string_view message, bool enabled, bool paired,
               std::optional<NowPlayingTrack> track = std::nullopt);

    std::shared_ptr<PresenceController> controller_;
    WorkerHooks hooks_;
    std::optional<ipc::DiscordIpc> connection_;
    std::optional<Published> published_;
    std::optional<std::chrono::steady_clock::time_point> idle_since_;
    // When the open connection was last found hung up (Discord quit or restarts); until a new
    // one opens, Discord is looked for again every cycle for a while.
    std::optional<std::chrono::steady_clock::time_point> lost_at_;
    // The sentence of the last failed connect or publish, while nothing reached Discord since.
    std::optional<std::string> discord_trouble_;
    // The last card Discord refused: the key of its track and the sentence that says so. The same
    // track is not sent again; Discord answered it.
    struct Refusal {
        std::string key;
        std::string sentence;
    };
    std::optional<Refusal> refused_;
    // Discord closed the connection between updates: said by the next cycle with a track, which
    // then connects again one cycle later.
    std::optional<std::string> closed_by_discord_;
    bool after_outage_ = false;  // the last answer of the service was no usable answer
    bool ended_cleared_ = false; // the activity went because its track had ended
    PublishPacer pacer_;
    // The last command Discord acknowledged on this connection (null: a clear); none before one.
    std::optional<nlohmann::json> last_command_;
    // The last command followed three others within the pacer's window, so Discord may have
    // dropped it; it goes once more when the window is calm.
    bool repeat_due_ = false;
    std::optional<PausedStretch> paused_;
    CardOptions options_;                 // the user's choices, read at the top of the cycle
    bool held_recorded_ = false;          // what the controller was last told about a held update
    std::optional<std::string> kept_off_; // why this cycle kept the track off Discord
    std::optional<std::string> kept_off_recorded_; // what the controller was last told of it
    bool change_held_ = false;                     // this cycle held a change back for the pacer
    std::uint64_t generation_ = 0; // the controller's change generation when the cycle began
    bool stale_ = false;           // the cycle's status was refused: its inputs changed
};

// Runs the presence loop for `controller` on the calling thread, with the real clocks and Discord,
// for as long as the process lives.
[[noreturn]] void run_desktop(std::shared_ptr<PresenceController> controller);

} // namespace presence
