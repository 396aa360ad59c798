/*
 * Tests the layered link store that sits over a keyring store and a file store. It uses two
 * in-memory stores that can be made locked or made to refuse writes, plus a keyring_present
 * callback and a fixed clock that are passed in. make wires the three together, and each case
 * loads, stores or erases through the layered store, then inspects both inner stores directly. The
 * PendingEraseTest fixture adds a real record file in a temporary folder, written before the
 * layered store is built. This lets a refused unlink carry over to later loads and to newly built
 * layered stores.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "fixtures.hpp"
#include "presence/link/layered_token_vault.hpp"

// Which store the link goes to and comes from: the keyring whenever one answers, the file only
// without one, the newer of the two when both hold a link, and a move from the file to the
// keyring that loses nothing when the keyring refuses; an unlink a store refused (or could not
// reach) is carried out before the next load, unless a newer link replaced it.

namespace presence {
namespace {

// Holds at most one link in memory. A read fails only while locked_now is set, and a write fails
// when locked or when refusing. Erase calls on_erase before it checks the lock, so a hook sees
// every attempt, refused ones too. Locked and refusing give the same error text.
class MemoryStore final : public LinkStore {
public:
    MemoryStore(LinkKept kept, std::optional<SavedLink> saved)
        : kept_(kept), saved(std::move(saved)) {}

    std::expected<std::optional<SavedLink>, std::string> load_link() override {
        if (locked_now) {
            return std::unexpected(std::string("the keyring is locked"));
        }
        return saved;
    }
    std::expected<void, std::string> store_link(const SavedLink& link) override {
        if (locked_now || refuses_writes) {
            return std::unexpected(std::string("the keyring is locked"));
        }
        saved = link;
        return {};
    }
    std::expected<void, std::string> erase() override {
        if (on_erase) {
            on_erase();
        }
        if (locked_now) {
            return std::unexpected(std::string("the keyring is locked"));
        }
        saved.reset();
        return {};
    }
    bool locked() const override { return locked_now; }
    LinkPlace place() const override {
        // Only the file-kind store names a folder, "/f", which the JSON expectations rely on; the
        // third member is left empty.
        return {kept_, kept_ == LinkKept::PrivateFile ? "/f" : "", {}};
    }

    // Returns the token alone, so checks can compare against a string or nullopt whatever the
    // saved time is.
    std::optional<std::string> token() const {
        return saved ? std::optional(saved->token) : std::nullopt;
    }

    // The fields are public so tests can flip the lock, the refusal or the hook between calls.
    LinkKept kept_;
    std::optional<SavedLink> saved;
    bool locked_now = false;
    bool refuses_writes = false;
    std::function<void()> on_erase;
};

const std::string in_keyring = std::string(40, 'K');
const std::string in_file = std::string(40, 'F');
// Saved at 20 and 10: unless a case says otherwise, the keyring's link is the newer one.
const SavedLink keyring_link{in_keyring, 20};
const SavedLink file_link{in_file, 10};

// The defaults describe an answering, unlocked, empty keyring and an empty file; each case names
// only what differs.
struct Given {
    bool keyring_present = true;
    std::optional<SavedLink> keyring = std::nullopt;
    std::optional<SavedLink> file = std::nullopt;
    bool keyring_locked = false;
    bool keyring_refuses_writes = false;
};

struct Stores {
    std::shared_ptr<MemoryStore> keyring;
    std::shared_ptr<MemoryStore> file;
    std::shared_ptr<TokenVault> layered;
};

// now_ms is fixed at 30, later than both sample links (20 and 10), so a link stored through the
// layered store is always the newest. pending_erase is left out, so no record is read or written.
Stores make(const Given& setup) {
    Stores stores;
    stores.keyring = std::make_shared<MemoryStore>(LinkKept::Keyring, setup.keyring);
    stores.keyring->locked_now = setup.keyring_locked;
    stores.keyring->refuses_writes = setup.keyring_refuses_writes;
    stores.file = std::make_shared<MemoryStore>(LinkKept::PrivateFile, setup.file);
    const bool present = setup.keyring_present;
    stores.layered = make_layered_token_vault({.keyring = stores.keyring,
                                               .file = stores.file,
                                               .keyring_present = [present] { return present; },
                                               .pending_erase = std::nullopt,
                                               .now_ms = [] { return std::int64_t{30}; }});
    return stores;
}

TEST(LayeredTokenVault, LoadTakesTheKeyringFirstAndMovesALinkLeftInTheFile) {
    struct Case {
        const char* name;
        Given given;
        std::optional<std::string> loaded; // nullopt: an error
        std::optional<std::string> keyring_after;
        std::optional<std::string> file_after;
        LinkKept place;
    };
    // Worked: in the fourth case the keyring holds 20 and the file holds 25, so the file's link
    // wins, is written to the keyring, and the file is emptied. When both are at 0 the tie goes to
    // the keyring.
    const Case cases[] = {
        {"no keyring: the file",
         {.keyring_present = false, .file = file_link},
         in_file,
         {},
         in_file,
         LinkKept::PrivateFile},
        {"the keyring's newer link wins; the older file goes",
         {.keyring = keyring_link, .file = file_link},
         in_keyring,
         in_keyring,
         {},
         LinkKept::Keyring},
        {"links saved without a time (earlier versions): the keyring's wins",
         {.keyring = SavedLink{in_keyring, 0}, .file = SavedLink{in_file, 0}},
         in_keyring,
         in_keyring,
         {},
         LinkKept::Keyring},
        {"the file's newer link (saved while no keyring was there) moves into the keyring",
         {.keyring = keyring_link, .file = SavedLink{in_file, 25}},
         in_file,
         in_file,
         {},
         LinkKept::Keyring},
        {"a keyring appeared: moved, then the file goes",
         {.file = file_link},
         in_file,
         in_file,
         {},
         LinkKept::Keyring},
        {"the keyring refuses the move: the file stays",
         {.file = file_link, .keyring_refuses_writes = true},
         in_file,
         {},
         in_file,
         LinkKept::PrivateFile},
        {"a locked keyring: the file still counts",
         {.file = file_link, .keyring_locked = true},
         in_file,
         {},
         in_file,
         LinkKept::PrivateFile},
        {"a locked keyring and no file: its error",
         {.keyring_locked = true},
         std::nullopt,
         {},
         {},
         LinkKept::Keyring},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stores stores = make(c.given);
        auto loaded = stores.layered->load();
        // A nullopt expected value means the load must fail; place is checked only when the load
        // succeeds.
        if (c.loaded) {
            ASSERT_TRUE(loaded.has_value()) << loaded.error();
            EXPECT_EQ(loaded->value_or("<none>"), *c.loaded);
            EXPECT_EQ(stores.layered->place().kept, c.place);
        } else {
            EXPECT_FALSE(loaded.has_value());
        }
        // Only a link no other copy stands in for waits for the keyring's unlock.
        EXPECT_EQ(stores.layered->locked(), !c.loaded && c.given.keyring_locked);
        // Both inner stores are read directly after the load, to show what it moved or erased
        // along the way.
        EXPECT_EQ(stores.keyring->token(), c.keyring_after);
        EXPECT_EQ(stores.file->token(), c.file_after);
    }
}

// The window says why a link stays in the file: a keyring that refused it is named, and "no
// keyring" is said only when there is none.
TEST(LayeredTokenVault, ALinkLeftInTheFileSaysWhyNotInTheKeyring) {
    // In every case the link stays in the file store, whose place names the folder "/f".
    const std::string folder = R"("folder":"/f")";
    struct Case {
        const char* name;
        Given given;
        std::string told;
    };
    // The locked case and the refusing case give the same reason, because MemoryStore returns the
    // same text for both. With no keyring the JSON has no reason key at all.
    const Case cases[] = {
        {"no keyring",
         {.keyring_present = false, .file = file_link},
         R"({"kept":"file",)" + folder + "}"},
        {"a locked keyring",
         {.file = file_link, .keyring_locked = true},
         R"({"kept":"file",)" + folder + R"(,"reason":"the keyring is locked"})"},
        {"a keyring that refused the move",
         {.file = file_link, .keyring_refuses_writes = true},
         R"({"kept":"file",)" + folder + R"(,"reason":"the keyring is locked"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stores stores = make(c.given);
        // The place is read only after a load has succeeded.
        ASSERT_TRUE(stores.layered->load().has_value());
        EXPECT_EQ(to_json(stores.layered->place()).dump(), c.told);
    }
}

TEST(LayeredTokenVault, StoreNeverFallsBackToTheFileWhileAKeyringAnswers) {
    {
        SCOPED_TRACE("keyring: stored there, an old file goes");
        // With a keyring present, the file's older link is erased once the store into the keyring
        // succeeds.
        Stores stores = make({.file = file_link});
        ASSERT_TRUE(stores.layered->store(in_keyring).has_value());
        EXPECT_EQ(stores.keyring->token(), in_keyring);
        // 30 is make's fixed clock, so store stamps the link with now_ms rather than keeping any
        // earlier time.
        EXPECT_EQ(stores.keyring->saved->saved_at_ms, 30); // with its time
        EXPECT_EQ(stores.file->token(), std::nullopt);
        EXPECT_EQ(stores.layered->place().kept, LinkKept::Keyring);
    }
    {
        SCOPED_TRACE("keyring refuses: an error, the file untouched");
        // The keyring is present but locked: store returns its error and the file stays empty, so
        // a failed keyring write does not fall back to the file.
        Stores stores = make({.keyring_locked = true});
        EXPECT_FALSE(stores.layered->store(in_keyring).has_value());
        EXPECT_EQ(stores.file->token(), std::nullopt);
    }
    {
        SCOPED_TRACE("no keyring: the file");
        Stores stores = make({.keyring_present = false});
        ASSERT_TRUE(stores.layered->store(in_file).has_value());
        EXPECT_EQ(stores.file->token(), in_file);
        // The same clock stamp applies when the link goes to the file.
        EXPECT_EQ(stores.file->saved->saved_at_ms, 30);
        EXPECT_EQ(stores.keyring->token(), std::nullopt);
        EXPECT_EQ(stores.layered->place().kept, LinkKept::PrivateFile);
    }
}

TEST(LayeredTokenVault, EraseEmptiesBoth) {
    Stores stores = make({.keyring = keyring_link, .file = file_link});
    ASSERT_TRUE(stores.layered->erase().has_value());
    EXPECT_EQ(stores.keyring->token(), std::nullopt);
    EXPECT_EQ(stores.file->token(), std::nullopt);

    // Without a keyring the file still goes.
    Stores offline = make({.keyring_present = false, .keyring = keyring_link, .file = file_link});
    ASSERT_TRUE(offline.layered->erase().has_value());
    EXPECT_EQ(offline.file->token(), std::nullopt);
}

// A real record in a throwaway folder, and the stores in memory.
class PendingEraseTest : public ::testing::Test {
protected:
    // Writes the record first, then replaces make's plain layered store with one that reads this
    // record; the inner stores are the ones make created.
    Stores make_recording(const Given& setup, StaleCopies recorded) {
        Stores stores = make(setup);
        EXPECT_TRUE(record().write(recorded).has_value());
        const bool present = setup.keyring_present;
        stores.layered = make_layered_token_vault({.keyring = stores.keyring,
                                                   .file = stores.file,
                                                   .keyring_present = [present] { return present; },
                                                   .pending_erase = record(),
                                                   .now_ms = [] { return std::int64_t{30}; }});
        return stores;
    }
    // Each call builds a new PendingErase over the same folder, so whatever one writes, another
    // reads back from disk.
    PendingErase record() const { return PendingErase(root / "state"); }

    fixtures::TemporaryFolder temporary{"orvalo-pending"};
    const std::filesystem::path root = temporary.path();
};

// Compares the two flags of StaleCopies and nothing else.
bool same(StaleCopies a, StaleCopies b) {
    return a.keyring == b.keyring && a.file == b.file;
}

TEST_F(PendingEraseTest, TheNextLoadErasesWhatAnUnlinkLeftAndReadsNothingFromIt) {
    struct Case {
        const char* name;
        Given given;
        StaleCopies recorded;
        std::optional<std::string> loaded;
        std::optional<std::string> keyring_after;
        std::optional<std::string> file_after;
        StaleCopies recorded_after;
    };
    // Worked: in the fourth case only the keyring is recorded as stale. Its link (20) is erased,
    // the file's link (10) is then the only one left and moves into the keyring, the load returns
    // it, and the record is cleared.
    const Case cases[] = {
        {"the keyring answers now: erased, nothing loaded, the record goes",
         {.keyring = keyring_link},
         {.keyring = true},
         std::nullopt,
         {},
         {},
         {}},
        {"the keyring is still locked: nothing read from it, the record stays",
         {.keyring = keyring_link, .keyring_locked = true},
         {.keyring = true},
         std::nullopt,
         in_keyring,
         {},
         {.keyring = true}},
        {"both stale: both erased",
         {.keyring = keyring_link, .file = file_link},
         {.keyring = true, .file = true},
         std::nullopt,
         {},
         {},
         {}},
        {"a newer link in the file: the keyring's erased, the file's moved there",
         {.keyring = keyring_link, .file = file_link},
         {.keyring = true},
         in_file,
         in_file,
         {},
         {}},
        {"no keyring now: the file erased, the keyring still to do",
         {.keyring_present = false, .keyring = keyring_link, .file = file_link},
         {.keyring = true, .file = true},
         std::nullopt,
         in_keyring,
         {},
         {.keyring = true}},
        {"nothing recorded: the keyring's link",
         {.keyring = keyring_link},
         {},
         in_keyring,
         in_keyring,
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stores stores = make_recording(c.given, c.recorded);
        auto loaded = stores.layered->load();
        // Every load here succeeds, even with a locked keyring: the stale keyring is left unread
        // rather than reported as an error.
        ASSERT_TRUE(loaded.has_value()) << loaded.error();
        EXPECT_EQ(*loaded, c.loaded);
        EXPECT_EQ(stores.keyring->token(), c.keyring_after);
        EXPECT_EQ(stores.file->token(), c.file_after);
        EXPECT_TRUE(same(record().read(), c.recorded_after));
    }
}

TEST_F(PendingEraseTest, AnEraseTheKeyringRefusesIsRecordedAndANewerLinkSupersedesIt) {
    {
        SCOPED_TRACE("locked at unlink: an error, and the keyring is recorded");
        Stores stores = make_recording({.keyring = keyring_link, .file = file_link}, {});
        // The lock is set after the layered store is built, so the record starts empty and only
        // the refused erase writes to it.
        stores.keyring->locked_now = true;
        EXPECT_FALSE(stores.layered->erase().has_value());
        // The file is still erased even though the keyring refused and erase returned an error.
        EXPECT_EQ(stores.file->token(), std::nullopt);
        EXPECT_TRUE(same(record().read(), {.keyring = true}));
    }
    {
        SCOPED_TRACE("an unlink that erased everything clears an old record");
        Stores stores = make_recording({.keyring = keyring_link}, {.keyring = true});
        EXPECT_TRUE(stores.layered->erase().has_value());
        // An erase in which every store succeeded clears a keyring flag left from before.
        EXPECT_TRUE(same(record().read(), {}));
    }
    {
        SCOPED_TRACE("a link kept in the keyring replaces the old one there");
        Stores stores = make_recording({.keyring = keyring_link}, {.keyring = true, .file = true});
        // After a store into the keyring, both flags go, the file's included.
        ASSERT_TRUE(stores.layered->store(in_file).has_value());
        EXPECT_TRUE(same(record().read(), {}));
    }
    {
        SCOPED_TRACE("a link kept in the file leaves the keyring to do");
        Stores stores = make_recording({.keyring_present = false}, {.keyring = true, .file = true});
        ASSERT_TRUE(stores.layered->store(in_file).has_value());
        // With no keyring the link goes to the file, which clears the file flag and leaves the
        // keyring flag.
        EXPECT_TRUE(same(record().read(), {.keyring = true}));
    }
    {
        SCOPED_TRACE("a link the keyring refused supersedes nothing");
        Stores stores = make_recording({.keyring_locked = true}, {.keyring = true});
        EXPECT_FALSE(stores.layered->store(in_file).has_value());
        // A refused store leaves the flags as they were.
        EXPECT_TRUE(same(record().read(), {.keyring = true}));
    }
}

// A record that cannot be read as flags counts as every store being stale; in the tests above,
// that leads the next load to erase both. Writing an empty set removes the file instead of writing
// an empty record.
TEST_F(PendingEraseTest, TheRecordIsPrivateAndADamagedOneCountsAsEveryStore) {
    ASSERT_TRUE(record().write({.keyring = true}).has_value());
    const auto mode = [](const std::filesystem::path& path) {
        return std::filesystem::status(path).permissions() & std::filesystem::perms::all;
    };
    EXPECT_EQ(mode(root / "state"), std::filesystem::perms::owner_all);
    EXPECT_EQ(mode(root / "state" / "unlink-pending"),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    std::ofstream(root / "state" / "unlink-pending", std::ios::trunc) << "something else";
    EXPECT_TRUE(same(record().read(), {.keyring = true, .file = true}));

    ASSERT_TRUE(record().write({}).has_value());
    EXPECT_FALSE(std::filesystem::exists(root / "state" / "unlink-pending"));
    EXPECT_TRUE(same(record().read(), {}));
}

// Runs of the program one after another over the same stores and record, with a keyring that
// is there, locked, or gone in each: an unlinked link never comes back and a newer link is never
// lost to an older one.
TEST_F(PendingEraseTest, AKeyringThereInSomeRunsAndGoneInOthersNeverUndoesTheLastChange) {
    enum class KeyringIs { There, Locked, Gone };
    enum class Does { Load, Store, Erase };
    struct Run {
        KeyringIs keyring;
        Does does;
        std::string token = {}; // stored, or expected from the load ("": none)
    };
    struct Sequence {
        const char* name;
        std::vector<Run> runs;
        std::optional<std::string> keyring_after;
    };
    const std::string a = std::string(40, 'a');
    const std::string b = std::string(40, 'b');
    const std::string c = std::string(40, 'c');
    // Worked, third sequence: a is stored, then the locked erase records the keyring. The Gone
    // runs cannot reach the keyring, yet its flag stays. So the Locked load returns nothing, and
    // the last There load erases a and leaves the keyring empty.
    const Sequence sequences[] = {
        {"unlinked while the keyring was gone: its older link stays gone",
         {{KeyringIs::There, Does::Store, a},
          {KeyringIs::Gone, Does::Store, b},
          {KeyringIs::Gone, Does::Erase},
          {KeyringIs::There, Does::Load, ""}},
         std::nullopt},
        {"a link saved while the keyring was gone is newer, and wins",
         {{KeyringIs::There, Does::Store, a},
          {KeyringIs::Gone, Does::Store, b},
          {KeyringIs::There, Does::Load, b},
          {KeyringIs::There, Does::Load, b}},
         b},
        {"an unlink the locked keyring refused survives a run without the keyring and its unlink",
         {{KeyringIs::There, Does::Store, a},
          {KeyringIs::Locked, Does::Erase},
          {KeyringIs::Gone, Does::Load, ""},
          {KeyringIs::Gone, Does::Store, b},
          {KeyringIs::Gone, Does::Erase},
          {KeyringIs::Locked, Does::Load, ""},
          {KeyringIs::There, Does::Load, ""}},
         std::nullopt},
        {"a link saved after a refused unlink, while the keyring was gone, is kept",
         {{KeyringIs::There, Does::Store, a},
          {KeyringIs::Locked, Does::Erase},
          {KeyringIs::Gone, Does::Store, b},
          {KeyringIs::There, Does::Load, b}},
         b},
        {"back and forth: each newest link is the one that loads",
         {{KeyringIs::There, Does::Store, a},
          {KeyringIs::Gone, Does::Store, b},
          {KeyringIs::There, Does::Load, b},
          {KeyringIs::There, Does::Store, c},
          {KeyringIs::Gone, Does::Load, ""},
          {KeyringIs::There, Does::Load, c}},
         c},
    };
    for (const Sequence& sequence : sequences) {
        SCOPED_TRACE(sequence.name);
        // Each sequence starts with an empty record and empty stores; within a sequence, every run
        // shares them.
        ASSERT_TRUE(record().write({}).has_value());
        auto keyring = std::make_shared<MemoryStore>(LinkKept::Keyring, std::nullopt);
        auto file = std::make_shared<MemoryStore>(LinkKept::PrivateFile, std::nullopt);
        // The clock is shared by all runs and ticks on every now_ms call, so each later store is
        // stamped newer than any earlier one.
        std::int64_t clock = 0;
        int number = 0;
        for (const Run& run : sequence.runs) {
            SCOPED_TRACE("run " + std::to_string(++number));
            // The shared keyring's lock is set for this run, and present is false only for Gone.
            keyring->locked_now = run.keyring == KeyringIs::Locked;
            const bool there = run.keyring != KeyringIs::Gone;
            // A new layered store for each run, over the same stores and record, stands for a
            // separate start of the program.
            auto vault = make_layered_token_vault({.keyring = keyring,
                                                   .file = file,
                                                   .keyring_present = [there] { return there; },
                                                   .pending_erase = record(),
                                                   .now_ms = [&clock] { return ++clock; }});
            switch (run.does) {
            case Does::Load: {
                auto loaded = vault->load();
                ASSERT_TRUE(loaded.has_value()) << loaded.error();
                // An empty expected token means the load must find no link.
                EXPECT_EQ(loaded->value_or(""), run.token);
                break;
            }
            case Does::Store:
                ASSERT_TRUE(vault->store(run.token).has_value());
                break;
            case Does::Erase:
                (void)vault->erase();
                break;
            }
        }
        keyring->locked_now = false;
        // token() reads the keyring's own copy directly: an unlinked link must be gone from it,
        // and the newest link must be in it.
        EXPECT_EQ(keyring->token(), sequence.keyring_after);
    }
}

TEST_F(PendingEraseTest, TheUnlinkIsRecordedBeforeEitherEraseStarts) {
    Stores stores = make_recording({.keyring = keyring_link, .file = file_link}, {});
    std::vector<bool> recorded_both;
    // Each erase hook reads the record from disk at the moment that store's erase begins, so two
    // trues show both flags were written before either erase ran.
    const auto look = [&] {
        const StaleCopies seen = record().read();
        recorded_both.push_back(seen.keyring && seen.file);
    };
    stores.keyring->on_erase = look;
    stores.file->on_erase = look;
    ASSERT_TRUE(stores.layered->erase().has_value());
    EXPECT_EQ(recorded_both, (std::vector<bool>{true, true}));
    // Both erased: the record goes.
    EXPECT_TRUE(same(record().read(), {}));

    // Without a keyring now, the keyring's copy stays recorded and the call still succeeds.
    Stores offline = make_recording({.keyring_present = false, .file = file_link}, {});
    // With the keyring absent, only the file is erased; the keyring flag stays, and erase still
    // returns success.
    ASSERT_TRUE(offline.layered->erase().has_value());
    EXPECT_TRUE(same(record().read(), {.keyring = true}));
}

} // namespace
} // namespace presence
