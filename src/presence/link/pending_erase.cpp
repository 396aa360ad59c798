/*
 * Keeps the set of stores that still owe an erase as a small private file of lines, one "keyring"
 * or "file" line per stale store. read turns that file back into StaleCopies, treating a failed
 * read, an unknown line or an empty record as both stores; write replaces the record or, when
 * nothing is stale, removes it.
 */
#include "presence/link/pending_erase.hpp"

#include <string_view>
#include <utility>

#include "support/private_files.hpp"

namespace presence {

namespace {

namespace files = orvalo::private_files;

constexpr const char* record_name = "unlink-pending";
// The longest record names both stores.
constexpr std::size_t record_limit = 64;
// Each store is one whole line. read accepts them in any order and repeated, so "file\nkeyring\n"
// reads as both stores.
constexpr std::string_view keyring_line = "keyring\n";
constexpr std::string_view file_line = "file\n";

} // namespace

PendingErase::PendingErase(std::filesystem::path folder) : folder_(std::move(folder)) {}

StaleCopies PendingErase::read() const {
    const auto contents = files::read_private_file(folder_, record_name, record_limit);
    if (!contents) {
        // An unlinked link coming back is worse than asking for a new one.
        return {.keyring = true, .file = true};
    }
    // The read succeeded but found no record, so no store is stale.
    if (!*contents) {
        return {};
    }
    const std::string_view text = **contents;
    StaleCopies stale;
    std::string_view rest = text;
    // Consumes whole lines from the front. A leftover that is not exactly one of the two lines,
    // such as "keyring" without its newline, counts as both stores.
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
    // A record that exists but names nothing is not taken as nothing stale; only a missing record
    // means that.
    if (!stale.any()) {
        return {.keyring = true, .file = true};
    }
    return stale;
}

std::expected<void, std::string> PendingErase::write(StaleCopies stale) const {
    if (!stale.any()) {
        if (auto removed = files::remove_private_file(folder_, record_name); !removed) {
            return std::unexpected("the pending unlink could not be cleared: " +
                                   files::describe(removed.error()));
        }
        return {};
    }
    // Keyring first, then file: {true, true} writes "keyring\nfile\n", 13 bytes, well under
    // record_limit.
    std::string text;
    if (stale.keyring) {
        text += keyring_line;
    }
    if (stale.file) {
        text += file_line;
    }
    if (auto written = files::write_private_file(folder_, record_name, text); !written) {
        return std::unexpected("the pending unlink could not be recorded: " +
                               files::describe(written.error()));
    }
    return {};
}

} // namespace presence
