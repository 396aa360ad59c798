/*
 * Drives Autostart against a scratch config folder and system root, building a new Autostart for
 * each call, so every answer from enabled() is read from disk. Two judges outside Autostart check
 * its output. desktop-file-validate is run as a child process, and GLib's key-file reader and
 * shell splitter recover the command the way a desktop would. A .flatpak-info file under the
 * system root turns on the sandbox case. Error sentences are checked for their opening words and
 * for UTF-8 validity.
 */
#include <gtest/gtest.h>

#include <glib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "presence/settings/autostart.hpp"
#include "scratch_folder.hpp"
#include "support/glib_handle.hpp"

// "Start at login" as the desktop sees it: an entry that desktop-file-validate accepts and whose
// command reads back as written, removed again, read as off once the desktop's own tools hide or
// switch it off, and never written from inside a Flatpak.

namespace presence {
namespace autostart_test {

namespace fs = std::filesystem;

// entry() hard-codes the file name this id should produce, so the naming rule is checked rather
// than copied.
constexpr const char* app_id = "app.orvalo.Presence";

using testing::whole_file;

// desktop-file-validate's verdict: its output, empty when the entry is valid.
std::string validate(const fs::path& entry) {
    // A null-terminated argument list. The const_cast is there only because g_spawn_sync takes
    // gchar**.
    const char* argv[] = {"desktop-file-validate", entry.c_str(), nullptr};
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint status = 0;
    orvalo::GErrorPtr error;
    // G_SPAWN_SEARCH_PATH finds the tool on PATH. If it cannot be started, the returned text is
    // non-empty, so the test fails with the reason.
    if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                      nullptr, &out, &err, &status, orvalo::GErrorOut(error))) {
        return "could not run desktop-file-validate: " + orvalo::error_text(error, "?");
    }
    // Ownership of the captured output passes to these holders, so it is freed on every return
    // path.
    orvalo::GCharPtr own_out(out);
    orvalo::GCharPtr own_err(err);
    // Standard output and error are joined. Any output at all, even a hint, counts as a failed
    // verdict.
    const std::string said = std::string(out) + err;
    // g_spawn_check_wait_status is true only for a normal zero exit, and the verdict also needs
    // empty output.
    return g_spawn_check_wait_status(status, nullptr) && said.empty() ? "" : "invalid: " + said;
}

// The command as a desktop runs it: the key file's value, field-code escapes undone, split the
// way GLib's desktop entries split it.
std::vector<std::string> command_in(const fs::path& entry) {
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. If
    // loading fails, Exec reads as null and the command comes back empty.
    orvalo::GKeyFilePtr keys(g_key_file_new());
    EXPECT_TRUE(g_key_file_load_from_file(keys.get(), entry.c_str(), G_KEY_FILE_NONE, nullptr));
    orvalo::GCharPtr exec(
        g_key_file_get_string(keys.get(), G_KEY_FILE_DESKTOP_GROUP, "Exec", nullptr));
    std::string line = exec ? exec.get() : "";
    // Halves each %% pair. erase removes the first percent and ++at steps past the one kept. So
    // "%%%%" becomes "%%" and not "%".
    for (std::size_t at = 0; (at = line.find("%%", at)) != std::string::npos; ++at) {
        line.erase(at, 1);
    }
    gchar** argv = nullptr;
    EXPECT_TRUE(g_shell_parse_argv(line.c_str(), nullptr, &argv, nullptr)) << line;
    std::vector<std::string> command;
    // argv stays null if splitting failed, which the loop guards against.
    for (gchar** arg = argv; arg != nullptr && *arg != nullptr; ++arg) {
        command.emplace_back(*arg);
    }
    g_strfreev(argv);
    return command;
}

// Every test gets a new scratch folder. SetUp makes an empty system root, so no .flatpak-info
// exists unless a test writes one.
class AutostartTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(system_root); }

    // A new object per call, so no in-memory state carries over between enable and enabled.
    Autostart autostart() const { return Autostart(config, app_id, system_root); }
    fs::path entry() const { return config / "autostart" / "app.orvalo.Presence.desktop"; }

    // scratch must be declared before root, config and system_root, since members are initialised
    // in declaration order and they read its path.
    testing::ScratchFolder scratch{"orvalo-autostart"};
    const fs::path root = scratch.path();
    const fs::path config = root / "config";
    const fs::path system_root = root / "system";
};

// The third path holds a space, quotes, $, %, backquote, backslash and an apostrophe. Each command
// is written, validated, read back through GLib and compared, then removed.
TEST_F(AutostartTest, OnWritesAValidEntryThatRunsTheCommandAndOffRemovesIt) {
    const std::vector<std::vector<std::string>> commands = {
        {"/usr/bin/orvalo-presence-engine"},
        {"/usr/bin/orvalo-presence", "--background"},
        // An install under a home whose folders hold what the format reserves.
        {"/home/j o/My \"Apps\" $HOME/100% `x`/back\\slash/it's/orvalo-presence", "--background"},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command.front());
        // Each pass starts off, because the previous pass ended with disable.
        EXPECT_FALSE(autostart().enabled());
        auto on = autostart().enable(command);
        ASSERT_TRUE(on.has_value()) << on.error();
        EXPECT_EQ(autostart().file(), entry());
        EXPECT_TRUE(autostart().enabled());
        EXPECT_EQ(validate(entry()), "") << whole_file(entry());
        EXPECT_EQ(command_in(entry()), command) << whole_file(entry());
        const std::string text = whole_file(entry());
        // Newlines on both sides make these match whole lines only.
        EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\nX-GNOME-Autostart-enabled=true\n"), std::string::npos) << text;

        ASSERT_TRUE(autostart().disable().has_value());
        EXPECT_FALSE(fs::exists(entry()));
        EXPECT_FALSE(autostart().enabled());
        // Off when already off.
        EXPECT_TRUE(autostart().disable().has_value());
    }
}

// Each row edits a freshly enabled entry. enable is called again every pass and switches a hidden
// entry back on, so edits never pile up. Hidden=true and a false GNOME switch read as off, and so
// do a wrong group or a missing group header. Hidden=false reads as on.
TEST_F(AutostartTest, AnEntryTheDesktopHidOrSwitchedOffReadsAsOff) {
    struct Case {
        const char* name;
        const char* edit_from;
        const char* edit_to;
        bool on;
    };
    const Case cases[] = {
        {"as written", nullptr, nullptr, true},
        {"hidden", "Terminal=false\n", "Terminal=false\nHidden=true\n", false},
        {"switched off", "X-GNOME-Autostart-enabled=true", "X-GNOME-Autostart-enabled=false",
         false},
        {"shown again", "Terminal=false\n", "Terminal=false\nHidden=false\n", true},
        {"no entry group", "[Desktop Entry]", "[Something Else]", false},
        {"not a key file", "[Desktop Entry]\n", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(autostart().enable({"/usr/bin/orvalo-presence", "--background"}).has_value());
        if (c.edit_from != nullptr) {
            std::string text = whole_file(entry());
            const std::size_t at = text.find(c.edit_from);
            ASSERT_NE(at, std::string::npos) << text;
            text.replace(at, std::string_view(c.edit_from).size(), c.edit_to);
            // The temporary stream writes and closes at the end of this statement, before
            // enabled() reads the file.
            std::ofstream(entry(), std::ios::binary) << text;
        }
        EXPECT_EQ(autostart().enabled(), c.on);
    }
    // Removed by the desktop: off.
    fs::remove(entry());
    EXPECT_FALSE(autostart().enabled());
}

// Turning on an entry the user edited rewrites only what it must. Hidden is removed, the switch
// goes back to true and Exec is replaced, while the leading comment and the extra delay key stay.
TEST_F(AutostartTest, TurningOnAgainSwitchesAHiddenEntryOnAndKeepsWhatTheUserAdded) {
    ASSERT_TRUE(autostart().enable({"/usr/bin/orvalo-presence", "--background"}).has_value());
    std::string text = whole_file(entry());
    text.insert(0, "# started at login\n");
    text += "Hidden=true\nX-GNOME-Autostart-Delay=10\n";
    // 30 is the length of "X-GNOME-Autostart-enabled=true".
    text.replace(text.find("X-GNOME-Autostart-enabled=true"), 30,
                 "X-GNOME-Autostart-enabled=false");
    std::ofstream(entry(), std::ios::binary) << text;
    ASSERT_FALSE(autostart().enabled());

    ASSERT_TRUE(autostart().enable({"/opt/orvalo/orvalo-presence-engine"}).has_value());
    EXPECT_TRUE(autostart().enabled());
    const std::string after = whole_file(entry());
    // rfind with position 0 returns 0 only when the text starts with the comment.
    EXPECT_EQ(after.rfind("# started at login\n", 0), 0u) << after;
    EXPECT_NE(after.find("X-GNOME-Autostart-Delay=10\n"), std::string::npos) << after;
    EXPECT_EQ(after.find("Hidden"), std::string::npos) << after;
    EXPECT_EQ(command_in(entry()), std::vector<std::string>{"/opt/orvalo/orvalo-presence-engine"});
    EXPECT_EQ(validate(entry()), "") << after;
}

// Once .flatpak-info exists, a host entry already in place reads as off. enable refuses with a
// sentence naming Flatpak, and disable succeeds while leaving the file byte for byte as it was.
TEST_F(AutostartTest, InsideAFlatpakTheHostsAutostartFolderIsNeverWritten) {
    // An entry a host-side install left behind.
    fs::create_directories(entry().parent_path());
    std::ofstream(entry()) << "[Desktop Entry]\nType=Application\nName=X\nExec=/usr/bin/x\n";
    std::ofstream(system_root / ".flatpak-info") << "[Application]\nname=app.orvalo.Presence\n";
    const std::string before = whole_file(entry());

    EXPECT_TRUE(autostart().sandboxed());
    EXPECT_FALSE(autostart().enabled());
    auto on = autostart().enable({"/app/bin/orvalo-presence", "--background"});
    ASSERT_FALSE(on.has_value());
    EXPECT_NE(on.error().find("Flatpak"), std::string::npos) << on.error();
    EXPECT_TRUE(autostart().disable().has_value());
    EXPECT_EQ(whole_file(entry()), before);

    fs::remove_all(config);
    // Even with the config folder gone, enable still refuses and does not create it.
    EXPECT_FALSE(autostart().enable({"/app/bin/orvalo-presence"}).has_value());
    EXPECT_FALSE(fs::exists(config));
}

TEST_F(AutostartTest, TheExecValueQuotesWhatTheFormatReservesAndRefusesWhatItCannotHold) {
    struct Case {
        std::vector<std::string> command;
        const char* value; // nullptr: refused
    };
    const Case cases[] = {
        {{"/usr/bin/orvalo-presence", "--background"}, "/usr/bin/orvalo-presence --background"},
        {{"/opt/my apps/orvalo"}, "\"/opt/my apps/orvalo\""},
        {{"/opt/100%/orvalo"}, "/opt/100%%/orvalo"},
        {{"/opt/a\"b$c`d\\e/orvalo"}, "\"/opt/a\\\"b\\$c\\`d\\\\e/orvalo\""},
        {{"/opt/it's/orvalo", ""}, "\"/opt/it's/orvalo\" \"\""},
        {{"/opt/a=b,c/orvalo"}, "/opt/a=b,c/orvalo"},
        {{"/opt/line\nbreak/orvalo"}, nullptr},
        {{"/opt/orvalo", "\t"}, nullptr},
        {{}, nullptr},
        {{""}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.empty() ? std::string("<none>") : c.command.front());
        auto value = desktop_exec_value(c.command);
        if (c.value == nullptr) {
            EXPECT_FALSE(value.has_value());
        } else {
            ASSERT_TRUE(value.has_value()) << value.error();
            EXPECT_EQ(*value, c.value);
        }
    }
}

// A plain file at config/autostart blocks the folder. enable must fail with a sentence that starts
// with the fixed wording and the entry's path.
TEST_F(AutostartTest, AnAutostartFolderThatIsAFileIsASentence) {
    fs::create_directories(config);
    std::ofstream(config / "autostart") << "not a folder";
    auto on = autostart().enable({"/usr/bin/orvalo-presence"});
    ASSERT_FALSE(on.has_value());
    // rfind with position 0 is a starts-with check on the error sentence.
    EXPECT_EQ(on.error().rfind("Start at login could not be turned on: " + entry().string(), 0), 0u)
        << on.error();
    EXPECT_FALSE(autostart().enabled());
}

// A sentence is text whatever bytes the path holds: the page and the bus take only UTF-8.
TEST_F(AutostartTest, SentencesNameAPathThatIsNotTextAsText) {
    // The byte 0xE9 on its own is not valid UTF-8, so this folder name cannot be printed as-is.
    const fs::path odd = root / "conf\xe9ig";
    const Autostart entry(odd, app_id, system_root);
    // A folder where the entry goes: it cannot be written, and it cannot be removed.
    const fs::path in_the_way = odd / "autostart" / "app.orvalo.Presence.desktop";
    // A folder with a child sits where the entry file belongs, so both writing and removing fail.
    fs::create_directories(in_the_way / "inside");
    auto on = entry.enable({"/usr/bin/orvalo-presence"});
    auto off = entry.disable();
    ASSERT_FALSE(on.has_value());
    ASSERT_FALSE(off.has_value());
    // Both failure sentences must be valid UTF-8, with the bad byte replaced by the three-byte
    // U+FFFD sequence.
    for (const std::string& sentence : {on.error(), off.error()}) {
        SCOPED_TRACE(sentence);
        EXPECT_TRUE(g_utf8_validate(sentence.c_str(), -1, nullptr));
        EXPECT_NE(sentence.find("conf\xef\xbf\xbdig"), std::string::npos); // U+FFFD in its place
    }
}

} // namespace autostart_test
} // namespace presence
