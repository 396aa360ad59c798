#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "presence/common/card_options.hpp"
#include "presence/discord/oauth.hpp"
#include "presence/link/token_vault.hpp"
#include "presence/orvalo/results.hpp"
#include "presence/status.hpp"

namespace presence {

class HttpClient;
class VaultKeeper;

// Everything the engine is built with. The program fills it from its build configuration; tests
// build a controller against a stand-in service with their own values and shorter time limits.
struct ControllerConfig {
    std::string base_url;           // https origin of the service, no trailing slash
    std::string discord_web_origin; // https origin of Discord's OAuth2 endpoints
    std::string discord_client_id;  // 19-digit snowflake
    std::string extra_ca_file;      // PEM trusted for loopback hosts besides the roots; or empty
    std::chrono::milliseconds connect_timeout{4000};
    std::chrono::milliseconds head_timeout{8000}; // until the response head
    std::chrono::milliseconds body_timeout{8000}; // further, for the body
    // Where the device token lasts between runs; none: the link lasts for this run only.
    std::shared_ptr<TokenVault> token_vault;
    // The clock a pending sign-in ages by; empty: std::chrono::steady_clock.
    std::function<std::chrono::steady_clock::time_point()> monotonic_now;
    // Told, with no lock held and on the thread that made it, after the status may have changed;
    // it must return quickly. Empty: nobody listens.
    std::function<void()> on_status_change;
};

// The engine's one shared object: status, device token, pending sign-in, switch, nonce counter,
// the worker's condition variable and the one HTTP client. Safe to use from any thread.
class PresenceController {
public:
    // A controller without a worker thread (whoever owns it runs run_desktop, or drives the
    // worker itself), or why its HTTP client could not be built.
    static std::expected<std::shared_ptr<PresenceController>, std::string>
    try_create(ControllerConfig config);
    // The same, throwing std::runtime_error when the HTTP client cannot be built.
    static std::shared_ptr<PresenceController> create(ControllerConfig config);

    PresenceController(const PresenceController&) = delete;
    PresenceController& operator=(const PresenceController&) = delete;
    ~PresenceController();

    // --- status and switch
    PresenceStatus status() const;
    void update_status(PresenceStatus next);
    void wait(std::uint64_t seconds); // at most that many whole seconds, or until notified
    // Every change a worker cycle reads (the switch, a token installed or cleared) moves this
    // number on, so a cycle can tell that what it read at its top is no longer true.
    std::uint64_t change_generation() const;
    // Replaces the status only while the generation is still `generation`; returns whether it did.
    bool update_status_if_current(std::uint64_t generation, PresenceStatus next);
    // As wait, but returns at once when the generation is no longer `generation`, so a change
    // made while nobody was waiting still ends the next wait.
    void wait(std::uint64_t seconds, std::uint64_t generation);
    PresenceStatus set_enabled(bool enabled);
    bool enabled() const;

    // --- device link
    std::optional<std::string> current_device_token() const;
    bool has_device_token() const;
    void clear_device_token();
    // Forgets the token only while the slot still holds `refused` (the worker, on 401), so a link
    // installed while the old one was being refused survives. Returns whether it forgot it.
    bool clear_device_token_if(std::string_view refused);
    // The same when the service refused the token as expired; the expiry then stays the
    // no-link sentence (see no_link_message), so a window that was hidden across it still
    // shows why the link went.
    bool expire_device_token(std::string_view refused);
    std::expected<PresenceStatus, std::string> restore_device_token(std::string_view token);
    // The restore a caller asks for: refused while a link is held, so that a token handed in
    // from outside never replaces the link this engine holds (a made-up one would be refused by
    // the service and end the real link with it). Sign-in and pairing replace a link through
    // restore_device_token.
    std::expected<PresenceStatus, std::string> restore_device_link(std::string_view token);
    // The sentence of the status while no link is held: a note the last loss of the link left
    // (it expired, or the service could not be told of an unlink), kept until a new link begins
    // or the user starts a sign-in or a pairing, so the next no-link status does not hide it;
    // otherwise the invitation to connect.
    std::string no_link_message() const;
    std::expected<PairingResult, std::string> pair(std::string_view code);
    PresenceStatus unlink();
    // Installs the token saved by an earlier run, if the token vault holds one and no token was
    // installed or cleared since this call began. Waits at most `limit` for the vault; a later
    // answer is still used on the same terms. Without a vault it does nothing.
    void load_saved_device_token(std::chrono::milliseconds limit);
    // Shows the reading status at once, before the read itself begins on another thread, so that
    // nobody who looks first takes this engine for one without a link.
    void mark_reading_saved_link();
    // Whether the saved link is still being read (a keyring may be showing its unlock prompt) and
    // nothing installed or cleared a link since the read began. Meanwhile the no-link status says
    // so (state "connecting", `paired` false) instead of inviting a new sign-in.
    bool reading_saved_link() const;
    // The sentence of the status while the saved link is read: that it is being read, or that
    // the keyring holding it is locked.
    std::string_view reading_message() const;
    // Reads the saved link once more when the last read found its keyring locked and nothing
    // installed or cleared a link since, so that an unlock is noticed. Does not wait.
    void read_locked_saved_link_again();
    // Waits at most `limit` until every change of the token has reached the vault.
    bool settle_saved_device_token(std::chrono::milliseconds limit);
    // Where the link held now lasts, once every change reached the vault within `limit`;
    // nullopt when no link is held or the vault did not answer in time.
    std::optional<LinkPlace> device_link_place(std::chrono::milliseconds limit);

    // --- audio relay ticket
    std::expected<AudioTicket, std::string> fetch_audio_ticket();

    // --- Discord sign-in
    std::string start_discord_oauth();
    std::expected<OAuthLinkResult, std::string> complete_discord_oauth(std::string_view code,
                                                                       std::string_view state);

    // --- the card
    // Replaces the user's choices about the card. A change moves the change generation on and
    // wakes the worker, so Discord gets the card in its new form at once (within Discord's rate
    // limit); the same choices again change nothing.
    void set_card_options(CardOptions options);
    CardOptions card_options() const;
    // What Discord shows because of this program: the activity last sent (none after a clear),
    // whether a newer update is held back, and the member-list choice in force.
    PresenceCard presence_card() const;
    std::optional<std::string> last_sent_activity() const;
    bool update_held() const;
    // The worker's records of the same: the activity object it sent, as sent, or none once
    // Discord shows nothing of it; and whether its last cycle held an update back.
    void record_sent_activity(std::optional<std::string> activity);
    void record_update_held(bool held);
    // Why the worker's last cycle kept the track off Discord (the status's sentence), or none.
    void record_kept_off(std::optional<std::string> reason);
    // The sentence of the card Discord refused for the current track; none once a card goes
    // through or the track is gone.
    void record_card_refusal(std::optional<std::string> sentence);

    // --- the worker
    std::uint64_t next_command_number(); // atomic fetch-and-add, old value; starts at 1
    void notify_worker();                // wakes a waiting worker at once

    // --- the engine's end
    // Asks the worker to take the activity off Discord and close its connection, and waits at
    // most `limit` for it to say it did; returns whether it did. The worker does the sending;
    // nothing here holds a lock while it does.
    bool say_farewell(std::chrono::milliseconds limit);
    // For the worker: whether the engine is ending, and that its farewell is done.
    bool farewell_asked() const;
    void farewell_said();

    const ControllerConfig& config() const { return config_; }
    const std::string& base_url() const { return config_.base_url; }
    HttpClient& client() const { return *client_; }

private:
    explicit PresenceController(ControllerConfig config, std::unique_ptr<HttpClient> client);

    // The pending sign-in, swapped in and out under its own lock; one older than
    // oauth::pending_sign_in_lifetime is taken out as none.
    void replace_pending_oauth(oauth::PkceChallenge challenge);
    // Moves the change generation on and wakes the worker; called after the change is visible.
    void note_change();
    std::optional<oauth::PkceChallenge> take_pending_oauth();
    // Ends the note of the last unlink: a link begins, or the user starts to make one.
    void end_no_link_note();
    std::expected<PresenceStatus, std::string> install_device_token(std::string_view token,
                                                                    bool over_a_link);
    // How many notes ended so far; an unlink leaves its note only while this has not moved.
    std::uint64_t no_link_notes_ended() const;
    // Leaves `shown` as the status and its sentence as the note, unless a note ended since
    // `ended_seen`; returns whether it did.
    bool leave_no_link_note(std::uint64_t ended_seen, PresenceStatus shown);
    std::chrono::steady_clock::time_point monotonic_now() const;
    // `reading`: a no-link status while presence is on becomes the reading status; otherwise the
    // reading status, if still shown, becomes the no-link status.
    void show_reading_status(bool reading);
    // Marks the saved link as being read from now on; returns the token changes seen then.
    std::uint64_t mark_reading();
    // Asks the vault for the saved link, installing it on the terms of load_saved_device_token;
    // `answered` runs on the keeper's thread once the answer is handled.
    void start_loading(std::uint64_t changes_seen, std::function<void()> answered);
    void announce_status() const;

    struct Locks; // the four locks and what they guard; see controller.cpp
    ControllerConfig config_;
    std::unique_ptr<HttpClient> client_;
    std::unique_ptr<Locks> locks_;
    std::atomic<bool> enabled_{true};
    std::atomic<std::uint64_t> command_counter_{1};
    // Last, so its thread stops before anything it calls back into goes away.
    std::unique_ptr<VaultKeeper> vault_keeper_;
};

} // namespace presence
