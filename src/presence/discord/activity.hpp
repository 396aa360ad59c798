#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "presence/common/card_options.hpp"
#include "presence/common/track.hpp"

namespace presence {

// Discord measures the texts of an activity as JavaScript strings, in UTF-16 code units, and
// refuses a SET_ACTIVITY with a text line outside these bounds.
inline constexpr std::size_t discord_text_limit = 128;
inline constexpr std::size_t discord_text_minimum = 2;
// The most a link may hold: a button's url, and the links of the title, the artist and the artwork.
inline constexpr std::size_t discord_button_url_limit = 512;
inline constexpr std::size_t discord_link_limit = 256;

// Trims Unicode white space from both ends and uses `fallback` (untrimmed) when nothing is left.
// The result keeps at most 128 UTF-16 code units, cut only between characters (a character keeps
// its marks, joiners and modifiers, and a surrogate pair is never split); a result shorter than 2
// units is padded with spaces, which Discord keeps and the card does not show. Bytes that are not
// valid UTF-8 become U+FFFD.
std::string discord_text(std::string_view text, std::string_view fallback);

// The number of UTF-16 code units `text` takes, as Discord counts it.
std::size_t utf16_length(std::string_view text);

// The "listening" activity Discord shows for `track`. `now_seconds` is the wall-clock time in
// whole seconds since the Unix epoch (0 before it); `service_base_url` is the origin the
// "Open Orvalo" button and the artwork link lead to. `member_list` picks the text the member list
// shows after "Listening to"; the default adds nothing. Keys are sorted, so the compact dump
// lists them in ascending order.
nlohmann::json build_activity_json(const NowPlayingTrack& track, std::uint64_t now_seconds,
                                   std::string_view service_base_url,
                                   MemberListShows member_list = MemberListShows::Orvalo);

} // namespace presence
