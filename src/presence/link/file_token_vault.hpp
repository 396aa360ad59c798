#pragma once

#include <filesystem>
#include <memory>

#include "presence/link/token_vault.hpp"

namespace presence {

// The device link in a private file, for desktops without a keyring to keep it in: `folder` is
// made 0700 and the link (with its time) is written to `folder`/device-link, mode 0600, by a new
// file that is flushed to disk and renamed over the old one, so a crash leaves the old link or
// the new one, never a torn file. A file that cannot be read or does not hold a well-formed link
// is an error and stays where it is; so is a file or folder that belongs to another user or is a
// symbolic link.
std::shared_ptr<LinkStore> make_file_token_vault(std::filesystem::path folder);

// $XDG_STATE_HOME/<app_id>, or ~/.local/state/<app_id> when XDG_STATE_HOME is unset or relative.
std::filesystem::path default_token_folder(std::string_view app_id);

} // namespace presence
