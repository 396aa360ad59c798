#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "presence/common/card_options.hpp"
#include "presence/common/track.hpp"

// What the user keeps off Discord: tracks on the hide list, and everything during a private
// session.
namespace presence {

// `text` as the hide list compares it: without white space at either end, case-folded and in
// compatibility-composed form, so "  BJÖRK " and "björk" (in any of its encodings) are one.
// Bytes that are not UTF-8 are compared as U+FFFD.
std::string hide_list_form(std::string_view text);

// Which of the track's texts put it on the hide list, if any; artist before title.
enum class HiddenBy { Artist, Title };
std::optional<HiddenBy> hidden_by(const NowPlayingTrack& track,
                                  const std::vector<std::string>& hidden_texts);

// The hide list as the user edits it: entries trimmed, empty ones and repeats (in the compared
// form) left out, the first spelling kept.
std::vector<std::string> tidy_hide_list(const std::vector<std::string>& entries);

// Whether a private session with this PrivateUntil value holds at `now_ms` (ms since the epoch).
bool private_at(std::int64_t private_until, std::uint64_t now_ms);

} // namespace presence
