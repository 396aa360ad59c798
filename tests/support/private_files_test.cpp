#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "fixtures.hpp"
#include "support/private_files.hpp"

// The one helper behind every private folder and file: what it refuses (a symbolic link, a pipe,
// another kind of file, an oversized file), the modes it leaves whatever the umask, a write that
// replaces the old file whole, and the words it gives for a failure.

namespace orvalo::private_files {
namespace {

namespace fs = std::filesystem;

class PrivateFilesTest : public ::testing::Test {
protected:
    static unsigned mode_of(const fs::path& path) { return presence::fixtures::mode_of(path); }
    static std::string contents(const fs::path& path) {
        return presence::fixtures::contents_of(path);
    }
    static std::vector<std::string> names_in(const fs::path& at) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(at)) {
            names.push_back(entry.path().filename());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    presence::fixtures::TemporaryFolder temporary{"orvalo-private"};
    const fs::path root = temporary.path();
    const fs::path folder = root / "state" / "app";
};

template <typename T> std::optional<Failure> failure_of(const std::expected<T, Failure>& result) {
    return result ? std::nullopt : std::optional<Failure>(result.error());
}

TEST_F(PrivateFilesTest, FoldersAndFilesAreTheOwnersAloneWhateverTheUmaskOrTheOldMode) {
    const mode_t old_umask = ::umask(0);
    ASSERT_TRUE(write_private_file(folder, "link", "first").has_value());
    EXPECT_EQ(mode_of(root / "state"), 0700u); // a parent it made
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder / "link"), 0600u);

    // An old folder left open is narrowed; a write replaces the file whole: a second name for
    // the old file still shows the old bytes, and no temporary file is left.
    ::chmod(folder.c_str(), 0755);
    fs::create_hard_link(folder / "link", root / "old-copy");
    ASSERT_TRUE(write_private_file(folder, "link", "second").has_value());
    ::umask(old_umask);
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(contents(root / "old-copy"), "first");
    EXPECT_EQ(contents(folder / "link"), "second");
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"link"});

    auto read = read_private_file(folder, "link", 6);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->value_or("<none>"), "second");

    ASSERT_TRUE(remove_private_file(folder, "link").has_value());
    EXPECT_FALSE(fs::exists(folder / "link"));
    // Nothing there, or no folder at all: nothing read, and removing nothing succeeds.
    for (const fs::path& at : {folder, root / "missing"}) {
        auto nothing = read_private_file(at, "link", 6);
        ASSERT_TRUE(nothing.has_value());
        EXPECT_FALSE(nothing->has_value());
        EXPECT_TRUE(remove_private_file(at, "link").has_value());
    }
}

TEST_F(PrivateFilesTest, WhatStandsInTheWayIsRefusedAndLeftUntouched) {
    const fs::path elsewhere = root / "elsewhere";
    fs::create_directories(elsewhere);
    ::chmod(elsewhere.c_str(), 0755);
    std::ofstream(elsewhere / "link") << "someone else's";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<std::optional<Failure>()> attempt;
        Failure::Kind kind;
    };
    const Case cases[] = {
        {"a symbolic link in the folder's place, written through",
         [&] {
             fs::create_directories(folder.parent_path());
             fs::create_directory_symlink(elsewhere, folder);
         },
         [&] { return failure_of(write_private_file(folder, "link", "mine")); },
         Failure::Kind::NotAFolder},
        {"a symbolic link in the folder's place, read through",
         [&] {
             fs::create_directories(folder.parent_path());
             fs::create_directory_symlink(elsewhere, folder);
         },
         [&] { return failure_of(read_private_file(folder, "link", 100)); },
         Failure::Kind::NotAFolder},
        {"a file in the folder's place",
         [&] {
             fs::create_directories(folder.parent_path());
             std::ofstream(folder) << "a file";
         },
         [&] { return failure_of(make_private_folder(folder)); }, Failure::Kind::NotAFolder},
        {"a symbolic link in the file's place",
         [&] {
             fs::create_directories(folder);
             fs::create_symlink(elsewhere / "link", folder / "link");
         },
         [&] { return failure_of(read_private_file(folder, "link", 100)); },
         Failure::Kind::NotAFile},
        {"a pipe in the file's place (no read waits on it)",
         [&] {
             fs::create_directories(folder);
             ASSERT_EQ(::mkfifo((folder / "link").c_str(), 0600), 0);
         },
         [&] { return failure_of(read_private_file(folder, "link", 100)); },
         Failure::Kind::NotAFile},
        {"a folder in the file's place", [&] { fs::create_directories(folder / "link"); },
         [&] { return failure_of(read_private_file(folder, "link", 100)); },
         Failure::Kind::NotAFile},
        {"a file larger than the reader takes",
         [&] {
             fs::create_directories(folder);
             std::ofstream(folder / "link") << std::string(101, 'x');
         },
         [&] { return failure_of(read_private_file(folder, "link", 100)); },
         Failure::Kind::TooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root / "state");
        c.arrange();
        const std::optional<Failure> refused = c.attempt();
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->kind, c.kind);
        // What the link led to is as it was.
        EXPECT_EQ(contents(elsewhere / "link"), "someone else's");
        EXPECT_EQ(mode_of(elsewhere), 0755u);
        EXPECT_EQ(names_in(elsewhere), std::vector<std::string>{"link"});
    }
    // Another user's folder is not used (the tests run as root when they can hand it over).
    fs::remove_all(root / "state");
    fs::create_directories(folder);
    if (::chown(folder.c_str(), 65534, 65534) == 0) {
        auto read = read_private_file(folder, "link", 100);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().kind, Failure::Kind::NotOwned);
        auto written = write_private_file(folder, "link", "mine");
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().kind, Failure::Kind::NotOwned);
        EXPECT_TRUE(names_in(folder).empty());
    }
    // A symbolic link in the file's place is itself replaced by a write, never followed.
    fs::remove_all(root / "state");
    fs::create_directories(folder);
    fs::create_symlink(elsewhere / "link", folder / "link");
    ASSERT_TRUE(write_private_file(folder, "link", "mine").has_value());
    EXPECT_FALSE(fs::is_symlink(folder / "link"));
    EXPECT_EQ(contents(folder / "link"), "mine");
    EXPECT_EQ(contents(elsewhere / "link"), "someone else's");
}

TEST(PrivateFilesWords, AFailureIsNamedInWordsThatEndASentence) {
    EXPECT_EQ(describe({Failure::Kind::System, ENOSPC}), "no space left on the device");
    EXPECT_EQ(describe({Failure::Kind::System, EROFS}), "the folder is read-only");
    EXPECT_EQ(describe({Failure::Kind::NotOwned, 0}), "it belongs to another user");
    // Anything else in the system's words, starting lower case.
    EXPECT_EQ(describe({Failure::Kind::System, EMLINK}), "too many links");
}

} // namespace
} // namespace orvalo::private_files
