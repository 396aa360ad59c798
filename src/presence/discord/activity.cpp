#include "presence/discord/activity.hpp"

#include <limits>

#include "presence/common/utf8.hpp"

namespace presence {

namespace {

using utf8::first_code_points;
using utf8::trim_white_space;

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : 0;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// "m:ss": minutes without bound or padding, seconds always two digits.
std::string format_length(std::uint64_t length_ms) {
    const std::uint64_t seconds = (length_ms / 1'000) % 60;
    return std::to_string(length_ms / 60'000) + (seconds < 10 ? ":0" : ":") +
           std::to_string(seconds);
}

// U+1F174 NEGATIVE SQUARED LATIN CAPITAL LETTER E, after two spaces.
constexpr std::string_view explicit_badge = "  \xF0\x9F\x85\xB4";

} // namespace

std::string discord_text(std::string_view text, std::string_view fallback) {
    std::string_view chosen = trim_white_space(text);
    if (chosen.empty()) {
        chosen = fallback;
    }
    return std::string(first_code_points(chosen, discord_text_limit));
}

nlohmann::json build_activity_json(const NowPlayingTrack& track, std::uint64_t now_seconds,
                                   std::string_view service_base_url, MemberListShows member_list) {
    const std::string base_title = discord_text(track.title, "Unknown track");
    const std::string details =
        track.is_explicit ? discord_text(base_title + std::string(explicit_badge), "Unknown track")
                          : base_title;

    nlohmann::json activity = nlohmann::json::object();
    activity["type"] = 2;
    activity["name"] = "Orvalo";
    activity["details"] = details;
    activity["state"] = discord_text(track.author, "Unknown artist");
    activity["instance"] = false;

    const std::string service(service_base_url);
    nlohmann::json buttons = nlohmann::json::array();
    if (track.uri) {
        activity["details_url"] = *track.uri;
        activity["state_url"] = *track.uri;
        buttons.push_back({{"label", "Open track"}, {"url", *track.uri}});
    }
    buttons.push_back({{"label", "Open Orvalo"}, {"url", service}});
    activity["buttons"] = std::move(buttons);

    if (track.artwork_url) {
        // Album (or title), em dash, artist, bullet, length; as the track holds them.
        const std::string caption = track.transition ? track.transition->label
                                                     : track.album_name.value_or(track.title) +
                                                           " \u2014 " + track.author + " \u2022 " +
                                                           format_length(track.length_ms);
        activity["assets"] = {
            {"large_image", *track.artwork_url},
            {"large_text", discord_text(caption, base_title)},
            {"large_url", track.uri.value_or(service)},
        };
    }

    if (track.playback_state == "playing" && track.length_ms != 0) {
        const std::uint64_t start = saturating_sub(now_seconds, track.position_ms / 1'000);
        const std::uint64_t end = saturating_add(start, track.length_ms / 1'000);
        activity["timestamps"] = {{"start", start}, {"end", end}};
    }

    // Discord's status_display_type: 1 names the state line, 2 the details line. Without it the
    // member list names the application, as it always did.
    if (member_list == MemberListShows::Artist) {
        activity["status_display_type"] = 1;
    } else if (member_list == MemberListShows::Title) {
        activity["status_display_type"] = 2;
    }
    return activity;
}

} // namespace presence
