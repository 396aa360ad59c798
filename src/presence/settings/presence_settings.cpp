/*
 * Checks one named setting and its JSON value from the settings page, applies it through
 * SettingsStore, and returns the resulting record. Each key has its own checker, which returns
 * either the typed value or a sentence naming what the key accepts. The accepted value becomes a
 * closure that SettingsStore::change runs on a freshly read copy of the file. "startAtLogin" takes
 * a separate path because it also moves the autostart entry. Every successful change ends with
 * read(), so the returned record takes start_at_login from the entry, not from the file.
 */
#include "presence/settings/presence_settings.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <utility>

#include "presence/common/private_listening.hpp"

namespace presence {

namespace {

std::string no_such_setting(std::string_view key) {
    return "Orvalo Presence has no setting called \u201c" + std::string(key) + "\u201d.";
}

std::string takes(std::string_view key, std::string_view what) {
    return "The setting \u201c" + std::string(key) + "\u201d takes " + std::string(what) + ".";
}

// Only a JSON string that `from` recognises is accepted. A number, null or an unknown word all get
// the same sentence listing `allowed`, so callers pass the words the user can type.
template <typename Value>
std::expected<Value, std::string> word_value(std::string_view key, const nlohmann::json& value,
                                             std::optional<Value> (*from)(std::string_view),
                                             std::string_view allowed) {
    if (value.is_string()) {
        if (auto chosen = from(value.get_ref<const std::string&>())) {
            return *chosen;
        }
    }
    return std::unexpected(takes(key, allowed));
}

// Far more than anyone hides by hand; the list travels whole on the bus and in the file.
constexpr std::size_t hide_list_limit = 500;
// size() counts bytes, not characters: a text of 200 three-byte UTF-8 characters is 600 bytes and
// is refused.
constexpr std::size_t hidden_text_limit = 500; // bytes

std::expected<std::vector<std::string>, std::string> hide_list_value(std::string_view key,
                                                                     const nlohmann::json& value) {
    // The sentence spells out 500 twice, once for each limit above, so it has to follow any change
    // to them.
    const auto refused = [key] {
        return std::unexpected(takes(key, "a list of up to 500 texts of up to 500 bytes each"));
    };
    // The length is checked before the loop, so an oversized array is refused without copying any
    // entry.
    if (!value.is_array() || value.size() > hide_list_limit) {
        return refused();
    }
    std::vector<std::string> entries;
    for (const nlohmann::json& entry : value) {
        if (!entry.is_string() || entry.get_ref<const std::string&>().size() > hidden_text_limit) {
            return refused();
        }
        entries.push_back(entry.get<std::string>());
    }
    // The limits above apply to the list as sent; only the entries that pass them go on to
    // tidy_hide_list.
    return tidy_hide_list(entries);
}

// nlohmann stores a non-negative integer parsed from JSON as unsigned, so that case is
// range-checked against the int64 maximum (2^63 is refused). A signed value passes only if it is
// no lower than private_until_turned_off. A float such as 1.5, or a string, is refused.
std::expected<std::int64_t, std::string> private_until_value(std::string_view key,
                                                             const nlohmann::json& value) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            if (value.get<std::uint64_t>() <=
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return static_cast<std::int64_t>(value.get<std::uint64_t>());
            }
        } else if (value.get<std::int64_t>() >= private_until_turned_off) {
            return value.get<std::int64_t>();
        }
    }
    return std::unexpected(takes(key, "0 (off), -1 (until turned off) or a time in Unix seconds"));
}

} // namespace

// ordered_json keeps insertion order, so the page receives the keys in this order. "problem"
// becomes JSON null when there is none.
nlohmann::ordered_json to_json(const SettingsRecord& record) {
    nlohmann::ordered_json json;
    json["startAtLogin"] = record.settings.start_at_login;
    json["keepRunning"] = record.settings.keep_running;
    json["trayWithWindow"] = record.settings.tray_with_window;
    json["memberListShows"] = member_list_shows_name(record.settings.member_list_shows);
    json["whenPaused"] = when_paused_name(record.settings.when_paused);
    json["hiddenTexts"] = record.settings.hidden_texts;
    json["privateUntil"] = record.settings.private_until;
    json["problem"] = record.problem ? nlohmann::ordered_json(*record.problem) : nullptr;
    return json;
}

PresenceSettingsKeeper::PresenceSettingsKeeper(SettingsStore store, Autostart autostart,
                                               std::vector<std::string> login_command)
    : store_(std::move(store)), autostart_(std::move(autostart)),
      login_command_(std::move(login_command)) {}

// The file is loaded again on each call rather than cached. If the file is unusable, the defaults
// come back together with the problem sentence, and start_at_login is still taken from the entry.
SettingsRecord PresenceSettingsKeeper::read() const {
    LoadedSettings loaded = store_.load();
    loaded.settings.start_at_login = autostart_.enabled();
    return {loaded.settings, std::move(loaded.problem)};
}

std::expected<SettingsRecord, std::string>
PresenceSettingsKeeper::set(std::string_view key, const nlohmann::json& value) {
    // Each branch below only checks the value and builds this edit. Nothing is written until
    // store_.change, so a refused value leaves the file untouched.
    std::function<void(PresenceSettings&)> edit;
    if (key == "startAtLogin" || key == "keepRunning" || key == "trayWithWindow") {
        if (!value.is_boolean()) {
            return std::unexpected(takes(key, "true or false"));
        }
        const bool on = value.get<bool>();
        // "startAtLogin" leaves before the shared write because it must also move the autostart
        // entry, and undo the file change if that fails.
        if (key == "startAtLogin") {
            return set_start_at_login(on);
        }
        if (key == "keepRunning") {
            edit = [on](PresenceSettings& s) { s.keep_running = on; };
        } else {
            edit = [on](PresenceSettings& s) { s.tray_with_window = on; };
        }
    } else if (key == "memberListShows") {
        auto shows = word_value(key, value, parse_member_list_shows, "orvalo, artist or title");
        if (!shows) {
            return std::unexpected(shows.error());
        }
        edit = [shows = *shows](PresenceSettings& s) { s.member_list_shows = shows; };
    } else if (key == "whenPaused") {
        auto paused = word_value(key, value, parse_when_paused, "keep or clear-after-5-min");
        if (!paused) {
            return std::unexpected(paused.error());
        }
        edit = [paused = *paused](PresenceSettings& s) { s.when_paused = paused; };
    } else if (key == "hiddenTexts") {
        auto texts = hide_list_value(key, value);
        if (!texts) {
            return std::unexpected(texts.error());
        }
        edit = [texts = std::move(*texts)](PresenceSettings& s) { s.hidden_texts = texts; };
    } else if (key == "privateUntil") {
        auto until = private_until_value(key, value);
        if (!until) {
            return std::unexpected(until.error());
        }
        edit = [until = *until](PresenceSettings& s) { s.private_until = until; };
    } else {
        return std::unexpected(no_such_setting(key));
    }
    // change reads the file again itself, so anything edited by hand since the last read is kept
    // alongside this edit.
    if (auto saved = store_.change(edit); !saved) {
        return std::unexpected(saved.error());
    }
    // Built with read() rather than from change's result, so start_at_login shows the entry's
    // state.
    return read();
}

// settings.ini first: a file that must not be written over stops the change before the login
// entry moves. The entry is the truth of the switch, so when it cannot be written the file's
// value goes back to what it was.
std::expected<SettingsRecord, std::string> PresenceSettingsKeeper::set_start_at_login(bool on) {
    // Set inside the edit from the file as change re-read it, so a rollback restores what the file
    // held, not what an earlier read() showed.
    bool was = false;
    auto saved = store_.change([&](PresenceSettings& s) {
        was = s.start_at_login;
        s.start_at_login = on;
    });
    if (!saved) {
        return std::unexpected(saved.error());
    }
    auto entry = on ? autostart_.enable(login_command_) : autostart_.disable();
    // On failure the file's value is set back to `was`. The rollback's own result is discarded, so
    // the caller sees the entry's sentence even if the restore also failed.
    if (!entry) {
        (void)store_.change([was](PresenceSettings& s) { s.start_at_login = was; });
        return std::unexpected(entry.error());
    }
    return read();
}

} // namespace presence
