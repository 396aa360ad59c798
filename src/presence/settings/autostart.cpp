/*
 * Turns start at login on and off through a desktop entry at
 * <config_home>/autostart/<app_id>.desktop. enable() builds the Exec value with
 * desktop_exec_value, merges the standard keys into any entry already there and rewrites the file
 * whole. enabled() reads Hidden and X-GNOME-Autostart-enabled back, and disable() deletes the
 * file. Inside a Flatpak, detected by a .flatpak-info file under system_root, enable fails with a
 * sentence pointing to the desktop's settings, enabled reports off and disable does nothing.
 */
#include "presence/settings/autostart.hpp"

#include <glib.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "presence/settings/config_home.hpp"
#include "support/glib_handle.hpp"

namespace presence {

namespace {

// GLib's name for the "Desktop Entry" group, where every key here is read and written.
constexpr const char* entry_group = G_KEY_FILE_DESKTOP_GROUP;

constexpr std::string_view sandboxed_sentence =
    "Start at login cannot be turned on from inside a Flatpak. Add Orvalo Presence to your "
    "desktop's startup applications in its settings instead.";

// The characters after which the desktop entry format wants an argument quoted.
constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
// Inside double quotes these four keep a backslash before them.
constexpr std::string_view escaped_in_quotes = "\"`$\\";

std::string not_written(const std::filesystem::path& file, const std::string& why) {
    return "Start at login could not be turned on: " + orvalo::display_path(file.c_str()) +
           " could not be written (" + why + ").";
}

// Nullptr for a missing, unreadable or malformed entry, and the load error is discarded.
orvalo::GKeyFilePtr load_entry(const std::filesystem::path& file, GKeyFileFlags flags) {
    orvalo::GKeyFilePtr keys(g_key_file_new());
    if (!g_key_file_load_from_file(keys.get(), file.c_str(), flags, nullptr)) {
        return nullptr;
    }
    return keys;
}

} // namespace

std::expected<std::string, std::string>
desktop_exec_value(const std::vector<std::string>& command) {
    // An empty command or an empty program path is refused before anything is written.
    if (command.empty() || command.front().empty()) {
        return std::unexpected(std::string("Start at login needs the program's path."));
    }
    std::string value;
    for (const std::string& argument : command) {
        for (const char c : argument) {
            // Bytes below 0x20 and DEL are refused, while bytes of 0x80 and above pass, so UTF-8
            // paths are kept.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                return std::unexpected(
                    std::string("Start at login cannot name a program whose path or arguments "
                                "hold control characters."));
            }
        }
        if (!value.empty()) {
            value += ' ';
        }
        // An empty argument is quoted so that it still counts as one argument, written as "".
        const bool quoted =
            argument.empty() || argument.find_first_of(reserved) != std::string::npos;
        if (quoted) {
            value += '"';
        }
        for (const char c : argument) {
            // A literal % is doubled in every argument, quoted or not, so the desktop does not
            // read it as a field code; "--x=50%" becomes "--x=50%%".
            if (c == '%') {
                value += "%%";
                continue;
            }
            // For example, /opt/a b/$run is quoted for its space and $, and is written as "/opt/a
            // b/\$run".
            if (quoted && escaped_in_quotes.find(c) != std::string_view::npos) {
                value += '\\';
            }
            value += c;
        }
        if (quoted) {
            value += '"';
        }
    }
    return value;
}

Autostart::Autostart(std::filesystem::path config_home, std::string_view app_id,
                     std::filesystem::path system_root)
    : file_(config_home / "autostart" / (std::string(app_id) + ".desktop")), app_id_(app_id),
      system_root_(std::move(system_root)) {}

Autostart Autostart::for_user(std::string_view app_id) {
    return Autostart(user_config_home(), app_id);
}

bool Autostart::sandboxed() const {
    std::error_code failed;
    // An error while checking counts as not sandboxed.
    return std::filesystem::exists(system_root_ / ".flatpak-info", failed);
}

bool Autostart::enabled() const {
    if (sandboxed()) {
        return false;
    }
    // Loaded without keeping comments, since only two booleans are read.
    const orvalo::GKeyFilePtr keys = load_entry(file_, G_KEY_FILE_NONE);
    if (!keys || !g_key_file_has_group(keys.get(), entry_group)) {
        return false;
    }
    // A key that is missing or not a boolean leaves the entry as the desktop reads it: started.
    const auto flag = [&](const char* key, bool fallback) {
        orvalo::GErrorPtr error;
        const gboolean value =
            g_key_file_get_boolean(keys.get(), entry_group, key, orvalo::GErrorOut(error));
        return error ? fallback : value != FALSE;
    };
    // Started unless Hidden is true or X-GNOME-Autostart-enabled is false, so an entry with
    // neither key counts as on.
    return !flag(G_KEY_FILE_DESKTOP_KEY_HIDDEN, false) && flag("X-GNOME-Autostart-enabled", true);
}

std::expected<void, std::string> Autostart::enable(const std::vector<std::string>& command) const {
    if (sandboxed()) {
        return std::unexpected(std::string(sandboxed_sentence));
    }
    auto exec = desktop_exec_value(command);
    if (!exec) {
        return std::unexpected(exec.error());
    }
    // Comments and translations are kept so that an existing entry's other keys and languages
    // survive the rewrite; a missing or unreadable file starts a blank entry.
    orvalo::GKeyFilePtr keys = load_entry(
        file_, static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS));
    if (!keys) {
        keys.reset(g_key_file_new());
    }
    GKeyFile* entry = keys.get();
    g_key_file_set_string(entry, entry_group, G_KEY_FILE_DESKTOP_KEY_TYPE,
                          G_KEY_FILE_DESKTOP_TYPE_APPLICATION);
    g_key_file_set_string(entry, entry_group, G_KEY_FILE_DESKTOP_KEY_NAME, "Orvalo Presence");
    g_key_file_set_string(entry, entry_group, G_KEY_FILE_DESKTOP_KEY_COMMENT,
                          "Keeps your Discord profile showing what you hear on Orvalo");
    g_key_file_set_string(entry, entry_group, G_KEY_FILE_DESKTOP_KEY_ICON, app_id_.c_str());
    g_key_file_set_string(entry, entry_group, G_KEY_FILE_DESKTOP_KEY_EXEC, exec->c_str());
    g_key_file_set_boolean(entry, entry_group, G_KEY_FILE_DESKTOP_KEY_TERMINAL, FALSE);
    g_key_file_set_boolean(entry, entry_group, "X-GNOME-Autostart-enabled", TRUE);
    // Dropping Hidden, together with the enabled flag above, makes enabled() read the entry as on.
    g_key_file_remove_key(entry, entry_group, G_KEY_FILE_DESKTOP_KEY_HIDDEN, nullptr);

    // The folder is the user's, shared with other programs: made when missing, its mode left alone.
    if (g_mkdir_with_parents(file_.parent_path().c_str(), 0700) != 0) {
        return std::unexpected(not_written(file_, std::strerror(errno)));
    }
    gsize length = 0;
    orvalo::GCharPtr text(g_key_file_to_data(entry, &length, nullptr));
    // A desktop entry holds nothing private: it gets the usual mode, replaced whole and flushed.
    orvalo::GErrorPtr error;
    if (!g_file_set_contents_full(file_.c_str(), text.get(), static_cast<gssize>(length),
                                  static_cast<GFileSetContentsFlags>(
                                      G_FILE_SET_CONTENTS_CONSISTENT | G_FILE_SET_CONTENTS_DURABLE),
                                  0644, orvalo::GErrorOut(error))) {
        return std::unexpected(not_written(file_, orvalo::error_text(error, "unknown error")));
    }
    return {};
}

std::expected<void, std::string> Autostart::disable() const {
    if (sandboxed()) {
        // enable() never writes while sandboxed, so turning off reports success without touching
        // the file.
        return {};
    }
    std::error_code failed;
    // A file that is already gone sets no error, so disabling twice succeeds.
    std::filesystem::remove(file_, failed);
    if (failed) {
        return std::unexpected(
            "Start at login could not be turned off: " + orvalo::display_path(file_.c_str()) +
            " could not be removed (" + orvalo::valid_utf8(failed.message()) + ").");
    }
    return {};
}

} // namespace presence
