#include "presence/worker.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "presence/common/private_listening.hpp"
#include "presence/common/utf8.hpp"
#include "presence/discord/activity.hpp"
#include "presence/kept_off.hpp"
#include "presence/orvalo/now_playing_request.hpp"

namespace presence {

namespace {

constexpr std::uint64_t short_sleep = 1;
constexpr std::uint64_t long_sleep = 5;
constexpr std::uint64_t start_over = 0;
// Nothing playing for less than this keeps the last track on the profile (a gap between tracks).
constexpr std::chrono::seconds hold_limit{15};
// After a connection was found hung up, Discord is usually restarting or updating: while this
// lasts a missing Discord is looked for every second instead of every five.
constexpr std::chrono::seconds reconnect_window{60};
// A command that follows this many others within the pacer's window is one Discord may drop
// without a word; it is sent once more when fewer went out in the last 20 s, so that the repeat
// is never in a crowd itself.
constexpr std::size_t crowd = 3;

// A text in the key: its length, a colon, then the text as it is, so no text can contain a
// separator that would let two different tracks write the same key. Absent values are "-", with
// which no text's length starts. (The key is made once a second.)
void append_text(std::string& key, std::string_view text) {
    key += std::to_string(text.size());
    key += ':';
    key += text;
}

void append_optional(std::string& key, const std::optional<std::string>& text) {
    if (text) {
        append_text(key, *text);
    } else {
        key += '-';
    }
}

// When the progress bar of `track`, published at `now_ms`, runs out on the profile.
std::optional<std::uint64_t> activity_end_ms(const NowPlayingTrack& track, std::uint64_t now_ms) {
    if (track.playback_state != "playing" || track.length_ms == 0) {
        return std::nullopt;
    }
    const std::uint64_t started = now_ms > track.position_ms ? now_ms - track.position_ms : 0;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    return started > max - track.length_ms ? max : started + track.length_ms;
}

std::uint64_t start_units(std::uint64_t now_ms, std::uint64_t position_ms) {
    const std::uint64_t started = now_ms > position_ms ? now_ms - position_ms : 0;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // Rounded to the nearest 5-second unit, halves up; the addition saturates.
    const std::uint64_t rounded = started > max - 2'500 ? max : started + 2'500;
    return rounded / 5'000;
}

// The most characters of Discord's own words a status sentence quotes.
constexpr std::size_t quoted_limit = 160;

// Discord's words as one line of a sentence: each run of white space and control characters is
// one space, and a long text ends after quoted_limit characters with an ellipsis. It always ends
// with a full stop or another closing mark.
std::string one_line(std::string_view text) {
    std::string out;
    std::size_t kept = 0;
    bool space = false;
    bool cut = false;
    for (std::size_t at = 0; at < text.size();) {
        const utf8::CodePoint cp = utf8::decode_at(text, at);
        const std::string_view bytes = cp.value == utf8::replacement_character && cp.length == 1
                                           ? std::string_view("\uFFFD")
                                           : text.substr(at, cp.length);
        at += cp.length;
        if (utf8::is_white_space(cp.value) || cp.value < 0x20 ||
            (cp.value >= 0x7F && cp.value <= 0x9F)) {
            space = !out.empty();
            continue;
        }
        if (kept == quoted_limit) {
            cut = true;
            break;
        }
        if (space) {
            out += ' ';
            ++kept;
            space = false;
        }
        out += bytes;
        ++kept;
    }
    if (cut) {
        return out + "\u2026";
    }
    if (out.empty()) {
        return "no reason given.";
    }
    const char last = out.back();
    return last == '.' || last == '!' || last == '?' || last == ']' || last == ')' ? out
                                                                                   : out + ".";
}

} // namespace

std::string card_refusal_sentence(std::string_view discord_message) {
    return std::string(messages::card_refused) + one_line(discord_message);
}

std::string discord_failure_sentence(const ipc::IpcError& error) {
    if (error.kind == ipc::IpcErrorKind::ClosedByDiscord) {
        return std::string(messages::discord_closed) + one_line(error.message) +
               std::string(messages::reconnecting);
    }
    return std::string(discord_failure_message(error.kind));
}

std::string change_key(const NowPlayingTrack& track, std::uint64_t now_ms,
                       MemberListShows member_list) {
    std::string key;
    append_text(key, track.title);
    key += '|';
    append_text(key, track.author);
    key += '|';
    append_optional(key, track.album_name);
    key += '|';
    append_optional(key, track.uri);
    key += '|';
    append_optional(key, track.artwork_url);
    key += '|';
    key += track.is_explicit ? "true" : "false";
    key += '|';
    key += std::to_string(track.length_ms);
    key += '|';
    append_text(key, track.playback_state);
    key += '|';
    key += std::to_string(track.playback_state == "playing" ? start_units(now_ms, track.position_ms)
                                                            : track.position_ms / 1'000);
    key += '|';
    append_optional(key, track.transition ? std::optional(track.transition->label) : std::nullopt);
    key += '|';
    key += member_list_shows_name(member_list);
    return key;
}

std::string_view discord_failure_message(ipc::IpcErrorKind kind) {
    switch (kind) {
    case ipc::IpcErrorKind::NotFound:
    case ipc::IpcErrorKind::ConnectionRefused:
        return messages::open_discord;
    case ipc::IpcErrorKind::PermissionDenied:
        return messages::discord_rejected;
    default:
        return messages::discord_not_ready;
    }
}

WorkerHooks WorkerHooks::real(const std::shared_ptr<PresenceController>& controller) {
    // The hooks live inside the worker, which the controller's thread owns; a weak reference
    // would only add a failure path that cannot happen, since the worker holds the controller.
    PresenceController* raw = controller.get();
    return WorkerHooks{
        .wall_ms = system_unix_time_ms,
        .monotonic = [] { return std::chrono::steady_clock::now(); },
        .wait = [raw](std::uint64_t seconds,
                      std::uint64_t generation) { raw->wait(seconds, generation); },
        .connect_discord =
            [raw] { return ipc::DiscordIpc::connect(raw->config().discord_client_id); },
    };
}

PresenceWorker::PresenceWorker(std::shared_ptr<PresenceController> controller, WorkerHooks hooks)
    : controller_(std::move(controller)), hooks_(std::move(hooks)) {}

void PresenceWorker::step() {
    if (controller_->farewell_asked()) {
        say_farewell();
        // Nothing more to do: the process ends around this thread.
        hooks_.wait(long_sleep, controller_->change_generation());
        return;
    }
    const std::uint64_t seconds = cycle();
    if (seconds != start_over) {
        hooks_.wait(seconds, generation_);
    }
}

void PresenceWorker::run() {
    for (;;) {
        step();
    }
}

std::uint64_t PresenceWorker::cycle() {
    // Taken before the switch and the token: a change made after this point is seen at the end.
    generation_ = controller_->change_generation();
    options_ = controller_->card_options();
    stale_ = false;
    change_held_ = false;
    kept_off_.reset();
    const std::uint64_t seconds = cycle_body();
    if (stale_) {
        return start_over;
    }
    repeat_if_due();
    if (held_recorded_ != change_held_) {
        controller_->record_update_held(change_held_);
        held_recorded_ = change_held_;
    }
    if (kept_off_recorded_ != kept_off_) {
        controller_->record_kept_off(kept_off_);
        kept_off_recorded_ = kept_off_;
    }
    return paced_sleep(seconds);
}

std::uint64_t PresenceWorker::paced_sleep(std::uint64_t sleep) const {
    if (sleep == start_over) {
        return sleep;
    }
    std::chrono::steady_clock::time_point wake;
    if (change_held_) {
        wake = pacer_.next_allowed();
    } else if (repeat_due_ && connection_) {
        wake = pacer_.calm_from(crowd - 1);
    } else {
        return sleep;
    }
    const auto wait = std::chrono::ceil<std::chrono::seconds>(wake - hooks_.monotonic());
    return static_cast<std::uint64_t>(
        std::clamp<std::int64_t>(wait.count(), 1, static_cast<std::int64_t>(sleep)));
}

bool PresenceWorker::inputs_changed() const {
    return controller_->change_generation() != generation_;
}

std::uint64_t PresenceWorker::cycle_body() {
    notice_hang_up();
    if (!controller_->enabled()) {
        const bool paired = controller_->has_device_token();
        forget_stretch();
        if (clear_published() == Clear::Held) {
            // Discord goes on showing the track until the pacer lets the clear go.
            write(PresenceState::Connecting, messages::clear_paced, false, paired, shown_track());
            return long_sleep;
        }
        write(PresenceState::Disabled, messages::presence_off, false, paired);
        return long_sleep;
    }

    const std::optional<std::string> token = controller_->current_device_token();
    if (!token) {
        forget_stretch();
        clear_published();
        if (controller_->reading_saved_link()) {
            // The saved link may still come (a keyring waits for its unlock prompt, or for the
            // user to unlock it: each cycle reads it again).
            controller_->read_locked_saved_link_again();
            write(PresenceState::Connecting, controller_->reading_message(), true, false,
                  shown_track());
        } else {
            // A clear the pacer holds back leaves the track on the profile, and in the status.
            write(PresenceState::NeedsDiscordToken, controller_->no_link_message(), true, false,
                  shown_track());
        }
        return long_sleep;
    }

    FeedOutcome outcome = fetch_now_playing(controller_->client(), controller_->base_url(), *token);
    if (outcome.kind != FeedOutcome::Kind::LinkExpired) {
        const NowPlayingTrack* track =
            outcome.kind == FeedOutcome::Kind::Track && outcome.track ? &*outcome.track : nullptr;
        if (auto reason = kept_off_reason(options_, track, hooks_.wall_ms())) {
            return keep_off(track, std::move(*reason),
                            outcome.kind == FeedOutcome::Kind::Unreachable ? long_sleep
                                                                           : short_sleep);
        }
    }
    switch (outcome.kind) {
    case FeedOutcome::Kind::LinkExpired:
        if (!controller_->expire_device_token(*token)) {
            // A new link arrived while the service refused the old one: the next cycle uses it.
            return short_sleep;
        }
        forget_stretch();
        clear_published();
        write(PresenceState::NeedsDiscordToken, messages::link_expired, true, false, shown_track());
        return long_sleep;
    case FeedOutcome::Kind::Unreachable:
        return on_unreachable();
    case FeedOutcome::Kind::NothingPlaying:
        return on_nothing_playing();
    case FeedOutcome::Kind::Track:
        if (outcome.track) {
            return on_track(*outcome.track);
        }
        // A Track outcome always carries its track; without one there is nothing to show.
        return on_unreachable();
    }
    return long_sleep;
}

void PresenceWorker::notice_hang_up() {
    // Nothing is written here: a Discord that went away is noticed from what can be read.
    if (!connection_) {
        return;
    }
    auto answered = connection_->answer_incoming();
    if (answered) {
        return;
    }
    if (answered.error().kind == ipc::IpcErrorKind::ClosedByDiscord) {
        // Discord said why; the next cycle with a track says it before connecting again.
        closed_by_discord_ = discord_failure_sentence(answered.error());
    }
    // The next cycle with a track connects again and publishes it anew.
    drop_connection();
    lost_at_ = hooks_.monotonic();
}

void PresenceWorker::drop_connection() {
    connection_.reset();
    published_.reset();
    last_command_.reset();
    repeat_due_ = false;
    controller_->record_sent_activity(std::nullopt);
}

std::expected<void, ipc::IpcError> PresenceWorker::send(std::string_view nonce,
                                                        nlohmann::json activity,
                                                        std::chrono::steady_clock::time_point now) {
    const bool crowded = pacer_.within_window(now) >= crowd;
    pacer_.record(now);
    auto sent = activity.is_null() ? connection_->clear_activity(nonce)
                                   : connection_->set_activity(nonce, activity);
    if (!sent) {
        return sent;
    }
    // Only an activity is sent again: a clear goes once (an ended track, an unlink, the switch).
    repeat_due_ = crowded && !activity.is_null();
    // Written out once more for the window's preview: the same text Discord was sent.
    controller_->record_sent_activity(activity.is_null() ? std::nullopt
                                                         : std::optional(activity.dump()));
    last_command_ = std::move(activity);
    return sent;
}

void PresenceWorker::repeat_if_due() {
    // A held change is newer than the last command: it goes first, and may be repeated itself.
    if (!repeat_due_ || change_held_ || !connection_ || !last_command_) {
        return;
    }
    const auto now = hooks_.monotonic();
    if (pacer_.within_window(now) >= crowd || inputs_changed()) {
        return;
    }
    if (!send(next_nonce(), *last_command_, now)) {
        // Discord is gone or garbled; the next cycle finds out what to show anew.
        drop_connection();
    }
}

std::uint64_t PresenceWorker::on_unreachable() {
    after_outage_ = true;
    // The activity on the profile stays, its progress bar running, until the service is back,
    // and the status goes on showing that track, so the window does not contradict Discord. A
    // track whose end has passed is over whatever the service says next.
    if (shown_track_ended()) {
        if (clear_published() == Clear::Held) {
            write(PresenceState::Connecting, messages::clear_paced, true, true, shown_track());
            return long_sleep;
        }
        ended_cleared_ = true;
    }
    write(PresenceState::Connecting,
          ended_cleared_ ? messages::unreachable_track_ended : messages::unreachable, true, true,
          shown_track());
    return long_sleep;
}

std::uint64_t PresenceWorker::on_nothing_playing() {
    if (inputs_changed()) {
        // The answer is about a link or a switch that no longer holds; Discord is left alone.
        stale_ = true;
        return start_over;
    }
    const auto now = hooks_.monotonic();
    if (!idle_since_) {
        idle_since_ = now;
    }
    const auto held_for = std::chrono::duration_cast<std::chrono::seconds>(now - *idle_since_);
    // A track kept through an outage is not held again: nobody knows how long the gap has lasted.
    const bool in_gap = held_for < hold_limit && !after_outage_;
    if (in_gap && published_ && !shown_track_ended()) {
        write(PresenceState::Connecting, messages::holding, true, true, published_->track);
        return short_sleep;
    }
    if (in_gap && !published_ && discord_trouble_) {
        // Nothing reached Discord, so there is nothing to hold: what kept it from Discord stays
        // the news.
        write(PresenceState::Connecting, *discord_trouble_, true, true);
        return short_sleep;
    }
    const bool ended = shown_track_ended();
    if (clear_published() == Clear::Held) {
        write(PresenceState::Connecting, messages::clear_paced, true, true, shown_track());
        return short_sleep;
    }
    ended_cleared_ = ended_cleared_ || ended;
    discord_trouble_.reset();
    closed_by_discord_.reset();
    forget_refusal();
    write(PresenceState::Idle,
          ended_cleared_ && held_for < hold_limit ? messages::track_ended : messages::idle, true,
          true);
    return short_sleep;
}

std::uint64_t PresenceWorker::on_track(const NowPlayingTrack& track) {
    if (inputs_changed()) {
        // The answer is about a link or a switch that no longer holds; nothing is published.
        stale_ = true;
        return start_over;
    }
    after_outage_ = false;
    ended_cleared_ = false;
    if (paused_past_limit(track)) {
        return on_paused_past_limit();
    }
    if (!connection_ && closed_by_discord_) {
        // Said once, for a cycle; the next one connects again.
        discord_trouble_ = std::exchange(closed_by_discord_, std::nullopt);
        write(PresenceState::Connecting, *discord_trouble_, true, true, track);
        idle_since_.reset();
        return short_sleep;
    }
    if (!connection_) {
        auto opened = hooks_.connect_discord();
        if (!opened) {
            return discord_failed(track, opened.error());
        }
        // The pace carries over: a client that hangs up after each update must not earn a fresh
        // window with each connection, and a real restart waits at most one window.
        connection_.emplace(std::move(*opened));
        lost_at_.reset();
    }
    const std::uint64_t now_ms = hooks_.wall_ms();
    std::string key = change_key(track, now_ms, options_.member_list_shows);
    if (refused_ && refused_->key == key) {
        // Discord answered this card already; it is not sent again until the track changes.
        discord_trouble_ = refused_->sentence;
        write(PresenceState::Connecting, refused_->sentence, true, true, track);
        idle_since_.reset();
        return short_sleep;
    }
    if (!published_ || published_->key != key) {
        const auto now = hooks_.monotonic();
        if (!pacer_.allows(now)) {
            // Discord goes on showing the last activity it took; the window shows the new track
            // as not live yet. A later cycle sends whatever is current then.
            change_held_ = true;
            discord_trouble_.reset();
            write(PresenceState::Connecting, messages::paced, true, true, track);
            idle_since_.reset();
            return short_sleep;
        }
        // Connecting may have taken seconds: a switch-off or an unlink meanwhile sends nothing.
        if (inputs_changed()) {
            stale_ = true;
            return start_over;
        }
        const std::string nonce = next_nonce();
        auto sent = send(nonce,
                         build_activity_json(track, now_ms / 1'000, controller_->base_url(),
                                             options_.member_list_shows),
                         now);
        if (!sent && sent.error().kind == ipc::IpcErrorKind::PermissionDenied) {
            // Discord's ERROR event answers this command: the connection is in step and stays.
            return card_refused(track, std::move(key), sent.error());
        }
        if (!sent) {
            drop_connection();
            if (sent.error().kind == ipc::IpcErrorKind::ClosedByDiscord) {
                lost_at_ = hooks_.monotonic();
            }
            return discord_failed(track, sent.error());
        }
        published_ = Published{std::move(key), track, activity_end_ms(track, now_ms)};
        forget_refusal();
    } else {
        published_->track = track; // the same activity, sampled again
    }
    discord_trouble_.reset();
    write(PresenceState::Connected, track.transition ? messages::mixing : messages::live, true,
          true, track);
    idle_since_.reset();
    return short_sleep;
}

std::uint64_t PresenceWorker::discord_failed(const NowPlayingTrack& track,
                                             const ipc::IpcError& error) {
    discord_trouble_ = discord_failure_sentence(error);
    write(PresenceState::Connecting, *discord_trouble_, true, true, track);
    idle_since_.reset();
    if (lost_at_ && hooks_.monotonic() - *lost_at_ < reconnect_window) {
        return short_sleep;
    }
    return long_sleep;
}

std::uint64_t PresenceWorker::card_refused(const NowPlayingTrack& track, std::string key,
                                           const ipc::IpcError& error) {
    // Discord goes on showing what it showed before, if anything; the window says why this
    // track is not on it.
    refused_ = Refusal{std::move(key), card_refusal_sentence(error.message)};
    controller_->record_card_refusal(refused_->sentence);
    discord_trouble_ = refused_->sentence;
    write(PresenceState::Connecting, refused_->sentence, true, true, track);
    idle_since_.reset();
    return short_sleep;
}

void PresenceWorker::forget_refusal() {
    if (refused_) {
        refused_.reset();
        controller_->record_card_refusal(std::nullopt);
    }
}

PresenceWorker::Clear PresenceWorker::clear_published() {
    // The number is taken even when nothing is sent, so nonce numbers may skip.
    const std::string nonce = next_nonce();
    if (!published_) {
        return Clear::Done;
    }
    if (connection_) {
        const auto now = hooks_.monotonic();
        if (!pacer_.allows(now)) {
            // The activity stays published, so a later cycle clears it once the window has room.
            change_held_ = true;
            return Clear::Held;
        }
        published_.reset();
        if (!send(nonce, nullptr, now)) {
            // A failed clear is silent; the stream may be mid-frame, so it goes.
            drop_connection();
        }
        return Clear::Done;
    }
    published_.reset();
    return Clear::Done;
}

void PresenceWorker::say_farewell() {
    if (published_ && connection_) {
        // A failed clear changes nothing: the connection closes next, which Discord also reads
        // as the activity's end.
        (void)connection_->clear_activity(next_nonce());
    }
    published_.reset();
    connection_.reset();
    controller_->farewell_said();
}

std::optional<NowPlayingTrack> PresenceWorker::shown_track() const {
    if (!published_) {
        return std::nullopt;
    }
    return published_->track;
}

bool PresenceWorker::shown_track_ended() const {
    return published_ && published_->ends_at_ms && hooks_.wall_ms() >= *published_->ends_at_ms;
}

void PresenceWorker::forget_stretch() {
    discord_trouble_.reset();
    closed_by_discord_.reset();
    forget_refusal();
    ended_cleared_ = false;
    paused_.reset();
}

bool PresenceWorker::paused_past_limit(const NowPlayingTrack& track) {
    if (track.playback_state != "paused") {
        paused_.reset();
        return false;
    }
    const auto now = hooks_.monotonic();
    // Paused, the key follows the position and not the clock: a seek while paused starts anew.
    std::string key = change_key(track, 0);
    if (!paused_ || paused_->key != key) {
        paused_ = PausedStretch{std::move(key), now};
    }
    // Counted whatever the choice, so choosing to clear a long pause clears it at once.
    return options_.when_paused == WhenPaused::ClearAfterFiveMinutes &&
           now - paused_->since >= paused_card_limit;
}

std::uint64_t PresenceWorker::on_paused_past_limit() {
    idle_since_.reset();
    discord_trouble_.reset();
    if (clear_published() == Clear::Held) {
        write(PresenceState::Connecting, messages::clear_paced, true, true, shown_track());
        return short_sleep;
    }
    // Discord shows nothing, and neither does the status; its sentence says why.
    write(PresenceState::Idle, messages::paused_cleared, true, true);
    return short_sleep;
}

std::uint64_t PresenceWorker::keep_off(const NowPlayingTrack* track, std::string reason,
                                       std::uint64_t sleep) {
    if (inputs_changed()) {
        // The answer, or the choice, no longer holds; Discord is left alone.
        stale_ = true;
        return start_over;
    }
    forget_stretch();
    if (track) {
        after_outage_ = false;
        idle_since_.reset();
    }
    if (clear_published() == Clear::Held) {
        write(PresenceState::Connecting, messages::clear_paced, true, true, shown_track());
        return short_sleep;
    }
    // The player goes on showing what plays; only Discord is kept out of it.
    write(PresenceState::Idle, reason, true, true,
          track ? std::optional<NowPlayingTrack>(*track) : std::nullopt);
    kept_off_ = std::move(reason);
    return sleep;
}

std::string PresenceWorker::next_nonce() {
    return std::to_string(::getpid()) + "-" + std::to_string(controller_->next_command_number());
}

void PresenceWorker::write(PresenceState state, std::string_view message, bool enabled, bool paired,
                           std::optional<NowPlayingTrack> track) {
    PresenceStatus status;
    status.state = state;
    status.message = std::string(message);
    status.enabled = enabled;
    status.paired = paired;
    status.now_playing = std::move(track);
    if (connection_ && !connection_->client_label().empty()) {
        status.discord_client = std::string(connection_->client_label());
    }
    if (!controller_->update_status_if_current(generation_, std::move(status))) {
        stale_ = true;
    }
}

[[noreturn]] void run_desktop(std::shared_ptr<PresenceController> controller) {
    PresenceWorker worker(controller, WorkerHooks::real(controller));
    worker.run();
}

} // namespace presence
