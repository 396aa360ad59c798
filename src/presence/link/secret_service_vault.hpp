#pragma once

#include <memory>
#include <string>

#include "presence/link/token_vault.hpp"

namespace presence {

// The device link in the desktop's Secret Service (the login keyring), as one item of the schema
// named `schema_name` with the attribute kind = "device-token", in the default collection; its
// secret is the link with its time.
//
// Only its first load (or an erase that comes first) may ask the user anything: a locked keyring is
// then offered to the desktop's own unlock prompt, once. Otherwise a locked keyring, a missing
// default collection, no provider and no session bus are all reported as errors.
std::shared_ptr<LinkStore> make_secret_service_vault(std::string schema_name);

// Whether a keyring can hold the link: a Secret Service answers on the session bus and has a
// default collection (it may still be locked). One without a default collection counts as none.
bool default_keyring_present();

} // namespace presence
