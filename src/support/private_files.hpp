#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Folders and files only this user may read: the device link, the record of an unlink still to
// carry out, the page's website data. Every step works on descriptors opened without following a
// symbolic link in the last place of the path, so a link or a folder put there by someone else
// is refused rather than followed, and nothing that belongs to another user is used.
namespace orvalo::private_files {

// Why a step failed, for the caller to word.
struct Failure {
    enum class Kind {
        System,     // the system's error number says why
        NotOwned,   // the folder or file belongs to another user
        NotAFolder, // something other than a folder stands where the folder goes
        NotAFile,   // something other than a regular file stands where the file goes
        TooLarge,   // the file is larger than the caller reads
    };
    Kind kind = Kind::System;
    int error_number = 0;
};

// What went wrong in a few words, lower case, for the end of a sentence
// ("no space left on the device", "the folder is read-only").
std::string describe(const Failure& failure);

// Makes `folder` and any missing parent, and leaves the folder itself owned by this user and
// readable by this user only (0700), narrowing the mode of one that already exists.
std::expected<void, Failure> make_private_folder(const std::filesystem::path& folder);

// Replaces `folder`/`name` whole with `bytes`, mode 0600: the folder is made private first, the
// bytes go to a new file beside it, are flushed to disk and renamed over the old name, and the
// folder is flushed after the rename, so a crash leaves the old contents or the new, never a
// torn file or a lost rename.
std::expected<void, Failure> write_private_file(const std::filesystem::path& folder,
                                                std::string_view name, std::string_view bytes);

// The whole of `folder`/`name`, or nothing when the folder or the file does not exist. The file
// must be a regular file owned by this user, in a folder owned by this user, and at most
// `size_limit` bytes.
std::expected<std::optional<std::string>, Failure>
read_private_file(const std::filesystem::path& folder, std::string_view name,
                  std::size_t size_limit);

// Removes `folder`/`name` and flushes the folder, so the removal outlives a crash. Nothing to
// remove is a success.
std::expected<void, Failure> remove_private_file(const std::filesystem::path& folder,
                                                 std::string_view name);

} // namespace orvalo::private_files
