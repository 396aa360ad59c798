#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace presence {

// The program's entry among the desktop's login programs,
// <config home>/autostart/<app id>.desktop (XDG autostart). The file is the one truth of whether
// the program starts at login: a file the desktop's own tools removed, hid (`Hidden=true`) or
// switched off (`X-GNOME-Autostart-enabled=false`) reads as off.
//
// Inside a Flatpak (a /.flatpak-info file under `system_root`) the host's autostart folder is not
// the program's to write: turning it on answers with a sentence, and nothing is read or removed.
class Autostart {
public:
    Autostart(std::filesystem::path config_home, std::string_view app_id,
              std::filesystem::path system_root = "/");

    // For this user: $XDG_CONFIG_HOME (or ~/.config), this machine's root.
    static Autostart for_user(std::string_view app_id);

    const std::filesystem::path& file() const { return file_; }
    bool sandboxed() const;

    // Whether the desktop will start the program at login. A file that cannot be read counts as
    // off: the desktop cannot read it either.
    bool enabled() const;

    // Writes the entry that runs `command` at login: the program's absolute path, then its
    // arguments, quoted as desktop entries require. Other keys and comments of an entry already
    // there are kept; a hidden or switched-off one is switched on. The error is a sentence.
    std::expected<void, std::string> enable(const std::vector<std::string>& command) const;

    // Removes the entry; nothing there is success.
    std::expected<void, std::string> disable() const;

private:
    std::filesystem::path file_;
    std::string app_id_;
    std::filesystem::path system_root_;
};

// One Exec= value for `command` (before the key file's own escaping): each argument that holds a
// character the desktop entry format reserves is put in double quotes with ", `, $ and \ escaped
// inside, and every % is doubled. Nothing when an argument cannot be written there (a control
// character, or no program).
std::expected<std::string, std::string> desktop_exec_value(const std::vector<std::string>& command);

} // namespace presence
