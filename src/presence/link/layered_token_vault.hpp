#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "presence/link/pending_erase.hpp"
#include "presence/link/token_vault.hpp"

namespace presence {

// Where the device link lasts, asked on every call: in the keyring whenever one can hold it, in
// the private file only while none can (no Secret Service, or one without a default collection).
// A link found in the file once a keyring is there is moved into the keyring, and the file goes
// only after the keyring confirmed the write. A keyring that is there but refuses (locked, the
// unlock declined) is not bypassed: the link then lasts for this run, as a bearer credential must
// not fall back to a file the user did not need.
//
// A keyring may be there in one run and gone in the next, so each store keeps the link's time
// and, when both hold one, the newer wins. An unlink first records both stores in
// `pending_erase`, then erases what it can reach and records what is left (a store that refused,
// a keyring that was not there): the next load erases those first and reads nothing from them,
// and a link stored there successfully before then supersedes the record, as the user's newer
// change.
struct LinkStores {
    std::shared_ptr<LinkStore> keyring;
    std::shared_ptr<LinkStore> file;
    std::function<bool()> keyring_present; // a keyring can hold the link (it may be locked)
    std::optional<PendingErase> pending_erase;
    // Milliseconds since the epoch, the time a stored link is saved with; empty: the system clock.
    std::function<std::int64_t()> now_ms;
};

std::shared_ptr<TokenVault> make_layered_token_vault(LinkStores stores);

} // namespace presence
