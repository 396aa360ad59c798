/*
 * Builds the Discord activity JSON for a now-playing track. Each text field goes through
 * discord_text: it trims Unicode white space with a hand-written UTF-8 decoder, falls back when
 * the result is empty, and cuts to discord_text_limit code points. The decoder turns each
 * malformed byte into a one-byte U+FFFD step, so every scan moves forward. Timestamps use
 * saturating arithmetic, so a position past now or a huge length clamps instead of wrapping.
 */
#include "presence/activity.hpp"

#include <limits>

namespace presence {

namespace {

// `length` is 1 to 4 for a well-formed sequence and 1 for any byte decoded as not_a_character.
struct CodePoint {
    char32_t value;
    std::size_t length; // bytes it takes in the text
};

constexpr char32_t not_a_character = 0xFFFD;

// Decodes the code point that starts at `at` (which is inside `text`). A byte that does not
// start a well-formed sequence decodes alone, so a scan always moves forward and stays in bounds.
CodePoint decode_at(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        return {lead, 1};
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    // The lead ranges leave out C0 and C1, which only start overlong two-byte forms, and F5 to FF,
    // which would exceed U+10FFFF. A stray continuation byte (80 to BF) falls to the else branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1Fu, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0Fu, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07u, minimum = 0x10000;
    } else {
        return {not_a_character, 1};
    }
    // A sequence cut off by the end of the text uses only its lead; "\xE2\x82" at the end gives 2
    // < 3.
    if (text.size() - at < length) {
        return {not_a_character, 1};
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(at + i);
        if ((next & 0xC0u) != 0x80u) {
            return {not_a_character, 1};
        }
        value = (value << 6) | (next & 0x3Fu);
    }
    // Catches what the lead ranges let through. E0 80 80 decodes to 0, below 0x800; F4 90 80 80
    // gives 0x110000; ED A0 80 is a surrogate. Only the lead is used, so the continuation bytes
    // that follow each decode alone as U+FFFD.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return {not_a_character, 1};
    }
    return {value, length};
}

// The Unicode White_Space property, complete.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// `begin` starts past the end and `end` at 0, so an empty or all-white-space text leaves begin >=
// end and gives an empty view. A malformed byte decodes to U+FFFD, which is not white space, so it
// counts as content. Example: "  ab " gives begin 2, end 4, "ab".
std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t at = 0; at < text.size();) {
        const CodePoint cp = decode_at(text, at);
        if (!is_white_space(cp.value)) {
            begin = std::min(begin, at);
            end = at + cp.length;
        }
        at += cp.length;
    }
    return begin < end ? text.substr(begin, end - begin) : std::string_view{};
}

// Counts code points, not bytes, and never cuts inside a well-formed sequence. A text shorter than
// `count` comes back whole.
std::string_view first_code_points(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t kept = 0; kept < count && at < text.size(); ++kept) {
        at += decode_at(text, at).length;
    }
    return text.substr(0, at);
}

// Returns 0 rather than wrapping when b exceeds a.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : 0;
}

// Clamps at the largest uint64 instead of wrapping.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// "m:ss": minutes without bound or padding, seconds always two digits.
std::string format_length(std::uint64_t length_ms) {
    // Example: 185000 ms is 3 minutes and 5 seconds, giving "3:05"; 3600000 ms gives "60:00".
    const std::uint64_t seconds = (length_ms / 1'000) % 60;
    return std::to_string(length_ms / 60'000) + (seconds < 10 ? ":0" : ":") +
           std::to_string(seconds);
}

// U+1F174 NEGATIVE SQUARED LATIN CAPITAL LETTER E, after two spaces.
constexpr std::string_view explicit_badge = "  \xF0\x9F\x85\xB4";

} // namespace

// `fallback` is used as given, not trimmed, but it is still cut to the limit.
std::string discord_text(std::string_view text, std::string_view fallback) {
    std::string_view chosen = trim_white_space(text);
    if (chosen.empty()) {
        chosen = fallback;
    }
    return std::string(first_code_points(chosen, discord_text_limit));
}

nlohmann::json build_activity_json(const NowPlayingTrack& track, std::uint64_t now_seconds,
                                   std::string_view service_base_url) {
    // The badge goes after the already-cut title and the result is cut again. A title that already
    // fills the limit therefore loses the badge entirely.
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
    // The title and artist links and the "Open track" button need a URI. The "Open Orvalo" button
    // always follows, so there are one or two buttons.
    if (track.uri) {
        activity["details_url"] = *track.uri;
        activity["state_url"] = *track.uri;
        buttons.push_back({{"label", "Open track"}, {"url", *track.uri}});
    }
    buttons.push_back({{"label", "Open Orvalo"}, {"url", service}});
    activity["buttons"] = std::move(buttons);

    // A transition's label replaces the built caption, and a missing album falls back to the
    // title. Example: album "Blue", author "Ann", 185000 ms gives "Blue — Ann • 3:05". The author
    // here is untrimmed, and an empty caption becomes the cut title.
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

    // Only a playing track with a known length gets a time bar. Example: now 1000 s and position
    // 30500 ms give start 970; a length of 185000 ms gives end 1155. A position beyond now gives
    // start 0.
    if (track.playback_state == "playing" && track.length_ms != 0) {
        const std::uint64_t start = saturating_sub(now_seconds, track.position_ms / 1'000);
        const std::uint64_t end = saturating_add(start, track.length_ms / 1'000);
        activity["timestamps"] = {{"start", start}, {"end", end}};
    }
    return activity;
}

} // namespace presence
