/*
 * Clears the page's local storage at most once, when the engine's link-place record says the link
 * is kept in the keyring or a file.
 */
#include "window/stale_copy_sweep.hpp"

#include <nlohmann/json.hpp>

#include "support/strict_json.hpp"

namespace orvalo {

void StaleCopySweep::after_link_place(std::string_view place) {
    auto parsed = strict_json::parse(place);
    // Input that fails strict parsing becomes null, so it counts as not lasting.
    const nlohmann::json record = parsed ? std::move(*parsed) : nlohmann::json();
    const bool lasts = record.is_object() && record.contains("kept") &&
                       (record["kept"] == "keyring" || record["kept"] == "file");
    if (lasts && pending()) {
        swept_ = true;
        storage_->clear_local_storage();
    }
}

} // namespace orvalo
