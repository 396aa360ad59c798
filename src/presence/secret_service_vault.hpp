#pragma once

#include <memory>
#include <string>

#include "presence/token_vault.hpp"

namespace presence {

// The device token in the desktop's Secret Service (the login keyring), as one item of the schema
// named `schema_name` with the attribute kind = "device-token", in the default collection.
//
// Only its first load (or an erase that comes first) may ask the user anything: a locked keyring is
// then offered to the desktop's own unlock prompt, once. Otherwise a locked keyring, a missing
// default collection, no provider and no session bus are all reported as errors.
std::shared_ptr<TokenVault> make_secret_service_vault(std::string schema_name);

// Whether a Secret Service answers on the session bus (it may still be locked).
bool secret_service_present();

} // namespace presence
