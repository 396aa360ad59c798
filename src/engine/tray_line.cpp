/*
 * Turns the engine's state, message and now-playing record into the tray tooltip's single line.
 */
#include "engine/tray_line.hpp"

#include <nlohmann/json.hpp>

#include "engine/sentences.hpp"
#include "support/strict_json.hpp"

namespace orvalo::engine {

std::string tray_line(std::string_view state, std::string_view message,
                      std::string_view now_playing_json) {
    if (state == "disabled") {
        return std::string(sentences::tray_presence_off);
    }
    if (state == "needsDiscordToken") {
        return std::string(sentences::tray_not_linked);
    }
    if (state == "connected") {
        // The live line needs a connected state and an object whose title and author are both
        // strings. Bad, empty or partial JSON falls back to the message. Example:
        // {"title":"A","author":"B"} gives "Live on Discord: A — B".
        const auto track = strict_json::parse(now_playing_json);
        if (track && track->is_object() && track->value("title", nlohmann::json()).is_string() &&
            track->value("author", nlohmann::json()).is_string()) {
            return std::string(sentences::tray_live) + (*track)["title"].get<std::string>() +
                   " \u2014 " + (*track)["author"].get<std::string>();
        }
    }
    return std::string(message);
}

} // namespace orvalo::engine
