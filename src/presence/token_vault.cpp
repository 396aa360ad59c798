/*
 * Writes where the link is kept as JSON for the page, or null when that is unknown.
 */
#include "presence/token_vault.hpp"

namespace presence {

nlohmann::ordered_json to_json(const std::optional<LinkPlace>& place) {
    if (!place) {
        return nullptr;
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    switch (place->kept) {
    case LinkKept::Keyring:
        out["kept"] = "keyring";
        break;
    case LinkKept::PrivateFile:
        out["kept"] = "file";
        // Only the private-file case names a folder.
        out["folder"] = place->folder;
        break;
    case LinkKept::ThisRunOnly:
        out["kept"] = "session";
        break;
    }
    return out;
}

} // namespace presence
