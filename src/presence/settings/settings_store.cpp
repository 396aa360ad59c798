#include "presence/settings/settings_store.hpp"

#include <glib.h>

#include <cstdio>
#include <utility>

#include "presence/settings/config_home.hpp"
#include "support/glib_handle.hpp"
#include "support/private_files.hpp"

namespace presence {

namespace {

constexpr const char* group = "Presence";
constexpr const char* start_at_login_key = "StartAtLogin";
constexpr const char* keep_running_key = "KeepRunning";
constexpr const char* tray_with_window_key = "TrayWithWindow";
constexpr const char* member_list_shows_key = "MemberListShows";
constexpr const char* when_paused_key = "WhenPaused";

// The file as GLib parsed it, nothing when there is none, or why it cannot be used.
struct KeyFileRead {
    orvalo::GKeyFilePtr keys;
    std::optional<std::string> failure;
};

KeyFileRead read_key_file(const std::filesystem::path& file) {
    orvalo::GKeyFilePtr keys(g_key_file_new());
    orvalo::GErrorPtr error;
    const auto flags =
        static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS);
    if (g_key_file_load_from_file(keys.get(), file.c_str(), flags, orvalo::GErrorOut(error))) {
        return {std::move(keys), std::nullopt};
    }
    if (error && g_error_matches(error.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
        return {nullptr, std::nullopt};
    }
    return {nullptr, orvalo::error_text(error, "unknown error")};
}

bool read_bool(GKeyFile* keys, const char* key, bool fallback) {
    orvalo::GErrorPtr error;
    const gboolean value = g_key_file_get_boolean(keys, group, key, orvalo::GErrorOut(error));
    return error ? fallback : value != FALSE;
}

template <typename Value>
Value read_word(GKeyFile* keys, const char* key, Value fallback,
                std::optional<Value> (*from)(std::string_view)) {
    orvalo::GCharPtr word(g_key_file_get_string(keys, group, key, nullptr));
    if (!word) {
        return fallback;
    }
    return from(word.get()).value_or(fallback);
}

PresenceSettings settings_in(GKeyFile* keys) {
    const PresenceSettings defaults;
    PresenceSettings settings;
    settings.start_at_login = read_bool(keys, start_at_login_key, defaults.start_at_login);
    settings.keep_running = read_bool(keys, keep_running_key, defaults.keep_running);
    settings.tray_with_window = read_bool(keys, tray_with_window_key, defaults.tray_with_window);
    settings.member_list_shows =
        read_word(keys, member_list_shows_key, defaults.member_list_shows, parse_member_list_shows);
    settings.when_paused =
        read_word(keys, when_paused_key, defaults.when_paused, parse_when_paused);
    return settings;
}

// Sets only what differs, so a key the user wrote that still means the same stays as written.
bool write_changes(GKeyFile* keys, const PresenceSettings& before, const PresenceSettings& after) {
    bool changed = false;
    auto set_bool = [&](const char* key, bool old_value, bool new_value) {
        if (old_value != new_value) {
            g_key_file_set_boolean(keys, group, key, new_value);
            changed = true;
        }
    };
    auto set_word = [&](const char* key, std::string_view old_word, std::string_view new_word) {
        if (old_word != new_word) {
            g_key_file_set_string(keys, group, key, std::string(new_word).c_str());
            changed = true;
        }
    };
    set_bool(start_at_login_key, before.start_at_login, after.start_at_login);
    set_bool(keep_running_key, before.keep_running, after.keep_running);
    set_bool(tray_with_window_key, before.tray_with_window, after.tray_with_window);
    set_word(member_list_shows_key, member_list_shows_name(before.member_list_shows),
             member_list_shows_name(after.member_list_shows));
    set_word(when_paused_key, when_paused_name(before.when_paused),
             when_paused_name(after.when_paused));
    return changed;
}

std::string unusable_file(const std::filesystem::path& file, const std::string& why) {
    return "Your settings file " + orvalo::display_path(file.c_str()) + " could not be read (" +
           why +
           "), so the default settings are in use. Fix or remove the file to change them here.";
}

std::string change_refused(const std::filesystem::path& file, const std::string& why) {
    return "This change was not saved: your settings file " + orvalo::display_path(file.c_str()) +
           " could not be read (" + why +
           "), and saving would replace what you wrote there. Fix or remove the file, then try "
           "again.";
}

std::string not_saved(const std::filesystem::path& file, const std::string& why) {
    return "This change was not saved: " + orvalo::display_path(file.c_str()) +
           " could not be written (" + why + ").";
}

} // namespace

SettingsStore::SettingsStore(std::filesystem::path file) : file_(std::move(file)) {}

std::filesystem::path SettingsStore::default_file(std::string_view app_id) {
    return user_config_home() / std::string(app_id) / "settings.ini";
}

LoadedSettings SettingsStore::load() const {
    KeyFileRead read = read_key_file(file_);
    if (read.failure) {
        std::string problem = unusable_file(file_, *read.failure);
        if (problem != last_reported_) {
            std::fprintf(stderr, "orvalo-presence: %s\n", problem.c_str());
            last_reported_ = problem;
        }
        return {PresenceSettings{}, std::move(problem)};
    }
    last_reported_.clear();
    return {read.keys ? settings_in(read.keys.get()) : PresenceSettings{}, std::nullopt};
}

std::expected<PresenceSettings, std::string>
SettingsStore::change(const std::function<void(PresenceSettings&)>& edit) const {
    KeyFileRead read = read_key_file(file_);
    if (read.failure) {
        return std::unexpected(change_refused(file_, *read.failure));
    }
    orvalo::GKeyFilePtr keys =
        read.keys ? std::move(read.keys) : orvalo::GKeyFilePtr(g_key_file_new());
    const PresenceSettings before = settings_in(keys.get());
    PresenceSettings after = before;
    edit(after);
    if (!write_changes(keys.get(), before, after)) {
        return after;
    }
    gsize length = 0;
    orvalo::GCharPtr text(g_key_file_to_data(keys.get(), &length, nullptr));
    if (auto written = orvalo::private_files::write_private_file(
            file_.parent_path(), file_.filename().string(), std::string_view(text.get(), length));
        !written) {
        return std::unexpected(not_saved(file_, orvalo::private_files::describe(written.error())));
    }
    return after;
}

} // namespace presence
