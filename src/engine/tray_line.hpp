#pragma once

#include <string>
#include <string_view>

namespace orvalo::engine {

// The status as the tray's tooltip says it in one line: the live track ("Live on Discord: title —
// artist"), "Presence off", "Not linked", or the engine's own sentence for the states between.
// `now_playing_json` is the engine's NowPlaying property: the track's record, or empty.
std::string tray_line(std::string_view state, std::string_view message,
                      std::string_view now_playing_json);

} // namespace orvalo::engine
