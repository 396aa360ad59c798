/*
 * Reads and writes the presence key file with GKeyFile, refusing anything that is not a regular
 * file of at most 64 KiB, or that does not parse. Reading runs read_settings_text, then
 * read_key_file, then settings_in, and each key falls back to its default on its own. change
 * re-reads the file, applies the caller's edit to a copy, and sets only the keys that differ
 * (write_changes). It then writes the whole text through write_private_file to the path that
 * write_target resolves links to. load prints an unusable file's sentence only when it differs
 * from the last one, and change refuses to write over such a file.
 */
#include "presence/settings/settings_store.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "presence/settings/config_home.hpp"
#include "support/glib_handle.hpp"
#include "support/private_files.hpp"

namespace presence {

namespace {

// Users see these names and edit them by hand; a renamed one makes an existing file fall back to
// that key's default.
constexpr const char* group = "Presence";
constexpr const char* start_at_login_key = "StartAtLogin";
constexpr const char* keep_running_key = "KeepRunning";
constexpr const char* tray_with_window_key = "TrayWithWindow";
constexpr const char* member_list_shows_key = "MemberListShows";
constexpr const char* when_paused_key = "WhenPaused";
constexpr const char* hidden_texts_key = "HiddenTexts";
constexpr const char* private_until_key = "PrivateUntil";

// An open descriptor, closed on every way out.
struct OpenFile {
    int fd;
    explicit OpenFile(int opened) : fd(opened) {}
    // A failed open leaves fd negative, and then nothing is closed.
    ~OpenFile() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // Without copying, no two OpenFile objects own the same descriptor, so it cannot be closed
    // twice.
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
};

std::string too_large() {
    return "it is larger than 64 KiB";
}

// Larger than any settings file a person writes; a file beyond it is not one.
constexpr std::size_t size_limit = 64 * 1024;

// The file's bytes, nothing when there is none, or why it cannot be used. A symbolic link is
// followed (a dotfile manager's link to the user's own copy), but only a regular file is read:
// opened without waiting, so a pipe or a device put in its place is refused at once instead of
// holding the engine in open() or read().
std::expected<std::optional<std::string>, std::string>
read_settings_text(const std::filesystem::path& file) {
    // With O_NONBLOCK, opening a FIFO that has no writer returns at once; the S_ISREG check below
    // then refuses it. O_NOCTTY keeps a terminal device from becoming the controlling terminal.
    const OpenFile opened(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    const int fd = opened.fd;
    if (fd < 0) {
        // errno is read straight after open, before anything can change it. A missing file returns
        // an empty optional, which means defaults and no problem.
        if (errno == ENOENT) {
            return std::optional<std::string>();
        }
        return std::unexpected(orvalo::private_files::describe({.error_number = errno}));
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return std::unexpected(orvalo::private_files::describe({.error_number = errno}));
    }
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(orvalo::private_files::describe(
            {.kind = orvalo::private_files::Failure::Kind::NotAFile}));
    }
    // The size is checked before anything is allocated or read: a 70000-byte file is refused here.
    if (static_cast<std::uint64_t>(info.st_size) > size_limit) {
        return std::unexpected(too_large());
    }
    // One byte more than allowed tells a file that grew since fstat.
    std::string text(size_limit + 1, '\0');
    // The loop reads until end of file or until all 65537 bytes are filled, and retries a read
    // interrupted by a signal. A file that was 64 KiB at fstat and has since grown fills every
    // byte and is refused below.
    std::size_t have = 0;
    while (have < text.size()) {
        const ssize_t got = ::read(fd, text.data() + have, text.size() - have);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::unexpected(orvalo::private_files::describe({.error_number = errno}));
        }
        if (got == 0) {
            break;
        }
        have += static_cast<std::size_t>(got);
    }
    if (have > size_limit) {
        return std::unexpected(too_large());
    }
    // Cuts the buffer down to the bytes actually read, so the parser never sees the trailing zero
    // bytes.
    text.resize(have);
    return std::optional<std::string>(std::move(text));
}

// The file as GLib parsed it, nothing when there is none, or why it cannot be used.
struct KeyFileRead {
    orvalo::GKeyFilePtr keys;
    std::optional<std::string> failure;
};

// Three outcomes: a failure sentence, no file (null keys and no failure), or parsed keys. Callers
// test `failure` first.
KeyFileRead read_key_file(const std::filesystem::path& file) {
    auto text = read_settings_text(file);
    if (!text) {
        return {nullptr, std::move(text.error())};
    }
    if (!*text) {
        return {nullptr, std::nullopt};
    }
    orvalo::GKeyFilePtr keys(g_key_file_new());
    orvalo::GErrorPtr error;
    // With comments and translations kept, g_key_file_to_data in change writes them back, so
    // hand-written notes survive a save.
    const auto flags =
        static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS);
    if (g_key_file_load_from_data(keys.get(), (*text)->data(), (*text)->size(), flags,
                                  orvalo::GErrorOut(error))) {
        return {std::move(keys), std::nullopt};
    }
    // "unknown error" is the fallback text for when GLib gives no message.
    return {nullptr, orvalo::error_text(error, "unknown error")};
}

// Where a write goes: the file itself, or, when it is a symbolic link (to the user's dotfiles),
// the file the link leads to, so that the link stays and the new contents land in the target's
// own folder. A link to a link is followed to its end; a folder that is a link is followed too.
std::filesystem::path write_target(const std::filesystem::path& file) {
    // Example: if settings.ini links to ../dotfiles/presence.ini, that relative target is joined
    // to settings.ini's own folder.
    std::error_code error;
    std::filesystem::path target = file;
    // A loop of links stops after 40 hops, and the last path reached is used. A failing is_symlink
    // check also ends the loop.
    for (int hops = 0; hops < 40 && std::filesystem::is_symlink(target, error); ++hops) {
        std::filesystem::path next = std::filesystem::read_symlink(target, error);
        // If a link cannot be read, the write goes to the path as given.
        if (error) {
            return file;
        }
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
    // weakly_canonical resolves links in the folder part, so a folder that is itself a link
    // becomes its real path. If that fails, the unresolved target is kept.
    const std::filesystem::path folder =
        std::filesystem::weakly_canonical(target.parent_path(), error);
    return error ? target : folder / target.filename();
}

// Any error (a missing group or key, or a value GLib does not read as a boolean) gives the
// fallback.
bool read_bool(GKeyFile* keys, const char* key, bool fallback) {
    orvalo::GErrorPtr error;
    const gboolean value = g_key_file_get_boolean(keys, group, key, orvalo::GErrorOut(error));
    return error ? fallback : value != FALSE;
}

template <typename Value>
Value read_word(GKeyFile* keys, const char* key, Value fallback,
                std::optional<Value> (*from)(std::string_view)) {
    // A missing key gives null here, and a word that `from` does not know gives nothing; both end
    // as the fallback.
    orvalo::GCharPtr word(g_key_file_get_string(keys, group, key, nullptr));
    if (!word) {
        return fallback;
    }
    return from(word.get()).value_or(fallback);
}

// A missing key gives an empty list. Entries are taken as the file holds them, with no length
// limit or tidying.
std::vector<std::string> read_texts(GKeyFile* keys, const char* key) {
    gsize length = 0;
    orvalo::CHandle<gchar*, g_strfreev> texts(
        g_key_file_get_string_list(keys, group, key, &length, nullptr));
    std::vector<std::string> out;
    for (gsize i = 0; texts && i < length; ++i) {
        out.emplace_back(texts.get()[i]);
    }
    return out;
}

// A value that is not an integer, or one below private_until_turned_off, falls back to the
// default; set() applies the same lower bound to new values.
std::int64_t read_private_until(GKeyFile* keys, std::int64_t fallback) {
    orvalo::GErrorPtr error;
    const gint64 value =
        g_key_file_get_int64(keys, group, private_until_key, orvalo::GErrorOut(error));
    return error || value < private_until_turned_off ? fallback : value;
}

// Each key falls back on its own, so one bad value does not reset the others.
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
    settings.hidden_texts = read_texts(keys, hidden_texts_key);
    settings.private_until = read_private_until(keys, defaults.private_until);
    return settings;
}

// Sets only what differs, so a key the user wrote that still means the same stays as written.
bool write_changes(GKeyFile* keys, const PresenceSettings& before, const PresenceSettings& after) {
    // A false result lets change skip writing altogether when the edit left every value as it was.
    bool changed = false;
    auto set_bool = [&](const char* key, bool old_value, bool new_value) {
        if (old_value != new_value) {
            g_key_file_set_boolean(keys, group, key, new_value);
            changed = true;
        }
    };
    // Compares the written names, so a choice that did not change leaves its line in the file
    // untouched.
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
    // Any difference rewrites the whole list.
    if (before.hidden_texts != after.hidden_texts) {
        std::vector<const gchar*> texts;
        for (const std::string& text : after.hidden_texts) {
            texts.push_back(text.c_str());
        }
        g_key_file_set_string_list(keys, group, hidden_texts_key, texts.data(), texts.size());
        changed = true;
    }
    if (before.private_until != after.private_until) {
        g_key_file_set_int64(keys, group, private_until_key, after.private_until);
        changed = true;
    }
    return changed;
}

// This is load's sentence, shown while the defaults stand in for an unreadable file.
std::string unusable_file(const std::filesystem::path& file, const std::string& why) {
    return "Your settings file " + orvalo::display_path(file.c_str()) + " could not be read (" +
           why +
           "), so the default settings are in use. Fix or remove the file to change them here.";
}

// This is change's sentence: a file that cannot be read is not replaced, because saving would drop
// whatever the user wrote there.
std::string change_refused(const std::filesystem::path& file, const std::string& why) {
    return "This change was not saved: your settings file " + orvalo::display_path(file.c_str()) +
           " could not be read (" + why +
           "), and saving would replace what you wrote there. Fix or remove the file, then try "
           "again.";
}

// The path named here is file_, the one the user knows, even when the write went to a link's
// target.
std::string not_saved(const std::filesystem::path& file, const std::string& why) {
    return "This change was not saved: " + orvalo::display_path(file.c_str()) +
           " could not be written (" + why + ").";
}

} // namespace

SettingsStore::SettingsStore(std::filesystem::path file) : file_(std::move(file)) {}

std::filesystem::path SettingsStore::target() const {
    return write_target(file_);
}

std::filesystem::path SettingsStore::default_file(std::string_view app_id) {
    return user_config_home() / std::string(app_id) / "settings.ini";
}

// last_reported_ is mutable so that this const method can remember the last sentence printed and
// keep stderr from repeating it on every load.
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
    // Clearing the memory means a problem that comes back after the file was fine is printed
    // again, even if its sentence is the same.
    last_reported_.clear();
    return {read.keys ? settings_in(read.keys.get()) : PresenceSettings{}, std::nullopt};
}

std::expected<PresenceSettings, std::string>
SettingsStore::change(const std::function<void(PresenceSettings&)>& edit) const {
    KeyFileRead read = read_key_file(file_);
    if (read.failure) {
        return std::unexpected(change_refused(file_, *read.failure));
    }
    // With no file, editing starts from an empty key file. A first change to KeepRunning, for
    // example, writes just "[Presence]" and "KeepRunning=true".
    orvalo::GKeyFilePtr keys =
        read.keys ? std::move(read.keys) : orvalo::GKeyFilePtr(g_key_file_new());
    const PresenceSettings before = settings_in(keys.get());
    PresenceSettings after = before;
    edit(after);
    // Nothing differs, so nothing is written and the file's timestamp stays as it was.
    if (!write_changes(keys.get(), before, after)) {
        return after;
    }
    gsize length = 0;
    orvalo::GCharPtr text(g_key_file_to_data(keys.get(), &length, nullptr));
    // The target is resolved at write time, so a link made after the store was built is followed.
    const std::filesystem::path target = this->target();
    if (auto written = orvalo::private_files::write_private_file(
            target.parent_path(), target.filename().string(), std::string_view(text.get(), length));
        !written) {
        return std::unexpected(not_saved(file_, orvalo::private_files::describe(written.error())));
    }
    return after;
}

} // namespace presence
