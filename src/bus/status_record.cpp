/*
 * Reads the parts of an engine status record that the window keeps, and builds the window's own
 * record from them while no engine answers. Bad JSON and values of the wrong type fall back to the
 * StatusGist defaults, so both functions always return a result.
 */
#include "bus/status_record.hpp"

#include <nlohmann/json.hpp>

#include "support/strict_json.hpp"

namespace orvalo::bus {

StatusGist read_status_gist(std::string_view status_json) {
    auto parsed = strict_json::parse(status_json);
    const nlohmann::json record = parsed ? std::move(*parsed) : nlohmann::json();
    StatusGist gist;
    if (record.is_object()) {
        // A key counts only when it is present and boolean; otherwise the field keeps its default,
        // so "enabled":"yes" leaves enabled true.
        const auto flag = [&record](const char* key, bool fallback) {
            const auto found = record.find(key);
            return found != record.end() && found->is_boolean() ? found->get<bool>() : fallback;
        };
        gist.enabled = flag("enabled", gist.enabled);
        gist.paired = flag("paired", gist.paired);
        const auto track = record.find("nowPlaying");
        if (track != record.end() && track->is_object()) {
            gist.now_playing = track->dump();
        }
    }
    return gist;
}

std::string stand_in_status(const StatusGist& last, std::string_view sentence) {
    // ordered_json keeps insertion order, so the keys appear in the order they are written here.
    nlohmann::ordered_json record;
    record["state"] = std::string(last.paired ? state_connecting : state_needs_discord_token);
    record["message"] = std::string(sentence);
    record["enabled"] = last.enabled;
    record["platform"] = "Linux";
    record["paired"] = last.paired;
    // Without a link, nowPlaying is null; a stored track that fails to parse or is not an object
    // also gives null.
    auto track = last.paired ? strict_json::parse(last.now_playing)
                             : std::expected<nlohmann::json, std::string>(nullptr);
    record["nowPlaying"] =
        track && track->is_object() ? nlohmann::ordered_json(*track) : nlohmann::ordered_json();
    return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace orvalo::bus
