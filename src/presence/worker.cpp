#include "presence/worker.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "presence/activity.hpp"
#include "presence/now_playing_request.hpp"

namespace presence {

namespace {

constexpr std::uint64_t short_sleep = 1;
constexpr std::uint64_t long_sleep = 5;
constexpr std::uint64_t start_over = 0;
// Nothing playing for less than this keeps the last track on the profile (a gap between tracks).
constexpr std::chrono::seconds hold_limit{15};

// A text in the key: quoted with JSON escapes, so no text can contain a separator that would let
// two different tracks write the same key. Absent values are "-", which no quoted text equals.
void append_text(std::string& key, std::string_view text) {
    key += nlohmann::json(std::string(text))
               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_optional(std::string& key, const std::optional<std::string>& text) {
    if (text) {
        append_text(key, *text);
    } else {
        key += '-';
    }
}

std::uint64_t start_units(std::uint64_t now_ms, std::uint64_t position_ms) {
    const std::uint64_t started = now_ms > position_ms ? now_ms - position_ms : 0;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // Rounded to the nearest 5-second unit, halves up; the addition saturates.
    const std::uint64_t rounded = started > max - 2'500 ? max : started + 2'500;
    return rounded / 5'000;
}

} // namespace

std::string change_key(const NowPlayingTrack& track, std::uint64_t now_ms) {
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
    stale_ = false;
    change_held_ = false;
    const std::uint64_t seconds = cycle_body();
    return stale_ ? start_over : paced_sleep(seconds);
}

std::uint64_t PresenceWorker::paced_sleep(std::uint64_t sleep) const {
    if (!change_held_ || sleep == start_over) {
        return sleep;
    }
    const auto wait =
        std::chrono::ceil<std::chrono::seconds>(pacer_.next_allowed() - hooks_.monotonic());
    return static_cast<std::uint64_t>(
        std::clamp<std::int64_t>(wait.count(), 1, static_cast<std::int64_t>(sleep)));
}

bool PresenceWorker::inputs_changed() const {
    return controller_->change_generation() != generation_;
}

std::uint64_t PresenceWorker::cycle_body() {
    if (!controller_->enabled()) {
        const bool paired = controller_->has_device_token();
        clear_published();
        write(PresenceState::Disabled, messages::presence_off, false, paired);
        return long_sleep;
    }

    const std::optional<std::string> token = controller_->current_device_token();
    if (!token) {
        clear_published();
        if (controller_->reading_saved_link()) {
            // The saved link may still come (a keyring waits for its unlock prompt).
            write(PresenceState::Connecting, messages::reading_saved_link, true, false);
        } else {
            write(PresenceState::NeedsDiscordToken, controller_->no_link_message(), true, false);
        }
        return long_sleep;
    }

    FeedOutcome outcome = fetch_now_playing(controller_->client(), controller_->base_url(), *token);
    switch (outcome.kind) {
    case FeedOutcome::Kind::LinkExpired:
        if (!controller_->clear_device_token_if(*token)) {
            // A new link arrived while the service refused the old one: the next cycle uses it.
            return short_sleep;
        }
        clear_published();
        write(PresenceState::NeedsDiscordToken, messages::link_expired, true, false);
        return long_sleep;
    case FeedOutcome::Kind::Unreachable: {
        // The activity on the profile stays, its progress bar running, until the service is back;
        // the status goes on showing that track, so the window does not contradict Discord.
        std::optional<NowPlayingTrack> on_profile;
        if (published_key_) {
            on_profile = controller_->status().now_playing;
        }
        write(PresenceState::Connecting, messages::unreachable, true, true, std::move(on_profile));
        return long_sleep;
    }
    case FeedOutcome::Kind::NothingPlaying:
        return on_nothing_playing();
    case FeedOutcome::Kind::Track:
        if (outcome.track) {
            return on_track(*outcome.track);
        }
        // A Track outcome always carries its track; without one there is nothing to show.
        write(PresenceState::Connecting, messages::unreachable, true, true);
        return long_sleep;
    }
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
    const PresenceStatus shown = controller_->status();
    const auto held_for = std::chrono::duration_cast<std::chrono::seconds>(now - *idle_since_);
    // A track kept through an outage is not held again: nobody knows how long the gap has lasted.
    const bool holdable = shown.now_playing && shown.message != messages::unreachable;
    if (holdable && held_for < hold_limit) {
        write(PresenceState::Connecting, messages::holding, true, true, shown.now_playing);
        return short_sleep;
    }
    clear_published();
    write(PresenceState::Idle, messages::idle, true, true);
    return short_sleep;
}

std::uint64_t PresenceWorker::on_track(const NowPlayingTrack& track) {
    if (inputs_changed()) {
        // The answer is about a link or a switch that no longer holds; nothing is published.
        stale_ = true;
        return start_over;
    }
    if (!connection_) {
        auto opened = hooks_.connect_discord();
        if (!opened) {
            return discord_failed(track, opened.error());
        }
        connection_.emplace(std::move(*opened));
        pacer_.reset();
    }
    const std::uint64_t now_ms = hooks_.wall_ms();
    std::string key = change_key(track, now_ms);
    if (published_key_ != key) {
        const auto now = hooks_.monotonic();
        if (!pacer_.allows(now)) {
            // Discord goes on showing the last activity it took; the window shows the new track
            // as not live yet. A later cycle sends whatever is current then.
            change_held_ = true;
            write(PresenceState::Connecting, messages::paced, true, true, track);
            idle_since_.reset();
            return short_sleep;
        }
        pacer_.record(now);
        const std::string nonce = next_nonce();
        auto sent = connection_->set_activity(
            nonce, build_activity_json(track, now_ms / 1'000, controller_->base_url()));
        if (!sent) {
            connection_.reset();
            published_key_.reset();
            return discord_failed(track, sent.error());
        }
        published_key_ = std::move(key);
    }
    write(PresenceState::Connected, track.transition ? messages::mixing : messages::live, true,
          true, track);
    idle_since_.reset();
    return short_sleep;
}

std::uint64_t PresenceWorker::discord_failed(const NowPlayingTrack& track,
                                             const ipc::IpcError& error) {
    write(PresenceState::Connecting, discord_failure_message(error.kind), true, true, track);
    idle_since_.reset();
    return long_sleep;
}

void PresenceWorker::clear_published() {
    // The number is taken even when nothing is sent, so nonce numbers may skip.
    const std::string nonce = next_nonce();
    if (!published_key_) {
        return;
    }
    if (connection_) {
        const auto now = hooks_.monotonic();
        if (!pacer_.allows(now)) {
            // The activity stays published, so a later cycle clears it once the window has room.
            change_held_ = true;
            return;
        }
        pacer_.record(now);
    }
    published_key_.reset();
    if (connection_ && !connection_->clear_activity(nonce)) {
        // A failed clear is silent; the stream may be mid-frame, so it goes.
        connection_.reset();
    }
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
