#pragma once

#include <filesystem>
#include <memory>

#include "presence/token_vault.hpp"

namespace presence {

// The device token in a private file, for desktops without any Secret Service: `folder` is made
// 0700 and the token is written to `folder`/device-link, mode 0600, by a temporary file that is
// flushed to disk and renamed over the old one, so a crash leaves the old link or the new one,
// never a torn file. A file that cannot be read or does not hold a well-formed token is an error
// and stays where it is.
std::shared_ptr<TokenVault> make_file_token_vault(std::filesystem::path folder);

// $XDG_STATE_HOME/<app_id>, or ~/.local/state/<app_id> when XDG_STATE_HOME is unset or relative.
std::filesystem::path default_token_folder(std::string_view app_id);

} // namespace presence
