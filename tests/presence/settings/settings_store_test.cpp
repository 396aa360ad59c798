/*
 * Tests SettingsStore against a real settings.ini in a scratch folder. load turns the file into
 * PresenceSettings plus an optional problem sentence, and change applies a lambda to the loaded
 * settings and writes only when a value differs. The writes are checked to go into a new file
 * renamed over the old one. They must keep the user's comments, unknown keys and other groups, and
 * follow symbolic links to where they lead. Helpers read permission bits and, when run as root,
 * fork a child that drops to an unprivileged user, so that a read-only folder really refuses the
 * write.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <glib.h>

#include "presence/settings/settings_store.hpp"
#include "scratch_folder.hpp"

// The user's choices in settings.ini: defaults for a missing file, every key round trip, what the
// user wrote by hand kept through a write, a broken or unreadable file never written over, and a
// folder that cannot be written reported as a sentence.

namespace presence {
namespace settings_store_test {

namespace fs = std::filesystem;

using testing::whole_file;

// Keeps only the permission, setuid, setgid and sticky bits, so a mode such as 0700 compares
// without the file-type bits that stat also puts in st_mode.
unsigned file_mode(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Runs `attempt` as a user whom a folder's missing write bit stops. Root writes anywhere, so as
// root it runs in a child process switched to nobody, and its answer comes back through a pipe.
std::string as_unprivileged(const std::function<std::string()>& attempt) {
    // A process that is not root is already stopped by a folder's missing write bit, so the
    // attempt runs here directly.
    if (::geteuid() != 0) {
        return attempt();
    }
    int ends[2];
    if (::pipe(ends) != 0) {
        return "pipe failed";
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        // The group is dropped before the user, because after setuid the process can no longer
        // change its group. Exit code 2 marks a failed switch.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(2);
        }
        const std::string answer = attempt();
        // Exit code 3 marks a short write to the pipe, so the parent never takes a cut-off answer
        // for a whole one.
        const ssize_t written = ::write(ends[1], answer.data(), answer.size());
        ::_exit(written == static_cast<ssize_t>(answer.size()) ? 0 : 3);
    }
    ::close(ends[1]);
    std::string answer;
    char buffer[512];
    // Reads until end of file, which comes once the child exits and closes its write end. The
    // parent closed its own write end above, or this loop would never see end of file.
    for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Any nonzero exit means the answer may be missing or only partly sent.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return answer;
}

class SettingsStoreTest : public ::testing::Test {
protected:
    // Restores the folder's write and search bits so the scratch folder can be removed after a
    // test that made it read-only.
    void TearDown() override { ::chmod(folder.c_str(), 0700); }

    void write(const std::string& text) {
        fs::create_directories(folder);
        // Binary mode lands the text byte for byte, which the tests that compare whole files rely
        // on.
        std::ofstream(file, std::ios::binary) << text;
    }

    testing::ScratchFolder scratch{"orvalo-settings"};
    const fs::path root = scratch.path();
    const fs::path folder = root / "config" / "app.orvalo.Presence";
    const fs::path file = folder / "settings.ini";
};

TEST_F(SettingsStoreTest, TheFileLivesInTheConfigFolderNamedByTheEnvironment) {
    // The old value is saved and restored because the environment is shared by the whole test
    // process.
    const char* old = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = old ? old : "";
    ::setenv("XDG_CONFIG_HOME", (root / "elsewhere").c_str(), 1);
    EXPECT_EQ(SettingsStore::default_file("app.orvalo.Presence"),
              root / "elsewhere" / "app.orvalo.Presence" / "settings.ini");
    // A relative value is not a base directory; the home's .config is.
    ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
    // Checks two levels above the file: the base folder is named .config, wherever the home folder
    // is.
    EXPECT_EQ(
        SettingsStore::default_file("app.orvalo.Presence").parent_path().parent_path().filename(),
        ".config");
    if (old) {
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
}

TEST_F(SettingsStoreTest, AMissingFileIsTheDefaultsAndIsNotMadeUntilSomethingChanges) {
    const SettingsStore store(file);
    const LoadedSettings loaded = store.load();
    EXPECT_EQ(loaded.settings, PresenceSettings{});
    EXPECT_FALSE(loaded.settings.start_at_login);
    EXPECT_FALSE(loaded.settings.keep_running);
    EXPECT_EQ(loaded.settings.member_list_shows, MemberListShows::Orvalo);
    EXPECT_EQ(loaded.settings.when_paused, WhenPaused::Keep);
    EXPECT_FALSE(loaded.problem.has_value());

    // Setting a default changes nothing, so nothing is written.
    auto same = store.change([](PresenceSettings& s) { s.keep_running = false; });
    ASSERT_TRUE(same.has_value()) << same.error();
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(SettingsStoreTest, EveryKeyComesBackFromAFreshStoreInAPrivateFileReplacedWhole) {
    const SettingsStore store(file);
    auto first = store.change([](PresenceSettings& s) { s.keep_running = true; });
    ASSERT_TRUE(first.has_value()) << first.error();
    // Only the changed key is written; keys that are at their defaults and were never in the file
    // stay out.
    EXPECT_EQ(whole_file(file), "[Presence]\nKeepRunning=true\n");
    // The created folder and file are both private to the user: 0700 and 0600.
    EXPECT_EQ(file_mode(folder), 0700u);
    EXPECT_EQ(file_mode(file), 0600u);

    // A second name for the old file: an in-place write would change what it shows.
    fs::create_hard_link(file, root / "old-copy");
    // The positional order is start at login, keep running, member list, when paused, with the
    // tray flag fifth as used below.
    const PresenceSettings wanted{true, true, MemberListShows::Title,
                                  WhenPaused::ClearAfterFiveMinutes};
    auto changed = store.change([&](PresenceSettings& s) { s = wanted; });
    ASSERT_TRUE(changed.has_value()) << changed.error();
    EXPECT_EQ(*changed, wanted);
    // The hard link still shows the first text, so the change wrote a new file and renamed it over
    // the name instead of rewriting the old one.
    EXPECT_EQ(whole_file(root / "old-copy"), "[Presence]\nKeepRunning=true\n");
    // An existing key keeps its place, and new keys are appended after it.
    EXPECT_EQ(whole_file(file), "[Presence]\nKeepRunning=true\nStartAtLogin=true\n"
                                "MemberListShows=title\nWhenPaused=clear-after-5-min\n");
    EXPECT_EQ(file_mode(file), 0600u);

    // A second store over the same file proves the values come from disk and not from the first
    // store.
    const LoadedSettings again = SettingsStore(file).load();
    EXPECT_EQ(again.settings, wanted);
    EXPECT_FALSE(again.problem.has_value());

    auto artist = store.change([](PresenceSettings& s) {
        s.member_list_shows = MemberListShows::Artist;
        s.start_at_login = false;
    });
    ASSERT_TRUE(artist.has_value()) << artist.error();
    EXPECT_EQ(SettingsStore(file).load().settings,
              (PresenceSettings{false, true, MemberListShows::Artist,
                                WhenPaused::ClearAfterFiveMinutes}));
    // After three writes, no temporary file is left beside settings.ini.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename());
    }
    EXPECT_EQ(names, std::vector<std::string>{"settings.ini"});
}

TEST_F(SettingsStoreTest, WhatTheUserWroteByHandIsKeptThroughAWrite) {
    const std::string handwritten = "# My presence settings\n"
                                    "\n"
                                    "[Presence]\n"
                                    "# keep it going all day\n"
                                    "KeepRunning=false\n"
                                    "FutureOption=42\n"
                                    "Greeting=Hello\n"
                                    "Greeting[de]=Hallo\n"
                                    "MemberListShows=Artist\n"
                                    "\n"
                                    "[Elsewhere]\n"
                                    "Other=kept\n";
    write(handwritten);
    const SettingsStore store(file);
    auto changed = store.change([](PresenceSettings& s) { s.keep_running = true; });
    ASSERT_TRUE(changed.has_value()) << changed.error();
    std::string expected = handwritten;
    // 17 is the length of "KeepRunning=false". Only that value changes; the comments, blank lines,
    // unknown and localized keys, the upper-case MemberListShows and the other group all stay
    // untouched.
    expected.replace(expected.find("KeepRunning=false"), 17, "KeepRunning=true");
    EXPECT_EQ(whole_file(file), expected);
}

TEST_F(SettingsStoreTest, AValueThatIsNotAllowedIsThatKeysDefaultAndStaysAsWritten) {
    struct Case {
        const char* line;
        PresenceSettings expected;
    };
    const PresenceSettings defaults;
    // Booleans accept true and 1 but not yes or an empty value, and enum values are taken in lower
    // case only. A refused value falls back to that key's default and does not make the file a
    // problem.
    const Case cases[] = {
        {"KeepRunning=yes", defaults},
        {"StartAtLogin=", defaults},
        {"MemberListShows=Artist", defaults},
        {"MemberListShows=the artist", defaults},
        {"WhenPaused=clear", defaults},
        {"WhenPaused=clear-after-5-min",
         {false, false, MemberListShows::Orvalo, WhenPaused::ClearAfterFiveMinutes}},
        {"StartAtLogin=1", {true, false, MemberListShows::Orvalo, WhenPaused::Keep}},
        {"TrayWithWindow=true", {false, false, MemberListShows::Orvalo, WhenPaused::Keep, true}},
        {"TrayWithWindow=shown", defaults},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Every case begins with MemberListShows=title, so the case's own line is read after it.
        write(std::string("[Presence]\nMemberListShows=title\n") + c.line + "\n");
        PresenceSettings expected = c.expected;
        if (std::string_view(c.line).starts_with("MemberListShows")) {
            // A later MemberListShows line overrides title even when its value is refused, which
            // leaves the default.
            expected.member_list_shows = MemberListShows::Orvalo; // the later line wins
        } else {
            expected.member_list_shows = MemberListShows::Title;
        }
        const LoadedSettings loaded = SettingsStore(file).load();
        EXPECT_EQ(loaded.settings, expected);
        EXPECT_FALSE(loaded.problem.has_value());
    }
    // Changing another key leaves the odd value as the user wrote it.
    write("[Presence]\nKeepRunning=yes\n");
    auto changed =
        SettingsStore(file).change([](PresenceSettings& s) { s.when_paused = WhenPaused::Keep; });
    ASSERT_TRUE(changed.has_value());
    // KeepRunning=yes loads as false and when_paused is already Keep, so nothing differs, nothing
    // is written, and the odd line stays as it was.
    EXPECT_EQ(whole_file(file), "[Presence]\nKeepRunning=yes\n");
}

TEST_F(SettingsStoreTest, ABrokenOrUnreadableFileIsTheDefaultsWithASentenceAndIsNeverWrittenOver) {
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    // Each case makes the file unparseable or unreadable in its own way. For every one of them,
    // load must give the defaults with a sentence and change must refuse.
    const Case cases[] = {
        {"not a key file", [this] { write("KeepRunning=true\nthis line is no setting\n"); }},
        {"a line outside any group", [this] { write("KeepRunning=true\n[Presence]\n"); }},
        {"a group left open", [this] { write("[Presence\nKeepRunning=true\n"); }},
        {"a folder in its place", [this] { fs::create_directories(file); }},
        // GLib's sentence quotes the line, and the line is not text.
        {"a key that is not text", [this] { write("[Presence]\nKeepRunning[\xe9=true\n"); }},
        // Neither may hold the engine: a pipe nobody writes to, a device that never ends.
        {"a pipe in its place",
         [this] {
             fs::create_directories(folder);
             // A FIFO with no writer would block a plain open for reading, so loading must not
             // wait on it.
             ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
         }},
        {"a link to a device",
         [this] {
             fs::create_directories(folder);
             // The link leads to /dev/zero, which never reaches end of file, so reading it to the
             // end would never finish.
             fs::create_symlink("/dev/zero", file);
         }},
        {"a file over 64 KiB",
         [this] { write("[Presence]\nKeepRunning=true\n" + std::string(64 * 1024, '#')); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        c.make();
        // Read only what a plain read cannot hang on.
        const auto contents = [this] {
            return fs::is_regular_file(file) ? whole_file(file) : std::string("<not a file>");
        };
        const std::string before = contents();
        const SettingsStore store(file);

        ::testing::internal::CaptureStderr();
        const LoadedSettings first = store.load();
        const LoadedSettings second = store.load();
        // Two loads run while stderr is captured, so the check below can show the sentence is
        // printed once for an unchanged file.
        const std::string printed = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(first.settings, PresenceSettings{});
        ASSERT_TRUE(first.problem.has_value());
        // The sentence starts with the path and contains advice; the reason inside the parentheses
        // varies from case to case.
        EXPECT_EQ(
            first.problem->rfind("Your settings file " + file.string() + " could not be read (", 0),
            0u)
            << *first.problem;
        EXPECT_NE(first.problem->find("Fix or remove the file"), std::string::npos);
        // Even the key holding a non-UTF-8 byte must give a sentence that is valid UTF-8.
        EXPECT_TRUE(g_utf8_validate(first.problem->c_str(), -1, nullptr)) << *first.problem;
        EXPECT_EQ(second.problem, first.problem);
        // One line for as long as the file stays as it is, not one per look.
        EXPECT_EQ(printed, "orvalo-presence: " + *first.problem + "\n");

        auto refused = store.change([](PresenceSettings& s) { s.keep_running = true; });
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().rfind("This change was not saved: your settings file", 0), 0u)
            << refused.error();
        EXPECT_TRUE(g_utf8_validate(refused.error().c_str(), -1, nullptr)) << refused.error();
        // The refused change leaves whatever was there exactly as before.
        EXPECT_EQ(contents(), before);
    }
    // Once the user has removed it, settings save again.
    fs::remove_all(file);
    const SettingsStore store(file);
    EXPECT_FALSE(store.load().problem.has_value());
    EXPECT_TRUE(store.change([](PresenceSettings& s) { s.keep_running = true; }).has_value());
}

TEST_F(SettingsStoreTest, AFileOfExactly64KiBIsRead) {
    std::string text = "[Presence]\nKeepRunning=true\n#";
    // The header with the # is 29 bytes. The dots fill up to one byte short, and the final newline
    // makes exactly 65536 bytes, the largest size still read.
    text += std::string(64 * 1024 - text.size() - 1, '.') + "\n";
    ASSERT_EQ(text.size(), 64u * 1024u);
    write(text);
    const LoadedSettings loaded = SettingsStore(file).load();
    // The problem is printed only if the check fails, which is when it holds a value.
    EXPECT_FALSE(loaded.problem.has_value()) << *loaded.problem;
    EXPECT_TRUE(loaded.settings.keep_running);
}

// A dotfile manager keeps the user's copy in its own folder and links to it, the file alone or
// the whole config folder: the link is read, and a change replaces the copy (whole, beside it)
// while the link stays a link.
TEST_F(SettingsStoreTest, ALinkedFileOrFolderIsReadAndAChangeReplacesWhereItLeadsKeepingTheLink) {
    const fs::path dotfiles = root / "dotfiles" / "orvalo";
    struct Case {
        const char* name;
        std::function<void()> link;
        fs::path copy; // the file the links lead to
    };
    const Case cases[] = {
        {"the file, by a relative link",
         [&] {
             fs::create_directories(folder);
             // A relative link is resolved from the link's own folder; two levels up from the
             // settings folder reaches root.
             fs::create_symlink("../../dotfiles/orvalo/settings.ini", file);
         },
         dotfiles / "settings.ini"},
        {"the file, by a link to a link",
         [&] {
             fs::create_directories(folder);
             fs::create_symlink(dotfiles / "current.ini", file);
             // The second link is relative to the dotfiles folder and ends at the same
             // settings.ini.
             fs::create_symlink("settings.ini", dotfiles / "current.ini");
         },
         dotfiles / "settings.ini"},
        {"the folder",
         [&] {
             fs::create_directories(folder.parent_path());
             // Here the whole settings folder is the link, and settings.ini is a plain file inside
             // its target.
             fs::create_symlink(dotfiles, folder);
         },
         dotfiles / "settings.ini"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root / "config");
        fs::remove_all(root / "dotfiles");
        fs::create_directories(dotfiles);
        std::ofstream(c.copy, std::ios::binary) << "[Presence]\n# mine\nMemberListShows=title\n";
        // A hard link to the copy shows whether the change rewrote it in place or renamed a new
        // file over it.
        fs::create_hard_link(c.copy, root / "dotfiles" / "old-copy");
        c.link();

        const SettingsStore store(file);
        const LoadedSettings loaded = store.load();
        EXPECT_FALSE(loaded.problem.has_value()) << *loaded.problem;
        EXPECT_EQ(loaded.settings.member_list_shows, MemberListShows::Title);

        auto changed = store.change([](PresenceSettings& s) { s.keep_running = true; });
        ASSERT_TRUE(changed.has_value()) << changed.error();
        // The new key is appended after the user's comment and line, in the file the links lead
        // to.
        EXPECT_EQ(whole_file(c.copy),
                  "[Presence]\n# mine\nMemberListShows=title\nKeepRunning=true\n");
        // Replaced by a rename, not written in place: the old name still shows the old text.
        EXPECT_EQ(whole_file(root / "dotfiles" / "old-copy"),
                  "[Presence]\n# mine\nMemberListShows=title\n");
        // Whichever was linked, the file or the folder, is still a link after the rename.
        EXPECT_TRUE(fs::is_symlink(fs::is_symlink(file) ? file : folder));
        EXPECT_TRUE(SettingsStore(file).load().settings.keep_running);
    }
}

TEST_F(SettingsStoreTest, AFolderThatCannotBeWrittenIsASentenceAndTheOldFileStays) {
    // The folder is read-only and the file readable by all. The loop below opens every folder from
    // root down to the settings folder's parent, so the unprivileged user can reach and read the
    // file.
    write("[Presence]\nKeepRunning=false\n");
    ::chmod(folder.c_str(), 0555);
    ::chmod(file.c_str(), 0644);
    for (fs::path up = folder.parent_path(); up != root.parent_path(); up = up.parent_path()) {
        ::chmod(up.c_str(), 0755);
    }
    const std::string answer = as_unprivileged([this] {
        const SettingsStore store(file);
        // A load problem would mean the other user could not reach the file, which is a different
        // failure from the refused write being tested.
        if (store.load().problem) {
            return std::string("could not even read");
        }
        auto changed = store.change([](PresenceSettings& s) { s.keep_running = true; });
        return changed ? std::string("saved") : changed.error();
    });
    EXPECT_EQ(
        answer.rfind("This change was not saved: " + file.string() + " could not be written (", 0),
        0u)
        << answer;
    // The old text stays because the new file could not even be created in the read-only folder.
    EXPECT_EQ(whole_file(file), "[Presence]\nKeepRunning=false\n");
    EXPECT_FALSE(SettingsStore(file).load().settings.keep_running);
}

// The hide list and a private session's end outlast the program: a fresh store reads them back,
// texts with the list's own separator and non-ASCII letters included.
TEST_F(SettingsStoreTest, TheHideListAndThePrivateSessionComeBackFromAFreshStore) {
    const SettingsStore store(file);
    // The texts include ; and \, the list separator and its escape, and both must come back
    // unchanged.
    const std::vector<std::string> hidden = {"Björk", "AC;DC", "Back\\slash", "Song 2"};
    auto changed = store.change([&](PresenceSettings& s) {
        s.hidden_texts = hidden;
        s.private_until = 1'765'000'000;
    });
    ASSERT_TRUE(changed.has_value()) << changed.error();
    EXPECT_EQ(whole_file(file), "[Presence]\nHiddenTexts=Björk;AC\\;DC;Back\\\\slash;Song 2;\n"
                                "PrivateUntil=1765000000\n");
    PresenceSettings wanted;
    wanted.hidden_texts = hidden;
    wanted.private_until = 1'765'000'000;
    EXPECT_EQ(SettingsStore(file).load().settings, wanted);

    // Until turned off, and off again with an empty list.
    ASSERT_TRUE(store
                    .change([](PresenceSettings& s) {
                        s.private_until = private_until_turned_off;
                        s.hidden_texts.clear();
                    })
                    .has_value());
    // With the list cleared and only the end turned off, every other field is back at its default.
    wanted = {};
    wanted.private_until = private_until_turned_off;
    EXPECT_EQ(SettingsStore(file).load().settings, wanted);

    // What no program writes is no session.
    for (const char* line : {"PrivateUntil=-2", "PrivateUntil=soon", "PrivateUntil=1.5"}) {
        SCOPED_TRACE(line);
        write(std::string("[Presence]\n") + line + "\n");
        // Negative values other than the turned-off one, words and fractions all load as 0, which
        // is no session.
        EXPECT_EQ(SettingsStore(file).load().settings.private_until, 0);
    }
}

} // namespace settings_store_test
} // namespace presence
