/*
 * Exercises the file-backed link store through its LinkStore interface inside a throwaway folder.
 * Each test gets a fresh fixture whose store points at a state folder that does not exist yet. The
 * tests write or damage the file by hand, then check what load, store and erase report and what is
 * left on disk. Contents are read back through decode_saved_link to compare tokens, and permission
 * bits are read without following symbolic links. The last test changes XDG_STATE_HOME for the
 * whole process and puts the old value back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "fixtures.hpp"
#include "presence/link/file_token_vault.hpp"
#include "presence/link/saved_link.hpp"

// The fallback store for desktops without a Secret Service: private modes, a write that replaces
// the old file whole, and a damaged or unreadable file reported as an error and left in place.

namespace presence {
namespace {

namespace fs = std::filesystem;

// Fields are initialised in declaration order: the temporary folder, then the paths under it, then
// the store. So the store gets a folder path that exists as a name but has not been created.
class FileTokenVaultTest : public ::testing::Test {
protected:
    fs::path file() const { return folder / "device-link"; }
    static unsigned mode_of(const fs::path& path) { return presence::fixtures::mode_of(path); }
    static std::string contents(const fs::path& path) {
        return presence::fixtures::contents_of(path);
    }

    fixtures::TemporaryFolder temporary{"orvalo-file-vault"};
    const fs::path root = temporary.path();
    const fs::path folder = root / "state" / "app.orvalo.Presence";
    std::shared_ptr<LinkStore> vault = make_file_token_vault(folder);
    // This token is searched for in the error texts below, to show that no message carries it.
    const std::string token = std::string(40, 'F') + "-_file9";
    const std::string newer = std::string(64, 'n');
};

TEST_F(FileTokenVaultTest, NothingSavedIsNoTokenAndErasingNothingSucceeds) {
    auto loaded = vault->load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_FALSE(loaded->has_value());
    EXPECT_TRUE(vault->erase().has_value());
    // Neither load nor erase creates the folder; only a write does.
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(FileTokenVaultTest, AStoredTokenComesBackFromAFreshStoreWithPrivateModes) {
    // A folder left open by someone else is made private on the first write.
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    ASSERT_TRUE(vault->store(token).has_value());
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(file()), 0600u);

    // A second store over the same folder proves the token is read back from disk, not from state
    // held by the first store.
    auto loaded = make_file_token_vault(folder)->load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(loaded->value_or(""), token);

    ASSERT_TRUE(vault->erase().has_value());
    EXPECT_FALSE(fs::exists(file()));
    // After erase, a load still succeeds and reads as no link, just as when nothing was ever
    // saved.
    EXPECT_FALSE(vault->load()->has_value());
}

TEST_F(FileTokenVaultTest, AWriteReplacesTheFileWholeAndLeavesNoTemporaryFile) {
    ASSERT_TRUE(vault->store(token).has_value());
    // A second name for the old file: an in-place write would change what it shows, a new file
    // renamed over the old name does not.
    const fs::path old_copy = root / "old-copy";
    fs::create_hard_link(file(), old_copy);
    ASSERT_TRUE(vault->store(newer).has_value());
    // The hard link still shows the first token, and the real name shows the newer one; an
    // in-place write would make both show the newer one.
    EXPECT_EQ(decode_saved_link(contents(old_copy)).value_or(SavedLink{}).token, token);
    EXPECT_EQ(decode_saved_link(contents(file())).value_or(SavedLink{}).token, newer);
    EXPECT_EQ(mode_of(file()), 0600u);
    // Only the final name may be left; a temporary file left over from the replace would show up
    // as a second entry.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename());
    }
    EXPECT_EQ(names, std::vector<std::string>{"device-link"});
}

TEST_F(FileTokenVaultTest, ADamagedOrUnreadableFileIsAClearErrorAndStaysInPlace) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string error;
    };
    // Every content fault gives this same message, so those cases differ only in what they write.
    const std::string damaged = "the device link file in " + folder.string() + " is damaged";
    const Case cases[] = {
        {"not a token", [](const fs::path& at) { std::ofstream(at) << "half-written.token+/="; },
         damaged},
        {"empty", [](const fs::path& at) { std::ofstream{at}; }, damaged},
        {"token with a line break",
         [this](const fs::path& at) { std::ofstream(at) << token << "\n"; }, damaged},
        {"a link whose token breaks the rule",
         [](const fs::path& at) { std::ofstream(at) << R"({"deviceToken":"short","savedAt":1})"; },
         damaged},
        {"a link with a negative time",
         [this](const fs::path& at) {
             // Well formed except for the negative savedAt, so this case tests the time check
             // alone.
             std::ofstream(at) << R"({"deviceToken":")" << token << R"(","savedAt":-1})";
         },
         damaged},
        {"a folder in its place", [](const fs::path& at) { fs::create_directories(at); },
         "the device link file in " + folder.string() +
             " could not be read: something other than a file is in its place"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty folder, because the previous case left its file or
        // directory behind.
        fs::remove_all(folder);
        fs::create_directories(folder);
        c.make(file());
        // A directory cannot be read as text, so a marker stands in for its contents on both sides
        // of the comparison.
        const auto before = fs::is_directory(file()) ? std::string("<dir>") : contents(file());
        auto loaded = vault->load();
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error(), c.error);
        // Some cases write the real token into the file, and the error must not repeat it.
        EXPECT_EQ(loaded.error().find(token), std::string::npos);
        // Nothing lost: the file is still there as it was.
        ASSERT_TRUE(fs::exists(file()));
        EXPECT_EQ(fs::is_directory(file()) ? std::string("<dir>") : contents(file()), before);
    }
}

TEST_F(FileTokenVaultTest, TheLinkKeepsItsTimeAndALinkOfAnEarlierVersionReadsAsOldest) {
    // store_link keeps the given time, and load_link returns it unchanged.
    ASSERT_TRUE(vault->store_link({token, 1'700'000'000'123}).has_value());
    auto loaded = vault->load_link();
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    EXPECT_EQ((*loaded)->token, token);
    EXPECT_EQ((*loaded)->saved_at_ms, 1'700'000'000'123);

    // Earlier versions wrote the bare token.
    std::ofstream(file(), std::ios::trunc) << token;
    loaded = vault->load_link();
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    EXPECT_EQ((*loaded)->token, token);
    // A bare token carries no time, so it reads as saved at zero, the oldest time a link can have.
    EXPECT_EQ((*loaded)->saved_at_ms, 0);
}

// The sentence the window shows after "Linked for this run only: " names the folder and the
// cause.
TEST_F(FileTokenVaultTest, AWriteThatFailsSaysWhereAndWhy) {
    fs::create_directories(folder.parent_path());
    // The parent folder exists, but a regular file takes the state folder's own name, so store
    // fails when it tries to make the folder.
    std::ofstream(folder) << "a file where the folder goes";
    auto stored = vault->store(token);
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error(), "the link could not be saved in " + folder.string() +
                                  ": something other than a folder is in its place");
    EXPECT_EQ(stored.error().find(token), std::string::npos);
}

// Only an absolute XDG_STATE_HOME is used; a relative value falls back to HOME/.local/state. The
// earlier value is saved first and then restored, or removed if it was unset. Because EXPECT does
// not stop the test, the restore runs even when a check fails.
TEST(DefaultTokenFolder, FollowsXdgStateHomeAndFallsBackToLocalState) {
    const char* saved = std::getenv("XDG_STATE_HOME");
    const std::string restore = saved ? saved : "";
    ::setenv("XDG_STATE_HOME", "/tmp/some-state", 1);
    EXPECT_EQ(default_token_folder("app.orvalo.Presence"), "/tmp/some-state/app.orvalo.Presence");
    ::setenv("XDG_STATE_HOME", "relative/ignored", 1);
    EXPECT_EQ(default_token_folder("app.orvalo.Presence"),
              fs::path(std::getenv("HOME")) / ".local/state/app.orvalo.Presence");
    if (saved) {
        ::setenv("XDG_STATE_HOME", restore.c_str(), 1);
    } else {
        ::unsetenv("XDG_STATE_HOME");
    }
}

} // namespace
} // namespace presence
