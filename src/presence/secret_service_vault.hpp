#pragma once

#include <memory>
#include <string>

#include "presence/token_vault.hpp"

namespace presence {

// The device token in the desktop's Secret Service (the login keyring), as one item of the schema
// named `schema_name` with the attribute kind = "device-token", in the default collection.
//
// It never asks the user anything: a locked keyring, a missing default collection, no provider
// and no session bus are all reported as errors, so the link then lasts for this run only.
std::shared_ptr<TokenVault> make_secret_service_vault(std::string schema_name);

} // namespace presence
