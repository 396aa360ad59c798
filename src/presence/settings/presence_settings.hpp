#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "presence/settings/autostart.hpp"
#include "presence/settings/settings_store.hpp"

namespace presence {

// What the settings view shows: the choices in force and, when settings.ini could not be used,
// the sentence that says so. `settings.start_at_login` is the login entry's real state, whatever
// the file says, since the desktop's own tools may have removed or switched off the entry.
struct SettingsRecord {
    PresenceSettings settings;
    std::optional<std::string> problem;
};

// The page's record: keys "startAtLogin", "keepRunning", "trayWithWindow", "memberListShows"
// ("orvalo", "artist" or "title"), "whenPaused" ("keep" or "clear-after-5-min"), "hiddenTexts"
// (the hide list), "privateUntil" (0, -1 or Unix seconds) and "problem" (a sentence, or null).
nlohmann::ordered_json to_json(const SettingsRecord& record);

// The user's settings as one place to read and change them: settings.ini for the choices, the
// desktop's autostart folder for "Start at login". Used from one thread (the engine's main loop).
class PresenceSettingsKeeper {
public:
    // `login_command` is what the login entry runs: the installed engine's absolute path and its
    // arguments.
    PresenceSettingsKeeper(SettingsStore store, Autostart autostart,
                           std::vector<std::string> login_command);

    SettingsRecord read() const;

    // Changes one setting, named as the page's record names it, to `value` (a boolean for
    // "startAtLogin", "keepRunning" and "trayWithWindow", one of the allowed words for
    // "memberListShows" and "whenPaused", an array of texts for "hiddenTexts" (kept trimmed,
    // without empty entries or repeats), an integer for "privateUntil"). Returns the record
    // afterwards, or the sentence for why nothing changed.
    std::expected<SettingsRecord, std::string> set(std::string_view key,
                                                   const nlohmann::json& value);

private:
    std::expected<SettingsRecord, std::string> set_start_at_login(bool on);

    SettingsStore store_;
    Autostart autostart_;
    std::vector<std::string> login_command_;
};

} // namespace presence
