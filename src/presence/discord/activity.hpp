#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "presence/common/card_options.hpp"
#include "presence/common/track.hpp"

namespace presence {

// Most code points Discord shows in one text line of an activity.
inline constexpr std::size_t discord_text_limit = 128;

// Trims Unicode white space from both ends, uses `fallback` (untrimmed) when nothing is left,
// then keeps the first 128 code points. Bytes that are not valid UTF-8 count as one code point
// each and are never read past.
std::string discord_text(std::string_view text, std::string_view fallback);

// The "listening" activity Discord shows for `track`. `now_seconds` is the wall-clock time in
// whole seconds since the Unix epoch (0 before it); `service_base_url` is the origin the
// "Open Orvalo" button and the artwork link lead to. `member_list` picks the text the member list
// shows after "Listening to"; the default adds nothing. Keys are sorted, so the compact dump
// lists them in ascending order.
nlohmann::json build_activity_json(const NowPlayingTrack& track, std::uint64_t now_seconds,
                                   std::string_view service_base_url,
                                   MemberListShows member_list = MemberListShows::Orvalo);

} // namespace presence
