/*
 * Gives the JSON form of a LinkPlace, and the time-less load and store that a LinkStore offers
 * when used alone.
 */
#include "presence/link/token_vault.hpp"

#include <chrono>

namespace presence {

nlohmann::ordered_json to_json(const std::optional<LinkPlace>& place) {
    if (!place) {
        return nullptr;
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // Only the file form carries the folder.
    switch (place->kept) {
    case LinkKept::Keyring:
        out["kept"] = "keyring";
        break;
    case LinkKept::PrivateFile:
        out["kept"] = "file";
        out["folder"] = place->folder;
        break;
    case LinkKept::ThisRunOnly:
        out["kept"] = "session";
        break;
    }
    // A keyring place never shows a reason, even if one was set; for the other kinds an empty
    // reason is left out.
    if (place->kept != LinkKept::Keyring && !place->reason.empty()) {
        out["reason"] = place->reason;
    }
    return out;
}

std::expected<std::optional<std::string>, std::string> LinkStore::load() {
    auto loaded = load_link();
    if (!loaded) {
        return std::unexpected(std::move(loaded.error()));
    }
    // Nothing saved maps to an empty optional, not an error.
    if (!*loaded) {
        return std::optional<std::string>();
    }
    return std::optional<std::string>(std::move((*loaded)->token));
}

std::expected<void, std::string> LinkStore::store(std::string_view token) {
    // The save time is the system clock in whole milliseconds since the epoch; 1.5 s after the
    // epoch stores 1500.
    const auto now =
        std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    return store_link({std::string(token), now.time_since_epoch().count()});
}

} // namespace presence
