/*
 * Reads and writes small per-user files through GLib. Folders are forced to 0700 and files are
 * replaced whole at 0600. On read, a missing file is told apart from one that could not be read.
 */
#include "presence/private_file.hpp"

#include <glib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "support/glib_handle.hpp"

namespace presence {

std::expected<void, std::string> make_private_folder(const std::filesystem::path& folder) {
    // g_mkdir_with_parents leaves an existing folder's mode alone, so chmod forces 0700 in that
    // case too; errno belongs to whichever call failed.
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0 || ::chmod(folder.c_str(), 0700) != 0) {
        return std::unexpected(std::string(std::strerror(errno)));
    }
    return {};
}

std::expected<void, std::string> write_private_file(const std::filesystem::path& file,
                                                    std::string_view bytes) {
    orvalo::GErrorPtr error;
    // CONSISTENT: a temporary file renamed over the old one; DURABLE: flushed before that.
    const gboolean written =
        g_file_set_contents_full(file.c_str(), bytes.data(), static_cast<gssize>(bytes.size()),
                                 static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT |
                                                                    G_FILE_SET_CONTENTS_DURABLE),
                                 0600, orvalo::GErrorOut(error));
    if (!written) {
        return std::unexpected(orvalo::error_text(error, "unknown error"));
    }
    return {};
}

std::expected<std::optional<std::string>, std::string>
read_private_file(const std::filesystem::path& file) {
    gchar* raw = nullptr;
    gsize length = 0;
    orvalo::GErrorPtr error;
    const gboolean read =
        g_file_get_contents(file.c_str(), &raw, &length, orvalo::GErrorOut(error));
    orvalo::GCharPtr contents(raw);
    if (!read) {
        // Only "no such file" becomes an empty optional; a permission problem or any other read
        // failure is an error.
        if (error && g_error_matches(error.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
            return std::optional<std::string>();
        }
        return std::unexpected(orvalo::error_text(error, "unknown error"));
    }
    // The explicit length keeps any NUL bytes in the file.
    return std::optional<std::string>(std::string(contents.get(), length));
}

} // namespace presence
