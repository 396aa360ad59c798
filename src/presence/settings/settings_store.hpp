#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "presence/common/card_options.hpp"

namespace presence {

// The user's choices. Each default keeps the program behaving as it always has.
struct PresenceSettings {
    bool start_at_login = false;
    bool keep_running = false;
    MemberListShows member_list_shows = MemberListShows::Orvalo;
    WhenPaused when_paused = WhenPaused::Keep;
    bool tray_with_window = false;
    std::vector<std::string> hidden_texts = {}; // see CardOptions
    std::int64_t private_until = 0;             // see CardOptions

    bool operator==(const PresenceSettings&) const = default;
};

// The settings as read, and when the file could not be used, the sentence that says so.
struct LoadedSettings {
    PresenceSettings settings;
    std::optional<std::string> problem;
};

// The user's choices in a key file the user may also edit by hand:
//
//   [Presence]
//   StartAtLogin=false                  true | false
//   KeepRunning=false                   true | false
//   TrayWithWindow=false                true | false
//   MemberListShows=orvalo              orvalo | artist | title
//   WhenPaused=keep                     keep | clear-after-5-min
//   HiddenTexts=                        texts separated by ";" (a literal one written "\;")
//   PrivateUntil=0                      0 | Unix seconds | -1 (until turned off)
//
// A missing file, group or key is the default; a value that is not one of the allowed ones is
// that key's default. Everything else in the file (other groups and keys, comments, translations)
// is kept on every write. A file that exists but cannot be read or parsed gives the defaults and
// a sentence, and is never written over: what the user wrote stays until they fix or remove it.
// Only a regular file of at most 64 KiB is read; anything else in its place (a pipe, a device, a
// folder, a larger file) is such a file, refused without waiting on it. The file or its folder
// may be a symbolic link (dotfile managers keep the user's copy elsewhere): it is read through
// the link, and a write replaces the file the link leads to, in that file's own folder, so the
// link stays.
// Not thread-safe: one thread (the engine's main loop) reads and writes it.
class SettingsStore {
public:
    explicit SettingsStore(std::filesystem::path file);

    // $XDG_CONFIG_HOME/<app_id>/settings.ini (~/.config when XDG_CONFIG_HOME is unset).
    static std::filesystem::path default_file(std::string_view app_id);

    // The settings as the file holds them now. A file that cannot be used also prints one line
    // on stderr (once for as long as the same sentence holds).
    LoadedSettings load() const;

    // Reads the file as it is now, lets `edit` change the settings, and writes back only the keys
    // whose value changed, whole and atomically (a temporary file flushed and renamed over the old
    // one; folder 0700, file 0600). Returns the settings now in force, or the sentence for why
    // nothing was saved (a file that cannot be read or parsed, a folder that cannot be written).
    std::expected<PresenceSettings, std::string>
    change(const std::function<void(PresenceSettings&)>& edit) const;

    const std::filesystem::path& file() const { return file_; }
    // The file a write replaces: file() itself, or where its links lead.
    std::filesystem::path target() const;

private:
    std::filesystem::path file_;
    mutable std::string last_reported_;
};

} // namespace presence
