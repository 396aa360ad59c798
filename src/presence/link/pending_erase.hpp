#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace presence {

// The stores that may still hold a link the user unlinked, because they refused (or could not be
// reached for) its erase.
struct StaleCopies {
    bool keyring = false;
    bool file = false;

    bool any() const { return keyring || file; }
};

// Remembers StaleCopies across runs, so that an unlinked link is erased before the next load
// instead of coming back. The record is `folder`/unlink-pending (folder 0700, file 0600, replaced
// whole, kept as the link file is): it names stores, never a link.
class PendingErase {
public:
    explicit PendingErase(std::filesystem::path folder);

    // What the record says; a record that cannot be read or understood counts as every store.
    StaleCopies read() const;
    // Replaces the record; nothing stale removes it.
    std::expected<void, std::string> write(StaleCopies stale) const;

private:
    std::filesystem::path folder_;
};

} // namespace presence
