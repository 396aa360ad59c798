/*
 * Tests how a PresenceController keeps its device token in a TokenVault, using an in-memory fake
 * that counts calls, can fail, can act as a locked keyring, or can block every call. Most tests
 * build a controller whose config points at the fixture's shared fake. They drive it through
 * restore, pairing, OAuth, loading, unlink and worker cycles, then call settle_saved_device_token
 * to wait for background vault writes before checking what the fake holds. Blocking through hold,
 * wait_for_entry and release lets a test change the link while a vault call is in flight. The last
 * tests check the layered file vault's reported reason and VaultKeeper on its own.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "fixtures.hpp"
#include "presence/link/file_token_vault.hpp"
#include "presence/link/layered_token_vault.hpp"
#include "presence/link/vault_keeper.hpp"
#include "presence/worker.hpp"

// The device token's lasting copy: every install reaches the vault, the saved token comes back at
// start, unlink and an expired link remove it, and a broken vault never costs the session its link.

namespace presence {
namespace {

using namespace std::chrono_literals;
using testing::json_reply;
using testing::ReceivedRequest;
using testing::TestService;

// The now-playing route a worker cycle asks first; the request carries the installed device token
// as a Bearer authorization header, which the load test checks.
constexpr const char* feed_path = "/api/presence/now-playing";

// A vault in memory that records what it was asked, can fail every call, and can hold a call
// until the test lets it go.
class FakeVault final : public TokenVault {
public:
    // enter() runs before the mutex is taken, so a held vault blocks the caller without blocking
    // the test's getters. The locked check comes before the failing check and sets
    // last_load_locked_, which locked() reports. An empty optional is a successful load of
    // "nothing saved".
    std::expected<std::optional<std::string>, std::string> load() override {
        enter();
        std::lock_guard lock(mutex_);
        ++loads_;
        last_load_locked_ = keyring_locked_;
        if (keyring_locked_) {
            return std::unexpected(std::string("the keyring is locked"));
        }
        if (failing_) {
            return std::unexpected(std::string("the keyring is locked"));
        }
        return saved_;
    }
    // Counted as a write even when it is rejected, so writes() counts attempts; a failing or
    // locked vault leaves saved_ unchanged.
    std::expected<void, std::string> store(std::string_view token) override {
        enter();
        std::lock_guard lock(mutex_);
        ++writes_;
        if (failing_ || keyring_locked_) {
            return std::unexpected(std::string("the keyring is locked"));
        }
        saved_ = std::string(token);
        return {};
    }
    // Also counted in writes_, so a test asserting zero writes proves that neither a store nor an
    // erase was attempted.
    std::expected<void, std::string> erase() override {
        enter();
        std::lock_guard lock(mutex_);
        ++writes_;
        if (failing_ || keyring_locked_) {
            return std::unexpected(std::string("the keyring is locked"));
        }
        saved_.reset();
        return {};
    }

    // Seeds the vault from the test side without passing through enter() or counting as a write,
    // so it works even while the vault is held.
    void save(std::string token) {
        std::lock_guard lock(mutex_);
        saved_ = std::move(token);
    }
    std::optional<std::string> saved() const {
        std::lock_guard lock(mutex_);
        return saved_;
    }
    // False when nothing is saved, so tests use saved().has_value() to check for an erase.
    bool holds(const std::string& token) const {
        const auto kept = saved();
        return kept && *kept == token;
    }
    int loads() const {
        std::lock_guard lock(mutex_);
        return loads_;
    }
    int writes() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }
    // Reports the keyring state seen by the most recent load, not the current flag: after
    // set_keyring_locked(false) it stays true until the next load.
    bool locked() const override {
        std::lock_guard lock(mutex_);
        return last_load_locked_;
    }

    // There is no way to clear failing_; once set, every later load, store and erase fails for
    // this fake.
    void fail() {
        std::lock_guard lock(mutex_);
        failing_ = true;
    }
    // Every call fails as a locked keyring's does until the keyring is unlocked.
    void set_keyring_locked(bool locked) {
        std::lock_guard lock(mutex_);
        keyring_locked_ = locked;
    }
    // Every call from now on waits in the vault until release().
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    // held_ is cleared under the lock but notified after it is dropped, so woken callers can take
    // the mutex at once.
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        released_.notify_all();
    }
    // Waits (bounded) until a call is waiting in the vault.
    bool wait_for_entry() {
        // Gives up after 20 seconds and returns false; the same condition variable is signalled by
        // enter(), so a caller arriving while held wakes this wait.
        std::unique_lock lock(mutex_);
        return released_.wait_for(lock, 20s, [this] { return waiting_ > 0; });
    }

private:
    // A caller counts itself as waiting and notifies first, so wait_for_entry sees it before it
    // blocks. When the vault is not held the predicate is already true and the call goes straight
    // on. waiting_ drops again once released.
    void enter() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        released_.notify_all();
        released_.wait(lock, [this] { return !held_; });
        --waiting_;
    }

    // Mutable so the const getters can lock it.
    mutable std::mutex mutex_;
    // Shared by both directions of the handshake: callers announcing entry and release() letting
    // them go.
    std::condition_variable released_;
    std::optional<std::string> saved_;
    int loads_ = 0;
    int writes_ = 0;
    int waiting_ = 0;
    bool failing_ = false;
    bool keyring_locked_ = false;
    bool last_load_locked_ = false;
    bool held_ = false;
};

// Each test gets a fresh service, fake vault and pair of distinct tokens, so values saved in one
// test never reach another.
class TokenVaultTest : public ::testing::Test {
protected:
    TestService service;
    std::shared_ptr<FakeVault> vault = std::make_shared<FakeVault>();
    const std::string token = fixtures::token_of_length(64, 'k');
    const std::string newer = fixtures::token_of_length(90, 'n');

    // Every controller a test makes shares the same fake vault, so a second controller sees what
    // the first one saved.
    std::shared_ptr<PresenceController> make_controller() {
        ControllerConfig config = testing::test_config(service);
        config.token_vault = vault;
        return PresenceController::create(std::move(config));
    }

    static bool holds(const PresenceController& controller, const std::string& token) {
        const auto held = controller.current_device_token();
        return held && *held == token;
    }

    // A playing state with no current item lets a cycle finish in Idle without ever needing
    // Discord.
    void nothing_playing() {
        service.route(feed_path, [](const ReceivedRequest&) {
            return json_reply(200, R"({"ok":true,"state":"playing","current":null})");
        });
    }

    // One worker cycle that never reaches Discord (nothing plays, or the link is refused).
    static void run_cycle(const std::shared_ptr<PresenceController>& controller) {
        // The hooks pin both clocks, make waits return at once and make every Discord connection
        // fail with NotFound. A cycle therefore only talks to the test service and never blocks.
        PresenceWorker worker(
            controller,
            WorkerHooks{
                .wall_ms = [] { return std::uint64_t{1'700'000'000'000}; },
                .monotonic = [] { return std::chrono::steady_clock::time_point{}; },
                .wait = [](std::uint64_t, std::uint64_t) {},
                .connect_discord = []() -> std::expected<ipc::DiscordIpc, ipc::IpcError> {
                    return std::unexpected(ipc::IpcError{ipc::IpcErrorKind::NotFound, "none"});
                },
            });
        worker.cycle();
    }
};

TEST_F(TokenVaultTest, RestoreSavesTheTokenAndAnInvalidOneSavesNothing) {
    auto controller = make_controller();
    // A too-short token is refused before anything is queued, so the vault sees no write at all.
    ASSERT_FALSE(controller->restore_device_token("short").has_value());
    ASSERT_TRUE(controller->settle_saved_device_token(20s));
    EXPECT_EQ(vault->writes(), 0);

    ASSERT_TRUE(controller->restore_device_token(token).has_value());
    ASSERT_TRUE(controller->settle_saved_device_token(20s));
    EXPECT_TRUE(vault->holds(token));

    // A later valid restore replaces the saved value rather than being ignored.
    ASSERT_TRUE(controller->restore_device_token(newer).has_value());
    ASSERT_TRUE(controller->settle_saved_device_token(20s));
    EXPECT_TRUE(vault->holds(newer));
}

TEST_F(TokenVaultTest, PairingAndSignInSaveTheNewToken) {
    // The pairing reply hands over the token the vault should end up holding.
    service.route("/api/presence/pair", [this](const ReceivedRequest&) {
        return json_reply(200, R"({"ok":true,"deviceToken":")" + token +
                                   R"(","guildId":"1","expiresAt":"2031-01-01T00:00:00Z"})");
    });
    auto controller = make_controller();
    ASSERT_TRUE(controller->pair("0123-4567-89ab").has_value());
    ASSERT_TRUE(controller->settle_saved_device_token(20s));
    EXPECT_TRUE(vault->holds(token));

    service.route("/api/oauth2/token", [](const ReceivedRequest&) {
        return json_reply(200, R"({"access_token":"discord-access","token_type":"Bearer"})");
    });
    service.route("/api/presence/oauth/link", [this](const ReceivedRequest&) {
        return json_reply(200, R"({"ok":true,"deviceToken":")" + newer +
                                   R"(","expiresAt":"2031-01-01T00:00:00Z"})");
    });
    const std::string url = controller->start_discord_oauth();
    // "&state=" is 7 characters, so this points just past it. For "...&state=abc&x" the substring
    // is "abc". If no '&' follows, the length becomes npos minus the start and substr takes the
    // rest.
    const auto state_at = url.find("&state=") + 7;
    const std::string state = url.substr(state_at, url.find('&', state_at) - state_at);
    // Completing OAuth with the matching state installs the newer token from the link reply, which
    // then replaces the paired one in the vault.
    ASSERT_TRUE(controller->complete_discord_oauth("code", state).has_value());
    ASSERT_TRUE(controller->settle_saved_device_token(20s));
    EXPECT_TRUE(vault->holds(newer));
}

TEST_F(TokenVaultTest, TheSavedTokenIsLoadedAndTheFirstCycleUsesIt) {
    vault->save(token);
    nothing_playing();
    auto controller = make_controller();
    EXPECT_FALSE(controller->status().paired);
    // Loading installs the saved token and marks the controller paired before any cycle, in
    // Connecting until the first cycle reports.
    controller->load_saved_device_token(20s);
    EXPECT_TRUE(holds(*controller, token));
    EXPECT_EQ(controller->status().state, PresenceState::Connecting);
    EXPECT_TRUE(controller->status().paired);

    run_cycle(controller);
    const auto asked = service.requests_to(feed_path);
    // Exactly one feed request shows the first cycle used the loaded token rather than waiting for
    // another link.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].header("authorization") == "Bearer " + token);
    EXPECT_EQ(controller->status().state, PresenceState::Idle);
    // Loading writes nothing back.
    ASSERT_TRUE(controller->settle_saved_device_token(20s));
    EXPECT_EQ(vault->writes(), 0);
}

// With presence switched off, the token is still installed but the status keeps the disabled state
// and paired flag it had.
TEST_F(TokenVaultTest, LoadingWithPresenceOffInstallsWithoutChangingTheStatus) {
    vault->save(token);
    auto controller = make_controller();
    controller->set_enabled(false);
    const PresenceStatus before = controller->status();
    controller->load_saved_device_token(20s);
    EXPECT_TRUE(holds(*controller, token));
    EXPECT_EQ(controller->status().state, before.state);
    EXPECT_EQ(controller->status().paired, before.paired);
}

TEST_F(TokenVaultTest, AnEmptyOrInvalidSavedTokenInstallsNothing) {
    // The first pass leaves the vault empty and the second saves a string the controller must
    // reject; each pass makes its own controller on the shared vault.
    for (const std::optional<std::string>& saved :
         {std::optional<std::string>(), std::optional<std::string>("not/a token")}) {
        if (saved) {
            vault->save(*saved);
        }
        auto controller = make_controller();
        controller->load_saved_device_token(20s);
        EXPECT_FALSE(controller->has_device_token());
        EXPECT_FALSE(controller->status().paired);
    }
}

TEST_F(TokenVaultTest, ASlowVaultDoesNotHoldTheStartAndItsLateAnswerStillCounts) {
    vault->save(token);
    // Held before the controller exists, so the load started below blocks inside the vault.
    vault->hold();
    auto controller = make_controller();
    // The wait is bounded: with the vault stuck, the call comes back without a token.
    controller->load_saved_device_token(50ms);
    EXPECT_FALSE(controller->has_device_token());
    vault->release();
    // Nothing changed the link meanwhile, so the late answer is installed.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Polls up to 20 seconds for the late load to install the token in the background.
    while (!controller->has_device_token() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(holds(*controller, token));
    EXPECT_TRUE(controller->status().paired);
}

TEST_F(TokenVaultTest, ALateSavedTokenNeverReplacesANewerInstallOrUnlink) {
    // Both cases change the link while the saved token's load is stuck in the vault, then check
    // that the late answer is discarded.
    struct Case {
        const char* name;
        bool unlink; // else a newer token is restored while the vault is slow
    } cases[] = {{"restore", false}, {"unlink", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vault->save(token);
        vault->hold();
        auto controller = make_controller();
        controller->load_saved_device_token(10ms);
        // Ensures the load is actually inside the vault before the link changes; otherwise the
        // change could come first and the case would test nothing.
        ASSERT_TRUE(vault->wait_for_entry());
        if (c.unlink) {
            controller->unlink();
        } else {
            ASSERT_TRUE(controller->restore_device_token(newer).has_value());
        }
        vault->release();
        ASSERT_TRUE(controller->settle_saved_device_token(20s));
        if (c.unlink) {
            EXPECT_FALSE(controller->has_device_token());
            // The unlink's erase is ordered after the load, so the vault ends empty even though it
            // held a token when the load began.
            EXPECT_FALSE(vault->saved().has_value());
        } else {
            EXPECT_TRUE(holds(*controller, newer));
            EXPECT_TRUE(vault->holds(newer));
        }
    }
}

// The read of the saved link is marked as begun at start, before the engine answers anyone; a
// link made between that mark and the load itself is newer than the saved one.
TEST_F(TokenVaultTest, ALinkMadeBetweenTheReadsMarkAndItsLoadIsKept) {
    vault->save(token);
    auto controller = make_controller();
    // The mark stands in for start-up; the restore after it is newer than whatever the load
    // returns.
    controller->mark_reading_saved_link();
    ASSERT_TRUE(controller->restore_device_token(newer).has_value());
    controller->load_saved_device_token(20s);
    EXPECT_TRUE(holds(*controller, newer));
    ASSERT_TRUE(controller->settle_saved_device_token(20s));
    EXPECT_TRUE(vault->holds(newer));
}

TEST_F(TokenVaultTest, UnlinkRemovesTheSavedToken) {
    // The server acknowledges the device removal with 204 and no body.
    service.route("/api/presence/device",
                  [](const ReceivedRequest&) { return json_reply(204, ""); });
    vault->save(token);
    auto controller = make_controller();
    controller->load_saved_device_token(20s);
    controller->unlink();
    ASSERT_TRUE(controller->settle_saved_device_token(20s));
    EXPECT_FALSE(vault->saved().has_value());
    // Unlink both erases the saved token and tells the server once.
    EXPECT_TRUE(service.requests_to("/api/presence/device").size() == 1u);
}

TEST_F(TokenVaultTest, AnExpiredLinkRemovesTheSavedToken) {
    service.route(feed_path, [](const ReceivedRequest&) {
        // A 401 from the feed marks the link expired: the cycle drops the token and asks for a new
        // Discord link.
        return json_reply(401, R"({"ok":false,"error":"unauthorized"})");
    });
    vault->save(token);
    auto controller = make_controller();
    controller->load_saved_device_token(20s);
    run_cycle(controller);
    EXPECT_EQ(controller->status().state, PresenceState::NeedsDiscordToken);
    EXPECT_FALSE(controller->has_device_token());
    ASSERT_TRUE(controller->settle_saved_device_token(20s));
    EXPECT_FALSE(vault->saved().has_value());
}

TEST_F(TokenVaultTest, WritesEndInTheOrderTheyWereAsked) {
    auto controller = make_controller();
    // The first store is held in the vault while the link changes twice more; once the vault is
    // free, it ends as the slot ended.
    vault->hold();
    ASSERT_TRUE(controller->restore_device_token(token).has_value());
    ASSERT_TRUE(vault->wait_for_entry());
    ASSERT_TRUE(controller->restore_device_token(newer).has_value());
    controller->clear_device_token();
    // Still held after 10 milliseconds, so settling reports that writes remain.
    EXPECT_FALSE(controller->settle_saved_device_token(10ms));
    vault->release();
    ASSERT_TRUE(controller->settle_saved_device_token(20s));
    // The final clear is the last write, so the vault ends empty.
    EXPECT_FALSE(vault->saved().has_value());

    vault->hold();
    // The erase is now the held call; the restore that follows must land after it and leave the
    // token saved.
    controller->clear_device_token();
    ASSERT_TRUE(vault->wait_for_entry());
    ASSERT_TRUE(controller->restore_device_token(token).has_value());
    vault->release();
    ASSERT_TRUE(controller->settle_saved_device_token(20s));
    EXPECT_TRUE(vault->holds(token));
}

TEST_F(TokenVaultTest, ABrokenVaultKeepsTheLinkForThisRun) {
    vault->save(token);
    // Every vault call fails from here on, so the load installs nothing after a single attempt.
    vault->fail();
    nothing_playing();
    auto controller = make_controller();
    controller->load_saved_device_token(20s);
    EXPECT_FALSE(controller->has_device_token());
    EXPECT_EQ(vault->loads(), 1);

    auto restored = controller->restore_device_token(newer);
    ASSERT_TRUE(restored.has_value());
    // The restore still succeeds and pairs the controller although its store will fail.
    EXPECT_TRUE(restored->paired);
    // Settling returns true once the failed store is done; the failure costs the session nothing.
    ASSERT_TRUE(controller->settle_saved_device_token(20s));
    EXPECT_TRUE(holds(*controller, newer));
    run_cycle(controller);
    EXPECT_EQ(controller->status().state, PresenceState::Idle);
    EXPECT_TRUE(controller->status().paired);
}

// While the saved link is being read (a keyring's unlock prompt may be up), the status says so
// instead of inviting a new sign-in, through worker cycles and the switch; once the read found
// nothing, the invitation comes back.
TEST_F(TokenVaultTest, WhileTheSavedLinkIsReadTheStatusSaysSo) {
    vault->hold();
    auto controller = make_controller();
    // Returns after 10 milliseconds while the load stays blocked in the vault.
    controller->load_saved_device_token(10ms);
    ASSERT_TRUE(vault->wait_for_entry());
    const auto expect_reading = [&](const PresenceStatus& status) {
        EXPECT_EQ(status.state, PresenceState::Connecting);
        EXPECT_EQ(status.message,
                  "Reading the saved Orvalo account link. Unlock your keyring if your desktop "
                  "asks.");
        EXPECT_FALSE(status.paired);
    };
    expect_reading(controller->status());
    run_cycle(controller);
    expect_reading(controller->status());
    // Switching presence off shows Disabled, and switching it back on returns the reading status,
    // not an invitation to sign in.
    EXPECT_EQ(controller->set_enabled(false).state, PresenceState::Disabled);
    expect_reading(controller->set_enabled(true));

    vault->release();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Polls until the load, which found nothing, ends the reading.
    while (controller->reading_saved_link() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    const PresenceStatus after = controller->status();
    EXPECT_EQ(after.state, PresenceState::NeedsDiscordToken);
    EXPECT_EQ(after.message, "Connect your Discord account to publish Rich Presence.");
    run_cycle(controller);
    EXPECT_EQ(controller->status().state, PresenceState::NeedsDiscordToken);

    // A link made while the read still runs ends the reading at once.
    vault->hold();
    auto signed_in = make_controller();
    signed_in->load_saved_device_token(10ms);
    ASSERT_TRUE(vault->wait_for_entry());
    // A restore during the blocked read ends the reading at once and pairs immediately.
    ASSERT_TRUE(signed_in->restore_device_token(token).has_value());
    EXPECT_FALSE(signed_in->reading_saved_link());
    EXPECT_TRUE(signed_in->status().paired);
    vault->release();
    ASSERT_TRUE(signed_in->settle_saved_device_token(20s));
}

// A link in a locked keyring is still the user's link: the status names the locked keyring and
// offers no new sign-in, worker cycles read it again, and the unlock brings the link in.
TEST_F(TokenVaultTest, ALockedKeyringIsReadAgainUntilItIsUnlocked) {
    vault->save(token);
    vault->set_keyring_locked(true);
    nothing_playing();
    auto controller = make_controller();
    controller->mark_reading_saved_link();
    // The load hits the locked keyring, so the controller keeps reading rather than reporting no
    // link.
    controller->load_saved_device_token(20s);
    const auto expect_locked = [&](const PresenceStatus& status) {
        EXPECT_EQ(status.state, PresenceState::Connecting);
        EXPECT_EQ(status.message, "The saved link is in your locked keyring. Unlock it to go on.");
        EXPECT_FALSE(status.paired);
    };
    EXPECT_TRUE(controller->reading_saved_link());
    expect_locked(controller->status());

    // Cycles read it again and it stays locked.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Each cycle may load again; the loop runs until at least three loads or the shared 20 second
    // deadline, which the unlock loop below also uses.
    while (vault->loads() < 3 && std::chrono::steady_clock::now() < deadline) {
        run_cycle(controller);
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(vault->loads(), 3);
    run_cycle(controller);
    expect_locked(controller->status());
    EXPECT_FALSE(controller->has_device_token());
    EXPECT_EQ(controller->set_enabled(false).state, PresenceState::Disabled);
    expect_locked(controller->set_enabled(true));

    // Once unlocked, the next load from a cycle installs the saved token and ends the reading.
    vault->set_keyring_locked(false);
    while (!controller->has_device_token() && std::chrono::steady_clock::now() < deadline) {
        run_cycle(controller);
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(holds(*controller, token));
    EXPECT_FALSE(controller->reading_saved_link());
    run_cycle(controller);
    EXPECT_EQ(controller->status().state, PresenceState::Idle);
    EXPECT_TRUE(controller->status().paired);

    // A sign-in while the keyring stays locked ends the wait; the saved link never replaces it.
    vault->set_keyring_locked(true);
    auto signed_in = make_controller();
    signed_in->load_saved_device_token(20s);
    expect_locked(signed_in->status());
    // The store of newer fails against the locked keyring, so the vault keeps the older token, yet
    // cycles after the unlock must not install it over the sign-in.
    ASSERT_TRUE(signed_in->restore_device_token(newer).has_value());
    ASSERT_TRUE(signed_in->settle_saved_device_token(20s));
    vault->set_keyring_locked(false);
    run_cycle(signed_in);
    run_cycle(signed_in);
    ASSERT_TRUE(signed_in->settle_saved_device_token(20s));
    EXPECT_TRUE(vault->holds(token));
    EXPECT_TRUE(holds(*signed_in, newer));
    EXPECT_FALSE(signed_in->reading_saved_link());
}

// The engine says it reads the saved link from its first status on, before the read begins on
// the worker: whoever looks first never sees an engine without a link.
TEST_F(TokenVaultTest, TheReadIsSaidBeforeItBegins) {
    // After the mark, the status already says reading although no load has reached the vault.
    vault->save(token);
    auto controller = make_controller();
    controller->mark_reading_saved_link();
    EXPECT_TRUE(controller->reading_saved_link());
    EXPECT_EQ(controller->status().state, PresenceState::Connecting);
    EXPECT_FALSE(controller->status().paired);
    EXPECT_EQ(vault->loads(), 0);
    controller->load_saved_device_token(20s);
    EXPECT_TRUE(controller->has_device_token());
    EXPECT_FALSE(controller->reading_saved_link());
}

// A link the private file cannot keep (no keyring on this desktop) lasts for this run, and the
// window is told the file's own reason, not that a keyring is locked.
TEST_F(TokenVaultTest, ALinkThatCannotBeSavedSaysWhy) {
    const fixtures::TemporaryFolder temporary("orvalo-unsaved");
    const std::filesystem::path& root = temporary.path();
    // A regular file sits where the file vault's folder should be, so storing there fails with the
    // reason checked below.
    std::ofstream(root / "state") << "a file where the folder goes";
    ControllerConfig config = testing::test_config(service);
    // Because keyring_present returns false, the expected reason comes from the file vault at
    // root/state, not from a keyring.
    config.token_vault = make_layered_token_vault({
        .keyring = make_file_token_vault(root / "never-used"),
        .file = make_file_token_vault(root / "state"),
        .keyring_present = [] { return false; },
        .pending_erase = std::nullopt,
        .now_ms = {},
    });
    auto controller = PresenceController::create(std::move(config));
    ASSERT_TRUE(controller->restore_device_token(token).has_value());
    // Reports where the link lives: only in the session, with the file vault's own reason.
    const auto place = controller->device_link_place(20s);
    EXPECT_EQ(to_json(place).dump(),
              nlohmann::ordered_json(
                  {{"kept", "session"},
                   {"reason", "the link could not be saved in " + (root / "state").string() +
                                  ": something other than a folder is in "
                                  "its place"}})
                  .dump());
}

TEST(VaultKeeper, FinishesAWaitingWriteBeforeItStops) {
    auto vault = std::make_shared<FakeVault>();
    const std::string token = fixtures::token_of_length(50);
    {
        // Keep hands the write over, and the keeper's end at the closing brace must still finish
        // it before the check below.
        VaultKeeper keeper(vault);
        keeper.keep(token);
    }
    EXPECT_TRUE(vault->holds(token));
}

TEST(VaultKeeper, WithoutAVaultTheControllerBehavesAsBefore) {
    TestService service;
    auto controller = fixtures::controller(service);
    // With no vault configured, loading returns without a token, and settling at once succeeds
    // because no writes are pending.
    controller->load_saved_device_token(20s);
    EXPECT_FALSE(controller->has_device_token());
    ASSERT_TRUE(controller->restore_device_token(fixtures::device_token).has_value());
    EXPECT_TRUE(controller->settle_saved_device_token(0ms));
}

} // namespace
} // namespace presence
