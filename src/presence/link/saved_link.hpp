#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "presence/link/token_vault.hpp"

namespace presence {

// How a store writes a link: {"deviceToken":"…","savedAt":<ms>}.
std::string encode_saved_link(const SavedLink& link);

// A link as encode_saved_link wrote it, or a bare token as earlier versions wrote it (saved at 0);
// nullopt for anything else, or a token that breaks the device-token rule.
std::optional<SavedLink> decode_saved_link(std::string_view text);

} // namespace presence
