#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "presence/common/card_options.hpp"
#include "presence/common/private_listening.hpp"
#include "presence/common/track.hpp"

// The status's words for what the user keeps off Discord.
namespace presence {

// The status's sentence for a private session in force at `now_ms`: the end in the local time
// zone, with its date when it is not within a day.
std::string private_sentence(std::int64_t private_until, std::uint64_t now_ms);

// Why Discord shows nothing of `track` (or of anything, while private) at `now_ms`, as the
// status's sentence; none when the track may be shown.
std::optional<std::string> kept_off_reason(const CardOptions& options, const NowPlayingTrack* track,
                                           std::uint64_t now_ms);

} // namespace presence
