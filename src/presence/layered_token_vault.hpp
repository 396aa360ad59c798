#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "presence/pending_erase.hpp"
#include "presence/token_vault.hpp"

namespace presence {

// Where the device link lasts, asked on every call: in the keyring whenever a Secret Service
// answers, in the private file only while none does. A link found in the file once a keyring is
// there is moved into the keyring, and the file goes only after the keyring confirmed the write.
// A keyring that is there but refuses (locked, the unlock declined) is not bypassed: the link
// then lasts for this run, as a bearer credential must not fall back to a file the user did not
// need.
//
// An erase a store refuses is remembered in `pending_erase`: the next load erases that store
// first and reads nothing from it, and a link stored there successfully before then supersedes
// the record, as the user's newer change.
struct LinkStores {
    std::shared_ptr<TokenVault> keyring;
    std::shared_ptr<TokenVault> file;
    std::function<bool()> keyring_present; // a Secret Service answers on the session bus
    std::optional<PendingErase> pending_erase;
};

std::shared_ptr<TokenVault> make_layered_token_vault(LinkStores stores);

} // namespace presence
