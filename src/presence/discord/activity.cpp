#include "presence/discord/activity.hpp"

#include <limits>
#include <vector>

#include <glib.h>

#include "presence/common/utf8.hpp"

namespace presence {

namespace {

using utf8::trim_white_space;

std::size_t utf16_units(char32_t c) {
    return c > 0xFFFF ? 2 : 1;
}

void append_utf8(std::string& out, char32_t c) {
    char bytes[6];
    out.append(bytes, static_cast<std::size_t>(g_unichar_to_utf8(static_cast<gunichar>(c), bytes)));
}

bool is_regional_indicator(char32_t c) {
    return c >= 0x1F1E6 && c <= 0x1F1FF;
}

// Whether `c`, following `previous`, belongs to the same user-perceived character, so that no cut
// may fall between them: marks, joiners and what they join, emoji modifiers and tags, the second
// flag letter of a pair, conjoining Hangul, CR LF. `indicators_before` counts the regional
// indicators that run up to `previous`.
bool extends(char32_t previous, char32_t c, std::size_t indicators_before) {
    const auto g = static_cast<gunichar>(c);
    if (g_unichar_ismark(g) || c == 0x200D || previous == 0x200D ||
        (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0020 && c <= 0xE007F) ||
        (previous == '\r' && c == '\n')) {
        return true;
    }
    if (is_regional_indicator(c) && is_regional_indicator(previous)) {
        return indicators_before % 2 == 1;
    }
    const GUnicodeBreakType before = g_unichar_break_type(static_cast<gunichar>(previous));
    const GUnicodeBreakType after = g_unichar_break_type(g);
    switch (before) {
    case G_UNICODE_BREAK_HANGUL_L_JAMO:
        return after == G_UNICODE_BREAK_HANGUL_L_JAMO || after == G_UNICODE_BREAK_HANGUL_V_JAMO ||
               after == G_UNICODE_BREAK_HANGUL_LV_SYLLABLE ||
               after == G_UNICODE_BREAK_HANGUL_LVT_SYLLABLE;
    case G_UNICODE_BREAK_HANGUL_LV_SYLLABLE:
    case G_UNICODE_BREAK_HANGUL_V_JAMO:
        return after == G_UNICODE_BREAK_HANGUL_V_JAMO || after == G_UNICODE_BREAK_HANGUL_T_JAMO;
    case G_UNICODE_BREAK_HANGUL_LVT_SYLLABLE:
    case G_UNICODE_BREAK_HANGUL_T_JAMO:
        return after == G_UNICODE_BREAK_HANGUL_T_JAMO;
    default:
        return false;
    }
}

// `text` (trimmed or the fallback) as valid UTF-8, cut to the first discord_text_limit UTF-16 units
// at the last place between two characters; not padded.
std::string shown_text(std::string_view text, std::string_view fallback) {
    std::string_view chosen = trim_white_space(text);
    if (chosen.empty()) {
        chosen = fallback;
    }
    std::vector<char32_t> code_points;
    for (std::size_t at = 0; at < chosen.size();) {
        const utf8::CodePoint cp = utf8::decode_at(chosen, at);
        code_points.push_back(cp.value);
        at += cp.length;
    }
    // How many code points fit, and how many of those end at a place between characters.
    std::size_t units = 0;
    std::size_t fitting = 0;
    std::size_t whole = 0;
    std::size_t indicators = 0;
    for (; fitting < code_points.size(); ++fitting) {
        const char32_t c = code_points[fitting];
        if (fitting > 0 && !extends(code_points[fitting - 1], c, indicators)) {
            whole = fitting;
        }
        indicators = is_regional_indicator(c) ? indicators + 1 : 0;
        if (units + utf16_units(c) > discord_text_limit) {
            break;
        }
        units += utf16_units(c);
    }
    if (fitting == code_points.size()) {
        whole = fitting;
    } else if (whole == 0) {
        // One character longer than the whole line (a letter under hundreds of marks): cut
        // between its code points rather than show nothing.
        whole = fitting;
    }
    std::string out;
    out.reserve(chosen.size());
    for (std::size_t i = 0; i < whole; ++i) {
        append_utf8(out, code_points[i]);
    }
    return out;
}

// Discord refuses a text line shorter than two units; a trailing space is kept and not shown.
std::string padded(std::string text) {
    for (std::size_t units = utf16_length(text); units < discord_text_minimum; ++units) {
        text += ' ';
    }
    return text;
}

// A link Discord takes in a field that holds at most `limit` units.
bool link_fits(const std::optional<std::string>& link, std::size_t limit) {
    if (!link || link->empty()) {
        return false;
    }
    return utf16_length(*link) <= limit;
}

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

std::size_t utf16_length(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t at = 0; at < text.size();) {
        const utf8::CodePoint cp = utf8::decode_at(text, at);
        units += utf16_units(cp.value);
        at += cp.length;
    }
    return units;
}

std::string discord_text(std::string_view text, std::string_view fallback) {
    return padded(shown_text(text, fallback));
}

nlohmann::json build_activity_json(const NowPlayingTrack& track, std::uint64_t now_seconds,
                                   std::string_view service_base_url, MemberListShows member_list) {
    const std::string shown_title = shown_text(track.title, "Unknown track");
    const std::string base_title = padded(shown_title);
    // The badge goes on whole or not at all: a cut badge would be two stray spaces.
    const std::string details =
        track.is_explicit &&
                utf16_length(shown_title) + utf16_length(explicit_badge) <= discord_text_limit
            ? shown_title + std::string(explicit_badge)
            : base_title;

    nlohmann::json activity = nlohmann::json::object();
    activity["type"] = 2;
    activity["name"] = "Orvalo";
    activity["details"] = details;
    activity["state"] = discord_text(track.author, "Unknown artist");
    activity["instance"] = false;

    const std::string service(service_base_url);
    // A link Discord would refuse is left out of the places it does not fit; the card keeps
    // everything else.
    const bool link_in_fields = link_fits(track.uri, discord_link_limit);
    nlohmann::json buttons = nlohmann::json::array();
    if (link_in_fields) {
        activity["details_url"] = *track.uri;
        activity["state_url"] = *track.uri;
    }
    if (link_fits(track.uri, discord_button_url_limit)) {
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
            {"large_url", link_in_fields ? *track.uri : service},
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
