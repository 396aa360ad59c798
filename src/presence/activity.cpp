#include "presence/activity.hpp"

#include <limits>
#include <optional>

#include "presence/ipc/json_text.hpp"

namespace presence {

namespace {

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
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1Fu, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0Fu, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07u, minimum = 0x10000;
    } else {
        return {not_a_character, 1};
    }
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

std::string_view first_code_points(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t kept = 0; kept < count && at < text.size(); ++kept) {
        at += decode_at(text, at).length;
    }
    return text.substr(0, at);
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

std::string discord_text(std::string_view text, std::string_view fallback) {
    std::string_view chosen = trim_white_space(text);
    if (chosen.empty()) {
        chosen = fallback;
    }
    return std::string(first_code_points(chosen, discord_text_limit));
}

namespace {

// What the listening activity shows for a track, decided once; build_activity_json and
// append_activity_json only lay it out, one as a DOM and one as the text its dump() would be.
struct Listening {
    struct Assets {
        std::string_view image;
        std::string text;
        std::string_view url;
    };
    struct Span {
        std::uint64_t start;
        std::uint64_t end;
    };

    std::string details;
    std::string state;
    const std::string* uri; // the track's link, when it has one
    std::string_view service;
    std::optional<Assets> assets;
    std::optional<Span> timestamps;
};

Listening listening(const NowPlayingTrack& track, std::uint64_t now_seconds,
                    std::string_view service_base_url) {
    Listening out;
    std::string base_title = discord_text(track.title, "Unknown track");
    if (track.is_explicit) {
        out.details = discord_text(base_title + std::string(explicit_badge), "Unknown track");
    } else {
        out.details = base_title;
    }
    out.state = discord_text(track.author, "Unknown artist");
    out.uri = track.uri ? &*track.uri : nullptr;
    out.service = service_base_url;

    if (track.artwork_url) {
        // Album (or title), em dash, artist, bullet, length; as the track holds them.
        std::string caption;
        if (track.transition) {
            caption = track.transition->label;
        } else {
            caption = track.album_name.value_or(track.title);
            caption += " \u2014 ";
            caption += track.author;
            caption += " \u2022 ";
            caption += format_length(track.length_ms);
        }
        out.assets = Listening::Assets{*track.artwork_url, discord_text(caption, base_title),
                                       out.uri ? std::string_view(*out.uri) : out.service};
    }

    if (track.playback_state == "playing" && track.length_ms != 0) {
        const std::uint64_t start = saturating_sub(now_seconds, track.position_ms / 1'000);
        out.timestamps = Listening::Span{start, saturating_add(start, track.length_ms / 1'000)};
    }
    return out;
}

// Appends `"key":` and the string `value`; false when the value is not well-formed UTF-8.
bool append_member(std::string& out, std::string_view key, std::string_view value) {
    out += '"';
    out += key;
    out += "\":";
    return ipc::append_json_string(out, value);
}

} // namespace

nlohmann::json build_activity_json(const NowPlayingTrack& track, std::uint64_t now_seconds,
                                   std::string_view service_base_url) {
    Listening shown = listening(track, now_seconds, service_base_url);
    const std::string service(shown.service);

    nlohmann::json activity = nlohmann::json::object();
    activity["type"] = 2;
    activity["name"] = "Orvalo";
    activity["details"] = std::move(shown.details);
    activity["state"] = std::move(shown.state);
    activity["instance"] = false;

    nlohmann::json buttons = nlohmann::json::array();
    if (shown.uri) {
        activity["details_url"] = *shown.uri;
        activity["state_url"] = *shown.uri;
        buttons.push_back({{"label", "Open track"}, {"url", *shown.uri}});
    }
    buttons.push_back({{"label", "Open Orvalo"}, {"url", service}});
    activity["buttons"] = std::move(buttons);

    if (shown.assets) {
        activity["assets"] = {
            {"large_image", std::string(shown.assets->image)},
            {"large_text", std::move(shown.assets->text)},
            {"large_url", std::string(shown.assets->url)},
        };
    }
    if (shown.timestamps) {
        activity["timestamps"] = {{"start", shown.timestamps->start},
                                  {"end", shown.timestamps->end}};
    }
    return activity;
}

bool append_activity_json(std::string& out, const NowPlayingTrack& track, std::uint64_t now_seconds,
                          std::string_view service_base_url) {
    const Listening shown = listening(track, now_seconds, service_base_url);
    // Members in ascending key order, as the DOM's sorted object dumps them.
    out += '{';
    if (shown.assets) {
        out += "\"assets\":{";
        if (!append_member(out, "large_image", shown.assets->image)) {
            return false;
        }
        out += ',';
        if (!append_member(out, "large_text", shown.assets->text)) {
            return false;
        }
        out += ',';
        if (!append_member(out, "large_url", shown.assets->url)) {
            return false;
        }
        out += "},";
    }
    out += "\"buttons\":[";
    if (shown.uri) {
        out += "{\"label\":\"Open track\",";
        if (!append_member(out, "url", *shown.uri)) {
            return false;
        }
        out += "},";
    }
    out += "{\"label\":\"Open Orvalo\",";
    if (!append_member(out, "url", shown.service)) {
        return false;
    }
    out += "}],";
    if (!append_member(out, "details", shown.details)) {
        return false;
    }
    if (shown.uri) {
        out += ',';
        if (!append_member(out, "details_url", *shown.uri)) {
            return false;
        }
    }
    out += ",\"instance\":false,\"name\":\"Orvalo\",";
    if (!append_member(out, "state", shown.state)) {
        return false;
    }
    if (shown.uri) {
        out += ',';
        if (!append_member(out, "state_url", *shown.uri)) {
            return false;
        }
    }
    if (shown.timestamps) {
        out += ",\"timestamps\":{\"end\":";
        ipc::append_json_number(out, shown.timestamps->end);
        out += ",\"start\":";
        ipc::append_json_number(out, shown.timestamps->start);
        out += '}';
    }
    out += ",\"type\":2}";
    return true;
}

} // namespace presence
