#include "presence/controller.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "presence/common/poison_lock.hpp"
#include "presence/link/device_token.hpp"
#include "presence/link/vault_keeper.hpp"
#include "presence/orvalo/http_client.hpp"

namespace presence {

// Each lock guards exactly one field. No operation holds two of them, and none is held across
// a service call or a Discord command.
struct PresenceController::Locks {
    PoisonMutex status_mutex{"presence state poisoned"};
    PresenceStatus current_status;           // the initial status until something replaces it
    std::condition_variable wake;            // paired with status_mutex
    std::uint64_t generation = 0;            // see change_generation
    std::optional<std::string> no_link_note; // see no_link_message
    std::uint64_t notes_ended = 0;
    bool farewell_asked = false; // the engine is ending: the worker clears and lets Discord go
    bool farewell_said = false;

    PoisonMutex token_mutex{"device token poisoned"};
    std::optional<std::string> device_token;
    std::uint64_t token_changes = 0; // every install or clear; a saved token loads only into none
    // token_changes when the read of the saved link began, while it has not answered (or it
    // answered that the keyring holding the link is locked).
    std::optional<std::uint64_t> reading_since;
    bool saved_link_locked = false; // the last read found the link's keyring locked
    bool loading = false;           // a read of the saved link is under way

    PoisonMutex oauth_mutex{"pending oauth poisoned"};
    std::optional<oauth::PkceChallenge> pending_oauth;
    std::chrono::steady_clock::time_point pending_oauth_since; // when it was stored

    PoisonMutex card_mutex{"card poisoned"};
    CardOptions card_options;
    PresenceCard card; // its member-list choice is filled in when it is read
};

namespace {

HttpSettings http_settings(const ControllerConfig& config) {
    HttpSettings settings;
    settings.connect_timeout = config.connect_timeout;
    settings.head_timeout = config.head_timeout;
    settings.body_timeout = config.body_timeout;
    settings.extra_ca_file = config.extra_ca_file;
    return settings;
}

PresenceStatus make_status(PresenceState state, std::string_view message, bool enabled,
                           bool paired) {
    PresenceStatus status;
    status.state = state;
    status.message = std::string(message);
    status.enabled = enabled;
    status.paired = paired;
    status.now_playing.reset();
    return status;
}

bool is_reading_status(const PresenceStatus& status) {
    return status.state == PresenceState::Connecting && !status.paired &&
           (status.message == messages::reading_saved_link ||
            status.message == messages::saved_link_locked);
}

} // namespace

PresenceController::PresenceController(ControllerConfig config, std::unique_ptr<HttpClient> client)
    : config_(std::move(config)), client_(std::move(client)), locks_(std::make_unique<Locks>()) {
    if (config_.token_vault) {
        vault_keeper_ = std::make_unique<VaultKeeper>(config_.token_vault);
    }
}

PresenceController::~PresenceController() = default;

std::expected<std::shared_ptr<PresenceController>, std::string>
PresenceController::try_create(ControllerConfig config) {
    auto client = HttpClient::create(http_settings(config));
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    return std::shared_ptr<PresenceController>(
        new PresenceController(std::move(config), std::move(*client)));
}

std::shared_ptr<PresenceController> PresenceController::create(ControllerConfig config) {
    auto created = try_create(std::move(config));
    if (!created) {
        throw std::runtime_error(created.error());
    }
    return std::move(*created);
}

PresenceStatus PresenceController::status() const {
    auto guard = locks_->status_mutex.lock();
    return locks_->current_status;
}

void PresenceController::update_status(PresenceStatus next) {
    PresenceStatus old;
    {
        auto guard = locks_->status_mutex.lock();
        old = std::exchange(locks_->current_status, std::move(next));
    }
    // The old status is dropped here, outside the lock.
    announce_status();
}

void PresenceController::wait(std::uint64_t seconds) {
    // A bound far beyond any real wait keeps the deadline arithmetic from overflowing.
    const auto bounded = std::min<std::uint64_t>(seconds, 100ull * 365 * 24 * 3600);
    auto guard = locks_->status_mutex.lock();
    locks_->wake.wait_for(guard.native(), std::chrono::seconds(bounded));
}

std::uint64_t PresenceController::change_generation() const {
    auto guard = locks_->status_mutex.lock();
    return locks_->generation;
}

bool PresenceController::update_status_if_current(std::uint64_t generation, PresenceStatus next) {
    {
        auto guard = locks_->status_mutex.lock();
        if (locks_->generation != generation) {
            return false;
        }
        std::swap(locks_->current_status, next);
    }
    // The old status is dropped here, outside the lock.
    announce_status();
    return true;
}

void PresenceController::wait(std::uint64_t seconds, std::uint64_t generation) {
    const auto bounded = std::min<std::uint64_t>(seconds, 100ull * 365 * 24 * 3600);
    auto guard = locks_->status_mutex.lock();
    locks_->wake.wait_for(guard.native(), std::chrono::seconds(bounded),
                          [&] { return locks_->generation != generation; });
}

void PresenceController::note_change() {
    {
        auto guard = locks_->status_mutex.lock();
        ++locks_->generation;
    }
    locks_->wake.notify_all();
}

void PresenceController::notify_worker() {
    locks_->wake.notify_all();
}

bool PresenceController::say_farewell(std::chrono::milliseconds limit) {
    {
        auto guard = locks_->status_mutex.lock();
        locks_->farewell_asked = true;
        ++locks_->generation; // ends the worker's wait at once
    }
    locks_->wake.notify_all();
    auto guard = locks_->status_mutex.lock();
    return locks_->wake.wait_for(guard.native(), limit, [&] { return locks_->farewell_said; });
}

bool PresenceController::farewell_asked() const {
    auto guard = locks_->status_mutex.lock();
    return locks_->farewell_asked;
}

void PresenceController::farewell_said() {
    {
        auto guard = locks_->status_mutex.lock();
        locks_->farewell_said = true;
    }
    locks_->wake.notify_all();
}

std::string PresenceController::no_link_message() const {
    auto guard = locks_->status_mutex.lock();
    return locks_->no_link_note.value_or(std::string(messages::connect_discord));
}

void PresenceController::end_no_link_note() {
    std::optional<std::string> old;
    {
        auto guard = locks_->status_mutex.lock();
        old.swap(locks_->no_link_note);
        ++locks_->notes_ended;
    }
}

std::uint64_t PresenceController::no_link_notes_ended() const {
    auto guard = locks_->status_mutex.lock();
    return locks_->notes_ended;
}

bool PresenceController::leave_no_link_note(std::uint64_t ended_seen, PresenceStatus shown) {
    std::optional<std::string> note = shown.message;
    {
        auto guard = locks_->status_mutex.lock();
        if (locks_->notes_ended != ended_seen) {
            return false;
        }
        locks_->no_link_note.swap(note);
        // Switched off meanwhile: that status stays, and the note waits for the link screen.
        if (locks_->current_status.state == PresenceState::NeedsDiscordToken) {
            std::swap(locks_->current_status, shown);
        }
    }
    // The old status and note are dropped here, outside the lock.
    announce_status();
    return true;
}

void PresenceController::announce_status() const {
    if (config_.on_status_change) {
        config_.on_status_change();
    }
}

bool PresenceController::enabled() const {
    return enabled_.load();
}

PresenceStatus PresenceController::set_enabled(bool enabled) {
    enabled_.store(enabled);
    note_change();
    const bool paired = has_device_token();
    if (!enabled) {
        update_status(make_status(PresenceState::Disabled, messages::presence_off, false, paired));
    } else if (paired) {
        update_status(make_status(PresenceState::Connecting, messages::checking, true, true));
    } else if (reading_saved_link()) {
        update_status(make_status(PresenceState::Connecting, reading_message(), true, false));
    } else {
        update_status(
            make_status(PresenceState::NeedsDiscordToken, no_link_message(), true, false));
    }
    notify_worker();
    return status();
}

void PresenceController::set_card_options(CardOptions options) {
    {
        auto guard = locks_->card_mutex.lock();
        if (locks_->card_options == options) {
            return;
        }
        locks_->card_options = options;
    }
    // After the store: a cycle that sees the new generation reads the new choices.
    note_change();
}

CardOptions PresenceController::card_options() const {
    auto guard = locks_->card_mutex.lock();
    return locks_->card_options;
}

PresenceCard PresenceController::presence_card() const {
    auto guard = locks_->card_mutex.lock();
    PresenceCard card = locks_->card;
    card.member_list_shows = locks_->card_options.member_list_shows;
    return card;
}

std::optional<std::string> PresenceController::last_sent_activity() const {
    auto guard = locks_->card_mutex.lock();
    return locks_->card.activity;
}

bool PresenceController::update_held() const {
    auto guard = locks_->card_mutex.lock();
    return locks_->card.held;
}

void PresenceController::record_sent_activity(std::optional<std::string> activity) {
    {
        auto guard = locks_->card_mutex.lock();
        locks_->card.activity.swap(activity);
    }
    // The old document is dropped here, outside the lock.
}

void PresenceController::record_card_refusal(std::optional<std::string> sentence) {
    auto guard = locks_->card_mutex.lock();
    locks_->card.refused.swap(sentence);
}

void PresenceController::record_update_held(bool held) {
    auto guard = locks_->card_mutex.lock();
    locks_->card.held = held;
}

void PresenceController::record_kept_off(std::optional<std::string> reason) {
    auto guard = locks_->card_mutex.lock();
    locks_->card.kept_off.swap(reason);
}

std::uint64_t PresenceController::next_command_number() {
    return command_counter_.fetch_add(1);
}

std::optional<std::string> PresenceController::current_device_token() const {
    auto guard = locks_->token_mutex.lock();
    return locks_->device_token;
}

bool PresenceController::has_device_token() const {
    auto guard = locks_->token_mutex.lock();
    return locks_->device_token.has_value();
}

void PresenceController::clear_device_token() {
    std::optional<std::string> old;
    {
        auto guard = locks_->token_mutex.lock();
        old.swap(locks_->device_token);
        ++locks_->token_changes;
        // Asked under the token lock, so the vault's writes come in the order of the slot's.
        if (vault_keeper_) {
            vault_keeper_->forget();
        }
    }
    note_change();
}

bool PresenceController::clear_device_token_if(std::string_view refused) {
    auto guard = locks_->token_mutex.lock();
    if (!locks_->device_token || *locks_->device_token != refused) {
        return false;
    }
    locks_->device_token.reset();
    ++locks_->token_changes;
    if (vault_keeper_) {
        vault_keeper_->forget();
    }
    // The generation stays: this is the worker's own finding about the token it read, and the
    // status it writes next says so.
    return true;
}

bool PresenceController::expire_device_token(std::string_view refused) {
    // Read first: a link begun after this point ends the note, so the expiry cannot outlive it.
    const std::uint64_t notes_ended = no_link_notes_ended();
    if (!clear_device_token_if(refused)) {
        return false;
    }
    std::optional<std::string> note = std::string(messages::link_expired);
    {
        auto guard = locks_->status_mutex.lock();
        if (locks_->notes_ended == notes_ended) {
            locks_->no_link_note.swap(note);
        }
    }
    // The old note is dropped here, outside the lock.
    return true;
}

std::expected<PresenceStatus, std::string>
PresenceController::restore_device_token(std::string_view token) {
    return install_device_token(token, /*over_a_link=*/true);
}

std::expected<PresenceStatus, std::string>
PresenceController::restore_device_link(std::string_view token) {
    return install_device_token(token, /*over_a_link=*/false);
}

std::expected<PresenceStatus, std::string>
PresenceController::install_device_token(std::string_view token, bool over_a_link) {
    if (!is_valid_device_token(token)) {
        return std::unexpected(std::string(messages::saved_link_invalid));
    }
    if (!over_a_link && has_device_token()) {
        return std::unexpected(std::string(messages::already_linked));
    }
    end_no_link_note();
    {
        // Looked at again under the hold that installs: a link that arrived since the first look
        // is never overwritten.
        auto guard = locks_->token_mutex.lock();
        if (!over_a_link && locks_->device_token) {
            return std::unexpected(std::string(messages::already_linked));
        }
        locks_->device_token = std::string(token);
        ++locks_->token_changes;
        if (vault_keeper_) {
            vault_keeper_->keep(std::string(token));
        }
    }
    note_change();
    if (enabled_.load()) {
        update_status(make_status(PresenceState::Connecting, messages::checking, true, true));
    }
    notify_worker();
    return status();
}

void PresenceController::load_saved_device_token(std::chrono::milliseconds limit) {
    if (!vault_keeper_) {
        return;
    }
    // The keeper may answer after this call has stopped waiting, so the wait lives on its own.
    struct Answer {
        std::mutex mutex;
        std::condition_variable arrived;
        bool done = false;
    };
    auto answer = std::make_shared<Answer>();
    start_loading(mark_reading(), [answer] {
        {
            std::lock_guard lock(answer->mutex);
            answer->done = true;
        }
        answer->arrived.notify_all();
    });
    std::unique_lock lock(answer->mutex);
    answer->arrived.wait_for(lock, limit, [&] { return answer->done; });
}

void PresenceController::start_loading(std::uint64_t changes_seen, std::function<void()> answered) {
    {
        auto guard = locks_->token_mutex.lock();
        locks_->loading = true;
    }
    vault_keeper_->load([this, changes_seen, answered = std::move(answered)](
                            VaultKeeper::LoadResult loaded, bool locked) {
        bool installed = false;
        bool still_locked = false;
        {
            auto guard = locks_->token_mutex.lock();
            locks_->loading = false;
            const bool unchanged = locks_->token_changes == changes_seen;
            // A saved token that breaks the rule is never used; the next install replaces it.
            // A token installed or cleared meanwhile is newer than the saved one.
            if (loaded && *loaded && is_valid_device_token(**loaded) && unchanged) {
                locks_->device_token = std::move(**loaded);
                ++locks_->token_changes;
                installed = true;
            }
            // A locked keyring still holds the link: the read goes on (the worker asks again)
            // and no new sign-in is offered meanwhile.
            still_locked = locked && unchanged && !locks_->device_token;
            locks_->saved_link_locked = still_locked;
            if (!still_locked) {
                locks_->reading_since.reset();
            }
        }
        if (installed) {
            end_no_link_note();
            note_change();
            if (enabled_.load()) {
                update_status(
                    make_status(PresenceState::Connecting, messages::checking, true, true));
            }
            notify_worker();
        } else {
            show_reading_status(still_locked);
        }
        answered();
    });
}

void PresenceController::read_locked_saved_link_again() {
    if (!vault_keeper_) {
        return;
    }
    std::uint64_t changes_seen = 0;
    {
        auto guard = locks_->token_mutex.lock();
        if (!locks_->saved_link_locked || locks_->loading || !locks_->reading_since) {
            return;
        }
        if (*locks_->reading_since != locks_->token_changes) {
            // A link installed or cleared since then ended the wait.
            locks_->saved_link_locked = false;
            locks_->reading_since.reset();
            return;
        }
        changes_seen = *locks_->reading_since;
    }
    start_loading(changes_seen, [] {});
}

std::string_view PresenceController::reading_message() const {
    auto guard = locks_->token_mutex.lock();
    return locks_->saved_link_locked ? messages::saved_link_locked : messages::reading_saved_link;
}

std::uint64_t PresenceController::mark_reading() {
    std::uint64_t changes_seen = 0;
    bool linked = false;
    {
        auto guard = locks_->token_mutex.lock();
        // The read began when it was first marked (at start, before the bus name was taken):
        // a link installed or cleared since then is newer than anything the read can bring.
        if (!locks_->reading_since) {
            locks_->reading_since = locks_->token_changes;
        }
        changes_seen = *locks_->reading_since;
        linked = locks_->device_token.has_value();
    }
    if (!linked) {
        show_reading_status(true);
    }
    return changes_seen;
}

void PresenceController::mark_reading_saved_link() {
    if (vault_keeper_) {
        mark_reading();
    }
}

bool PresenceController::reading_saved_link() const {
    auto guard = locks_->token_mutex.lock();
    return locks_->reading_since && *locks_->reading_since == locks_->token_changes;
}

void PresenceController::show_reading_status(bool reading) {
    const std::string_view message = reading_message();
    std::optional<PresenceStatus> old;
    {
        auto guard = locks_->status_mutex.lock();
        PresenceStatus& current = locks_->current_status;
        const bool no_link_shown =
            current.state == PresenceState::NeedsDiscordToken && current.enabled;
        if (reading &&
            (no_link_shown || (is_reading_status(current) && current.message != message))) {
            old = std::exchange(current,
                                make_status(PresenceState::Connecting, message, true, false));
        } else if (!reading && is_reading_status(current)) {
            old = std::exchange(current, make_status(PresenceState::NeedsDiscordToken,
                                                     locks_->no_link_note.value_or(
                                                         std::string(messages::connect_discord)),
                                                     true, false));
        }
    }
    // A worker cycle under way writes its status again from what it reads now.
    if (old) {
        note_change();
        announce_status();
    }
}

bool PresenceController::settle_saved_device_token(std::chrono::milliseconds limit) {
    return !vault_keeper_ || vault_keeper_->settle(limit);
}

std::chrono::steady_clock::time_point PresenceController::monotonic_now() const {
    return config_.monotonic_now ? config_.monotonic_now() : std::chrono::steady_clock::now();
}

std::optional<LinkPlace> PresenceController::device_link_place(std::chrono::milliseconds limit) {
    if (!vault_keeper_) {
        return has_device_token() ? std::optional(LinkPlace{LinkKept::ThisRunOnly, {}, {}})
                                  : std::nullopt;
    }
    auto place = vault_keeper_->place(limit);
    return has_device_token() ? place : std::nullopt;
}

void PresenceController::replace_pending_oauth(oauth::PkceChallenge challenge) {
    std::optional<oauth::PkceChallenge> old;
    const auto now = monotonic_now();
    {
        auto guard = locks_->oauth_mutex.lock();
        old = std::exchange(locks_->pending_oauth, std::move(challenge));
        locks_->pending_oauth_since = now;
    }
}

std::optional<oauth::PkceChallenge> PresenceController::take_pending_oauth() {
    std::optional<oauth::PkceChallenge> taken;
    std::chrono::steady_clock::time_point since;
    {
        auto guard = locks_->oauth_mutex.lock();
        taken.swap(locks_->pending_oauth);
        since = locks_->pending_oauth_since;
    }
    if (taken && monotonic_now() - since >= oauth::pending_sign_in_lifetime) {
        return std::nullopt; // expired: taken out all the same
    }
    return taken;
}

} // namespace presence
