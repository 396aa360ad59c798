/*
 * Drives the layered vault over two in-memory stores, one posing as the keyring and one as the
 * private file, so each case can inspect both stores after a call. Given describes the starting
 * state, and make builds from it a Stores holding both stores and the vault over them.
 * Table-driven cases pair that state with the loaded value, the contents of both stores afterwards
 * and where the link is reported to be kept. PendingEraseTest adds a real record on disk in a
 * throwaway folder, written before its vault is built, and checks how load, store and erase read
 * and rewrite that record.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "presence/layered_token_vault.hpp"

// Which store the link goes to and comes from: the keyring whenever one answers, the file only
// without one, and a move from the file to the keyring that loses nothing when the keyring refuses;
// an unlink a store refused is carried out before the next load, unless a newer link replaced it.

namespace presence {
namespace {

// Failures are switched by public fields: locked fails every call, while refuses_writes fails only
// store, so a write-refusing store can still be read and erased. saved is public so tests can seed
// and inspect the contents directly.
class MemoryStore final : public TokenVault {
public:
    MemoryStore(LinkKept kept, std::optional<std::string> saved)
        : kept_(kept), saved(std::move(saved)) {}

    std::expected<std::optional<std::string>, std::string> load() override {
        if (locked) {
            return std::unexpected(std::string("the keyring is locked"));
        }
        return saved;
    }
    std::expected<void, std::string> store(std::string_view token) override {
        if (locked || refuses_writes) {
            return std::unexpected(std::string("the keyring is locked"));
        }
        saved = std::string(token);
        return {};
    }
    std::expected<void, std::string> erase() override {
        if (locked) {
            return std::unexpected(std::string("the keyring is locked"));
        }
        saved.reset();
        return {};
    }
    // Only the file kind reports a path, "/f"; the keyring kind reports an empty one.
    LinkPlace place() const override { return {kept_, kept_ == LinkKept::PrivateFile ? "/f" : ""}; }

    LinkKept kept_;
    std::optional<std::string> saved;
    bool locked = false;
    bool refuses_writes = false;
};

// Two different 40-character links, so each expectation shows which store a value came from.
const std::string in_keyring = std::string(40, 'K');
const std::string in_file = std::string(40, 'F');

// The defaults describe a present, empty, unlocked keyring and no file.
struct Given {
    bool keyring_present = true;
    std::optional<std::string> keyring = std::nullopt;
    std::optional<std::string> file = std::nullopt;
    bool keyring_locked = false;
    bool keyring_refuses_writes = false;
};

struct Stores {
    std::shared_ptr<MemoryStore> keyring;
    std::shared_ptr<MemoryStore> file;
    std::shared_ptr<TokenVault> layered;
};

// Builds a vault with no pending-erase record. The presence lambda captures a copy of the flag, so
// it keeps giving the same answer after setup is gone.
Stores make(const Given& setup) {
    Stores stores;
    stores.keyring = std::make_shared<MemoryStore>(LinkKept::Keyring, setup.keyring);
    stores.keyring->locked = setup.keyring_locked;
    stores.keyring->refuses_writes = setup.keyring_refuses_writes;
    stores.file = std::make_shared<MemoryStore>(LinkKept::PrivateFile, setup.file);
    const bool present = setup.keyring_present;
    stores.layered = make_layered_token_vault({.keyring = stores.keyring,
                                               .file = stores.file,
                                               .keyring_present = [present] { return present; },
                                               .pending_erase = std::nullopt});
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
    const Case cases[] = {
        {"no keyring: the file",
         {.keyring_present = false, .file = in_file},
         in_file,
         {},
         in_file,
         LinkKept::PrivateFile},
        {"the keyring's link wins; the stale file goes",
         {.keyring = in_keyring, .file = in_file},
         in_keyring,
         in_keyring,
         {},
         LinkKept::Keyring},
        {"a keyring appeared: moved, then the file goes",
         {.file = in_file},
         in_file,
         in_file,
         {},
         LinkKept::Keyring},
        {"the keyring refuses the move: the file stays",
         {.file = in_file, .keyring_refuses_writes = true},
         in_file,
         {},
         in_file,
         LinkKept::PrivateFile},
        {"a locked keyring: the file still counts",
         {.file = in_file, .keyring_locked = true},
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
    // Each case gets a fresh pair of stores, so no case sees what an earlier one left behind.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stores stores = make(c.given);
        auto loaded = stores.layered->load();
        if (c.loaded) {
            ASSERT_TRUE(loaded.has_value()) << loaded.error();
            EXPECT_EQ(loaded->value_or("<none>"), *c.loaded);
            EXPECT_EQ(stores.layered->place().kept, c.place);
        } else {
            EXPECT_FALSE(loaded.has_value());
        }
        // Both stores are checked even when the load failed, so an error case also proves that
        // nothing was written or erased.
        EXPECT_EQ(stores.keyring->saved, c.keyring_after);
        EXPECT_EQ(stores.file->saved, c.file_after);
    }
}

TEST(LayeredTokenVault, StoreNeverFallsBackToTheFileWhileAKeyringAnswers) {
    {
        SCOPED_TRACE("keyring: stored there, an old file goes");
        // The keyring is present and empty while the file holds a link; the store goes to the
        // keyring and the old file link is emptied.
        Stores stores = make({.file = in_file});
        ASSERT_TRUE(stores.layered->store(in_keyring).has_value());
        EXPECT_EQ(stores.keyring->saved, in_keyring);
        EXPECT_EQ(stores.file->saved, std::nullopt);
        EXPECT_EQ(stores.layered->place().kept, LinkKept::Keyring);
    }
    {
        SCOPED_TRACE("keyring refuses: an error, the file untouched");
        // The keyring is present but locked, and the file must not be used as a fallback.
        Stores stores = make({.keyring_locked = true});
        EXPECT_FALSE(stores.layered->store(in_keyring).has_value());
        EXPECT_EQ(stores.file->saved, std::nullopt);
    }
    {
        SCOPED_TRACE("no keyring: the file");
        Stores stores = make({.keyring_present = false});
        ASSERT_TRUE(stores.layered->store(in_file).has_value());
        EXPECT_EQ(stores.file->saved, in_file);
        EXPECT_EQ(stores.keyring->saved, std::nullopt);
        EXPECT_EQ(stores.layered->place().kept, LinkKept::PrivateFile);
    }
}

TEST(LayeredTokenVault, EraseEmptiesBoth) {
    Stores stores = make({.keyring = in_keyring, .file = in_file});
    ASSERT_TRUE(stores.layered->erase().has_value());
    EXPECT_EQ(stores.keyring->saved, std::nullopt);
    EXPECT_EQ(stores.file->saved, std::nullopt);

    // Without a keyring the file still goes.
    Stores offline = make({.keyring_present = false, .keyring = in_keyring, .file = in_file});
    ASSERT_TRUE(offline.layered->erase().has_value());
    EXPECT_EQ(offline.file->saved, std::nullopt);
}

// A real record in a throwaway folder, and the stores in memory.
class PendingEraseTest : public ::testing::Test {
protected:
    // mkdtemp replaces XXXXXX in place and creates the folder, so pattern then holds its path. A
    // null result stops the test before root is set.
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "orvalo-pending-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    // Removes the folder and the record under it after each test.
    void TearDown() override { std::filesystem::remove_all(root); }

    // The record is written before the vault is built, so the vault starts with it. The vault from
    // make is replaced by one that is given the record.
    Stores make_recording(const Given& setup, StaleCopies recorded) {
        Stores stores = make(setup);
        EXPECT_TRUE(record().write(recorded).has_value());
        const bool present = setup.keyring_present;
        stores.layered = make_layered_token_vault({.keyring = stores.keyring,
                                                   .file = stores.file,
                                                   .keyring_present = [present] { return present; },
                                                   .pending_erase = record()});
        return stores;
    }
    // Returns a new handle on the same state path each time. Tests use it both to seed the record
    // and to read it back after the vault has acted.
    PendingErase record() const { return PendingErase(root / "state"); }

    std::filesystem::path root;
};

// Two records match when their keyring and file flags both match.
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
    // Example, fourth case: only the keyring was recorded stale, so its K link is erased. The
    // file's F link counts as newer, so it is loaded and moved into the keyring, leaving the file
    // and the record empty.
    const Case cases[] = {
        {"the keyring answers now: erased, nothing loaded, the record goes",
         {.keyring = in_keyring},
         {.keyring = true},
         std::nullopt,
         {},
         {},
         {}},
        {"the keyring is still locked: nothing read from it, the record stays",
         {.keyring = in_keyring, .keyring_locked = true},
         {.keyring = true},
         std::nullopt,
         in_keyring,
         {},
         {.keyring = true}},
        {"both stale: both erased",
         {.keyring = in_keyring, .file = in_file},
         {.keyring = true, .file = true},
         std::nullopt,
         {},
         {},
         {}},
        {"a newer link in the file: the keyring's erased, the file's moved there",
         {.keyring = in_keyring, .file = in_file},
         {.keyring = true},
         in_file,
         in_file,
         {},
         {}},
        {"no keyring now: the file erased, the keyring still to do",
         {.keyring_present = false, .keyring = in_keyring, .file = in_file},
         {.keyring = true, .file = true},
         std::nullopt,
         in_keyring,
         {},
         {.keyring = true}},
        {"nothing recorded: the keyring's link",
         {.keyring = in_keyring},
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
        // Every case must load without error, including the locked one, because a keyring recorded
        // as stale is skipped rather than read.
        ASSERT_TRUE(loaded.has_value()) << loaded.error();
        EXPECT_EQ(*loaded, c.loaded);
        EXPECT_EQ(stores.keyring->saved, c.keyring_after);
        EXPECT_EQ(stores.file->saved, c.file_after);
        // The record left on disk must list exactly what is still to be erased.
        EXPECT_TRUE(same(record().read(), c.recorded_after));
    }
}

TEST_F(PendingEraseTest, AnEraseTheKeyringRefusesIsRecordedAndANewerLinkSupersedesIt) {
    {
        SCOPED_TRACE("locked at unlink: an error, and the keyring is recorded");
        Stores stores = make_recording({.keyring = in_keyring, .file = in_file}, {});
        // The keyring is locked only after the vault is built, so the record starts empty and only
        // the erase is refused. The file is still emptied, and the keyring is recorded as pending.
        stores.keyring->locked = true;
        EXPECT_FALSE(stores.layered->erase().has_value());
        EXPECT_EQ(stores.file->saved, std::nullopt);
        EXPECT_TRUE(same(record().read(), {.keyring = true}));
    }
    {
        SCOPED_TRACE("an unlink that erased everything clears an old record");
        Stores stores = make_recording({.keyring = in_keyring}, {.keyring = true});
        EXPECT_TRUE(stores.layered->erase().has_value());
        EXPECT_TRUE(same(record().read(), {}));
    }
    {
        SCOPED_TRACE("a link kept in the keyring replaces the old one there");
        // A link stored in the keyring leaves the record empty, file flag included.
        Stores stores = make_recording({.keyring = in_keyring}, {.keyring = true, .file = true});
        ASSERT_TRUE(stores.layered->store(in_file).has_value());
        EXPECT_TRUE(same(record().read(), {}));
    }
    {
        SCOPED_TRACE("a link kept in the file leaves the keyring to do");
        // With no keyring present the link goes to the file. The record drops the file flag but
        // keeps the keyring flag.
        Stores stores = make_recording({.keyring_present = false}, {.keyring = true, .file = true});
        ASSERT_TRUE(stores.layered->store(in_file).has_value());
        EXPECT_TRUE(same(record().read(), {.keyring = true}));
    }
    {
        SCOPED_TRACE("a link the keyring refused supersedes nothing");
        // The store fails at the locked keyring, so the record must come back unchanged.
        Stores stores = make_recording({.keyring_locked = true}, {.keyring = true});
        EXPECT_FALSE(stores.layered->store(in_file).has_value());
        EXPECT_TRUE(same(record().read(), {.keyring = true}));
    }
}

TEST_F(PendingEraseTest, TheRecordIsPrivateAndADamagedOneCountsAsEveryStore) {
    ASSERT_TRUE(record().write({.keyring = true}).has_value());
    const auto mode = [](const std::filesystem::path& path) {
        return std::filesystem::status(path).permissions() & std::filesystem::perms::all;
    };
    // The state folder must be owner-only (0700) and the record file owner read-write (0600).
    EXPECT_EQ(mode(root / "state"), std::filesystem::perms::owner_all);
    EXPECT_EQ(mode(root / "state" / "unlink-pending"),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // Overwriting the record with text it does not recognise makes it read as every store pending.
    std::ofstream(root / "state" / "unlink-pending", std::ios::trunc) << "something else";
    EXPECT_TRUE(same(record().read(), {.keyring = true, .file = true}));

    // Writing an empty record deletes the file rather than leaving an empty one, and a missing
    // record reads as nothing pending.
    ASSERT_TRUE(record().write({}).has_value());
    EXPECT_FALSE(std::filesystem::exists(root / "state" / "unlink-pending"));
    EXPECT_TRUE(same(record().read(), {}));
}

} // namespace
} // namespace presence
