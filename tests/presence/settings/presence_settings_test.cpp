/*
 * Builds a fresh PresenceSettingsKeeper over a scratch folder each time, with its settings store,
 * its login-entry writer and a separate system folder all rooted there. Each test calls set with a
 * key and a JSON value. It folds the answer into a one-line JSON record or an "error: " sentence,
 * then checks the files on disk and what a second, newly built keeper reads back. Comparing
 * against a keeper that holds nothing in memory shows that every answer rests on settings.ini and
 * the login entry alone.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "presence/settings/presence_settings.hpp"
#include "scratch_folder.hpp"

// The settings view's record and its one way to change a setting: the page's keys and words,
// values of the wrong kind refused with a sentence and nothing written, "Start at login" read
// from the login entry itself, and settings.ini and the entry never left disagreeing after a
// refusal.

namespace presence {
namespace presence_settings_test {

namespace fs = std::filesystem;
using nlohmann::json;

using testing::whole_file;

class PresenceSettingsTest : public ::testing::Test {
protected:
    // The system folder has to exist before any test runs, because the sandbox case later drops a
    // marker file into it.
    void SetUp() override { fs::create_directories(root / "system"); }

    // Returns a new keeper on every call, so any check made through it reads back only what
    // earlier calls wrote to disk.
    PresenceSettingsKeeper keeper() const {
        return PresenceSettingsKeeper(
            SettingsStore(ini()),
            Autostart(root / "config", "app.orvalo.Presence", root / "system"),
            {"/usr/bin/orvalo-presence-engine"});
    }
    fs::path ini() const { return root / "config" / "app.orvalo.Presence" / "settings.ini"; }
    fs::path entry() const { return root / "config" / "autostart" / "app.orvalo.Presence.desktop"; }
    // Turns success and refusal into one string, so a table of cases can compare either kind of
    // answer with a single EXPECT_EQ; a refusal is prefixed with "error: ".
    static std::string record(const std::expected<SettingsRecord, std::string>& result) {
        return result ? to_json(*result).dump() : "error: " + result.error();
    }

    testing::ScratchFolder scratch{"orvalo-keeper"};
    // The scratch folder is declared first so it exists before root is taken from it, since
    // members are set up in declaration order.
    const fs::path root = scratch.path();
};

TEST_F(PresenceSettingsTest, TheRecordNamesEveryChoiceWithThePagesKeysAndWords) {
    // A keeper over an empty folder gives every flag false, the member list "orvalo", pause
    // "keep", an empty hide list, privateUntil 0 and a null problem.
    EXPECT_EQ(to_json(keeper().read()).dump(),
              R"({"startAtLogin":false,"keepRunning":false,"trayWithWindow":false,)"
              R"("memberListShows":"orvalo",)"
              R"("whenPaused":"keep","hiddenTexts":[],"privateUntil":0,"problem":null})");
    // Every field set away from its default, plus a problem sentence, shows each key's JSON
    // spelling. The output order is not the field order given here: trayWithWindow comes before
    // memberListShows.
    const SettingsRecord all{{.start_at_login = true,
                              .keep_running = true,
                              .member_list_shows = MemberListShows::Artist,
                              .when_paused = WhenPaused::ClearAfterFiveMinutes,
                              .tray_with_window = true,
                              .hidden_texts = {"Björk", "Song 2"},
                              .private_until = -1},
                             "Your settings file could not be read."};
    EXPECT_EQ(to_json(all).dump(),
              R"({"startAtLogin":true,"keepRunning":true,"trayWithWindow":true,)"
              R"("memberListShows":"artist",)"
              R"("whenPaused":"clear-after-5-min","hiddenTexts":["Björk","Song 2"],)"
              R"("privateUntil":-1,"problem":"Your settings file could not be read."})");
}

TEST_F(PresenceSettingsTest, EachSettingChangesByItsKeyAndAWrongValueChangesNothing) {
    const char* hide_list_takes =
        "error: The setting \u201chiddenTexts\u201d takes a list of up to "
        "500 texts of up to 500 bytes each.";
    const char* private_until_takes =
        "error: The setting \u201cprivateUntil\u201d takes 0 (off), -1 "
        "(until turned off) or a time in Unix seconds.";
    // Each case starts with no config folder at all. An answer starting with "error: " must match
    // exactly, and any other answer only has to contain the changed part of the record.
    struct Case {
        const char* key;
        json value;
        const char* answer; // the record's changed part, or the start of the sentence
    };
    const Case cases[] = {
        {"keepRunning", true, R"("keepRunning":true)"},
        {"trayWithWindow", true, R"("trayWithWindow":true)"},
        {"memberListShows", "title", R"("memberListShows":"title")"},
        {"memberListShows", "artist", R"("memberListShows":"artist")"},
        {"whenPaused", "clear-after-5-min", R"("whenPaused":"clear-after-5-min")"},
        {"trayWithWindow", "on",
         "error: The setting \u201ctrayWithWindow\u201d takes true or false."},
        // The hide list is kept trimmed, without empty entries or repeats in any case.
        {"hiddenTexts", json::array({" Björk ", "", "BJÖRK", "Song 2", "  "}),
         R"("hiddenTexts":["Björk","Song 2"])"},
        {"hiddenTexts", json::array(), R"("hiddenTexts":[])"},
        {"privateUntil", 1'765'000'000, R"("privateUntil":1765000000)"},
        {"privateUntil", -1, R"("privateUntil":-1)"},
        {"hiddenTexts", "Björk", hide_list_takes},
        {"hiddenTexts", json::array({"Björk", 2}), hide_list_takes},
        {"hiddenTexts", json::array({std::string(501, 'x')}), hide_list_takes},
        {"privateUntil", -2, private_until_takes},
        {"privateUntil", 1.5, private_until_takes},
        {"privateUntil", "3600", private_until_takes},
        {"KeepRunning", true,
         "error: Orvalo Presence has no setting called \u201cKeepRunning\u201d."},
        {"problem", nullptr, "error: Orvalo Presence has no setting called \u201cproblem\u201d."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
        // Removing the config folder resets both settings.ini and the login entry, so each case
        // starts from defaults and a refused one can be checked to have created nothing.
        fs::remove_all(root / "config");
        auto keeper_now = keeper();
        const std::string answer = record(keeper_now.set(c.key, c.value));
        if (std::string_view(c.answer).starts_with("error: ")) {
            EXPECT_EQ(answer, c.answer);
            // A refusal must not even create the folder, so the value is checked before any file
            // work begins.
            EXPECT_FALSE(fs::exists(root / "config"));
        } else {
            EXPECT_NE(answer.find(c.answer), std::string::npos) << answer;
            // The answer from set is the whole record, and it must equal what a fresh keeper reads
            // back, so the returned record and the saved file cannot drift apart.
            EXPECT_EQ(to_json(keeper().read()).dump(), answer);
        }
    }
}

TEST_F(PresenceSettingsTest, StartAtLoginIsTheLoginEntrysRealState) {
    auto keeper_now = keeper();
    // A find result of 1 puts the key right after the opening brace, as the record's first member.
    EXPECT_EQ(record(keeper_now.set("startAtLogin", true)).find(R"("startAtLogin":true)"), 1u);
    EXPECT_TRUE(fs::exists(entry()));
    // settings.ini holds only the changed key; the other settings at their defaults are not
    // written out.
    EXPECT_EQ(whole_file(ini()), "[Presence]\nStartAtLogin=true\n");

    // The desktop's own tools switch it off: the view shows it off though the file says on.
    std::ofstream(entry(), std::ios::app) << "Hidden=true\n";
    // Appending Hidden=true by hand makes the entry count as off, so the view follows the entry
    // even though settings.ini still says true.
    EXPECT_FALSE(keeper().read().settings.start_at_login);
    // On again rewrites the entry; off removes it.
    EXPECT_TRUE(keeper_now.set("startAtLogin", true).has_value());
    EXPECT_TRUE(keeper().read().settings.start_at_login);
    EXPECT_EQ(record(keeper_now.set("startAtLogin", false)).find(R"("startAtLogin":false)"), 1u);
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_EQ(whole_file(ini()), "[Presence]\nStartAtLogin=false\n");
}

TEST_F(PresenceSettingsTest, ARefusedChangeLeavesTheFileAndTheLoginEntryAgreeing) {
    // A broken settings.ini stops the change before the login entry moves.
    fs::create_directories(ini().parent_path());
    // A key line before any group header makes the file broken, so read reports a problem and
    // falls back to the defaults.
    std::ofstream(ini()) << "StartAtLogin=true\n";
    auto keeper_now = keeper();
    const SettingsRecord read = keeper_now.read();
    ASSERT_TRUE(read.problem.has_value());
    EXPECT_FALSE(read.settings.start_at_login);
    const std::string refused = record(keeper_now.set("startAtLogin", true));
    // rfind with position 0 equal to 0 is a prefix test.
    EXPECT_EQ(refused.rfind("error: This change was not saved: your settings file", 0), 0u)
        << refused;
    EXPECT_FALSE(fs::exists(entry()));
    // The broken file is left byte for byte as it was, and the login entry is never created.
    EXPECT_EQ(whole_file(ini()), "StartAtLogin=true\n");

    // Inside a Flatpak the entry cannot be written, and settings.ini goes back to off.
    fs::remove(ini());
    // With this marker in the system folder, the answer to turning startAtLogin on names Flatpak
    // instead of writing the entry.
    std::ofstream(root / "system" / ".flatpak-info") << "[Application]\n";
    const std::string sandboxed = record(keeper_now.set("startAtLogin", true));
    EXPECT_NE(sandboxed.find("Flatpak"), std::string::npos) << sandboxed;
    EXPECT_FALSE(fs::exists(entry()));
    // settings.ini ends up with login start off, so the file never claims a start at login that
    // the entry could not provide.
    EXPECT_FALSE(SettingsStore(ini()).load().settings.start_at_login);
}

} // namespace presence_settings_test
} // namespace presence
