#pragma once

#include <string>
#include <string_view>

// The status record as both processes read it: the engine writes it (the Status property, the
// answers of the status commands), the window passes it to the page and, while no engine answers,
// writes one of its own.
namespace orvalo::bus {

// The two states the window itself may report while no engine answers.
inline constexpr std::string_view state_connecting = "connecting";
inline constexpr std::string_view state_needs_discord_token = "needsDiscordToken";

// What the window keeps of the last status the engine announced.
struct StatusGist {
    bool enabled = true;
    bool paired = false;
    std::string now_playing = "null"; // the track's JSON text
};

// The switch, the link and the track of a status record's text; the defaults when it is not one.
StatusGist read_status_gist(std::string_view status_json);

// The record the page sees while no engine answers: the last switch, link and track known, the
// sentence as the message. Linked, the player stays, the track dimmed as the engine's own holds
// show it, and its status line says why; without a link, the link screen shows the sentence as
// the reason it cannot connect.
std::string stand_in_status(const StatusGist& last, std::string_view sentence);

} // namespace orvalo::bus
