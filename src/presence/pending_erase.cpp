/*
 * Keeps a small record, in the folder given, of which stale copies (keyring, file) still await
 * erasing. read() turns the record into StaleCopies and leans toward erasing both whenever the
 * record cannot be read or understood. write() replaces the record, or removes it when nothing is
 * stale.
 */
#include "presence/pending_erase.hpp"

#include <string_view>
#include <utility>

#include "presence/private_file.hpp"

namespace presence {

namespace {

constexpr const char* record_name = "unlink-pending";
constexpr std::string_view keyring_line = "keyring\n";
constexpr std::string_view file_line = "file\n";

} // namespace

PendingErase::PendingErase(std::filesystem::path folder)
    : folder_(std::move(folder)), file_(folder_ / record_name) {}

StaleCopies PendingErase::read() const {
    const auto contents = read_private_file(file_);
    if (!contents) {
        // An unlinked link coming back is worse than asking for a new one.
        return {.keyring = true, .file = true};
    }
    // No record at all means nothing is pending.
    if (!*contents) {
        return {};
    }
    const std::string_view text = **contents;
    StaleCopies stale;
    std::string_view rest = text;
    // Lines may come in any order and may repeat, so "file\nkeyring\n" gives both; an unknown
    // line, or a last line without its newline, makes both stale.
    while (!rest.empty()) {
        if (rest.starts_with(keyring_line)) {
            stale.keyring = true;
            rest.remove_prefix(keyring_line.size());
        } else if (rest.starts_with(file_line)) {
            stale.file = true;
            rest.remove_prefix(file_line.size());
        } else {
            return {.keyring = true, .file = true};
        }
    }
    // An empty file names nothing, so it too is treated as both stale.
    if (!stale.any()) {
        return {.keyring = true, .file = true};
    }
    return stale;
}

std::expected<void, std::string> PendingErase::write(StaleCopies stale) const {
    if (!stale.any()) {
        std::error_code failed;
        // Removing a file that is already gone sets no error, so clearing twice succeeds.
        std::filesystem::remove(file_, failed);
        if (failed) {
            return std::unexpected("the pending unlink could not be cleared: " + failed.message());
        }
        return {};
    }
    std::string text;
    if (stale.keyring) {
        text += keyring_line;
    }
    if (stale.file) {
        text += file_line;
    }
    if (auto made = make_private_folder(folder_); !made) {
        return std::unexpected("the pending unlink could not be recorded: " + made.error());
    }
    if (auto written = write_private_file(file_, text); !written) {
        return std::unexpected("the pending unlink could not be recorded: " + written.error());
    }
    return {};
}

} // namespace presence
