// The activity document built from a track with arbitrary fields and times, and discord_text on
// arbitrary text. With well-formed UTF-8 both are compared with a reference written from the
// document's rules (trim Unicode white space, fall back, keep a beginning of at most 128 UTF-16
// units, pad to 2; the badge only whole; links that fit, buttons, caption, saturating
// timestamps, what the member list names); with any bytes at all the text lines are valid UTF-8
// within Discord's bounds.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "presence/common/track.hpp"
#include "presence/discord/activity.hpp"

namespace {

using nlohmann::json;
// Wide enough that no sum or difference of two 64-bit times can wrap.
__extension__ typedef unsigned __int128 wide_time;

bool white_space(char32_t c) {
    // Unicode's White_Space property.
    switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

std::size_t utf16_units(const std::vector<char32_t>& cps) {
    std::size_t units = 0;
    for (const char32_t c : cps) {
        units += c > 0xFFFF ? 2 : 1;
    }
    return units;
}

// For well-formed UTF-8 only: the text trimmed, or the fallback when nothing is left; before the
// cut to Discord's 128 UTF-16 units and the padding to its 2.
std::vector<char32_t> chosen_text(std::string_view text, std::string_view fallback) {
    std::vector<char32_t> cps = *fuzz::utf8_decode(text);
    std::size_t begin = 0;
    std::size_t end = cps.size();
    while (begin < end && white_space(cps[begin])) {
        ++begin;
    }
    while (end > begin && white_space(cps[end - 1])) {
        --end;
    }
    std::vector<char32_t> kept(cps.begin() + static_cast<std::ptrdiff_t>(begin),
                               cps.begin() + static_cast<std::ptrdiff_t>(end));
    if (kept.empty()) {
        kept = *fuzz::utf8_decode(fallback);
    }
    return kept;
}

// Where the cut falls between characters is the builder's own rule; whatever it is, a line is
// the chosen text when it fits, else a beginning of it that fits, never empty; padded with
// spaces to two units. `shown` receives the line without its padding.
bool line_ok(const std::vector<char32_t>& line, const std::vector<char32_t>& chosen,
             std::vector<char32_t>* shown = nullptr) {
    const std::size_t units = utf16_units(line);
    if (units < 2 || units > 128) {
        return false;
    }
    std::vector<char32_t> unpadded = line;
    if (utf16_units(chosen) < 2) {
        while (!unpadded.empty() && unpadded.back() == ' ' &&
               utf16_units(unpadded) > utf16_units(chosen)) {
            unpadded.pop_back();
        }
    } else if (units == 2 && line.back() == ' ' && utf16_units(chosen) > 128) {
        unpadded.pop_back(); // a one-unit beginning and its padding
    }
    if (shown != nullptr) {
        *shown = unpadded;
    }
    if (utf16_units(chosen) <= 128) {
        return unpadded == chosen;
    }
    return unpadded.size() < chosen.size() &&
           std::equal(unpadded.begin(), unpadded.end(), chosen.begin());
}

std::vector<char32_t> check_line(const std::string& line, const std::vector<char32_t>& chosen) {
    const auto decoded = fuzz::utf8_decode(line);
    FUZZ_CHECK(decoded.has_value());
    std::vector<char32_t> shown;
    FUZZ_CHECK(line_ok(*decoded, chosen, &shown));
    return shown;
}

std::string minutes_and_seconds(std::uint64_t ms) {
    const std::uint64_t seconds = ms / 1000 % 60;
    return std::to_string(ms / 60000) + ":" + (seconds < 10 ? "0" : "") + std::to_string(seconds);
}

bool link_fits(const std::optional<std::string>& link, std::size_t limit) {
    return link && !link->empty() && utf16_units(*fuzz::utf8_decode(*link)) <= limit;
}

// The document without its three text lines, which check_lines judges.
json reference_activity(const presence::NowPlayingTrack& t, std::uint64_t now,
                        const std::string& service, presence::MemberListShows member_list) {
    json a = json::object();
    a["type"] = 2;
    a["name"] = "Orvalo";
    a["instance"] = false;
    json buttons = json::array();
    const bool in_fields = link_fits(t.uri, 256);
    if (in_fields) {
        a["details_url"] = *t.uri;
        a["state_url"] = *t.uri;
    }
    if (link_fits(t.uri, 512)) {
        buttons.push_back(json{{"label", "Open track"}, {"url", *t.uri}});
    }
    buttons.push_back(json{{"label", "Open Orvalo"}, {"url", service}});
    a["buttons"] = buttons;
    if (t.artwork_url) {
        a["assets"] =
            json{{"large_image", *t.artwork_url}, {"large_url", in_fields ? *t.uri : service}};
    }
    if (t.playback_state == "playing" && t.length_ms != 0) {
        const wide_time back = t.position_ms / 1000;
        const wide_time start = now > back ? now - back : 0;
        const wide_time end = start + t.length_ms / 1000;
        const auto top = std::numeric_limits<std::uint64_t>::max();
        a["timestamps"] = json{{"start", static_cast<std::uint64_t>(start)},
                               {"end", end > top ? top : static_cast<std::uint64_t>(end)}};
    }
    if (member_list != presence::MemberListShows::Orvalo) {
        a["status_display_type"] = member_list == presence::MemberListShows::Artist ? 1 : 2;
    }
    return a;
}

// The title (with the explicit badge only when all of it fits), the artist and the caption.
void check_lines(json activity, const presence::NowPlayingTrack& t, const std::string& service,
                 std::uint64_t now, presence::MemberListShows member_list) {
    const std::vector<char32_t> title = chosen_text(t.title, "Unknown track");
    const std::vector<char32_t> badge = {' ', ' ', 0x1F174};
    const std::vector<char32_t> details =
        *fuzz::utf8_decode(activity["details"].get<std::string>());
    std::vector<char32_t> without_badge = details;
    const bool badged =
        details.size() > 3 && std::equal(badge.begin(), badge.end(), details.end() - 3);
    if (badged) {
        without_badge.resize(details.size() - 3);
        if (utf16_units(without_badge) < 2) {
            without_badge.push_back(' ');
        }
    }
    std::vector<char32_t> shown;
    if (t.is_explicit && badged && line_ok(without_badge, title, &shown) &&
        utf16_units(shown) + 4 <= 128) {
        // The badge, whole, after the title line.
    } else {
        FUZZ_CHECK(line_ok(details, title, &shown));
        // No badge only where all of it would not fit.
        FUZZ_CHECK(!t.is_explicit || utf16_units(shown) + 4 > 128);
    }
    (void)check_line(activity["state"].get<std::string>(), chosen_text(t.author, "Unknown artist"));
    if (t.artwork_url) {
        const std::string source = t.transition ? t.transition->label
                                                : (t.album_name ? *t.album_name : t.title) +
                                                      " \u2014 " + t.author + " \u2022 " +
                                                      minutes_and_seconds(t.length_ms);
        const std::string base_title = presence::discord_text(t.title, "Unknown track");
        (void)check_line(activity["assets"]["large_text"].get<std::string>(),
                         chosen_text(source, base_title));
        activity["assets"].erase("large_text");
    }
    activity.erase("details");
    activity.erase("state");
    FUZZ_CHECK(activity == reference_activity(t, now, service, member_list));
}

// Whatever the bytes: valid UTF-8 of 2 to 128 UTF-16 units, at most 3 bytes a unit; for valid
// text, the trimmed text's beginning or the fallback's.
void check_text_bounds(std::string_view text, std::string_view fallback) {
    const std::string out = presence::discord_text(text, fallback);
    FUZZ_CHECK(fuzz::is_utf8(out));
    FUZZ_CHECK(out.size() <= 3 * presence::discord_text_limit);
    FUZZ_CHECK(presence::utf16_length(out) >= 2 &&
               presence::utf16_length(out) <= presence::discord_text_limit);
    if (fuzz::is_utf8(text) && fuzz::is_utf8(fallback)) {
        (void)check_line(out, chosen_text(text, fallback));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::ByteReader in(data, size);
    presence::NowPlayingTrack track;
    track.title = in.text();
    track.author = in.text();
    track.album_name = in.optional_text();
    track.uri = in.optional_text();
    track.artwork_url = in.optional_text();
    track.is_explicit = in.flag();
    track.length_ms = in.u64();
    track.position_ms = in.u64();
    switch (in.byte() % 4) {
    case 0:
        track.playback_state = "playing";
        break;
    case 1:
        track.playback_state = "paused";
        break;
    case 2:
        break;
    default:
        track.playback_state = in.text();
        break;
    }
    if (auto label = in.optional_text()) {
        track.transition = presence::NowPlayingTransition{std::move(*label)};
    }
    const std::uint64_t now = in.u64();
    const std::string service = in.text();
    const std::string_view extra = in.rest();

    check_text_bounds(track.title, "Unknown track");
    check_text_bounds(extra, track.author);

    const bool well_formed =
        fuzz::is_utf8(track.title) && fuzz::is_utf8(track.author) &&
        fuzz::is_utf8(track.album_name.value_or("")) && fuzz::is_utf8(track.uri.value_or("")) &&
        fuzz::is_utf8(track.artwork_url.value_or("")) &&
        fuzz::is_utf8(track.transition ? track.transition->label : "") && fuzz::is_utf8(service);
    // The default leaves the argument out, as the callers that predate the choice do.
    const json plain = presence::build_activity_json(track, now, service);
    FUZZ_CHECK(plain == presence::build_activity_json(track, now, service,
                                                      presence::MemberListShows::Orvalo));
    for (const auto member_list :
         {presence::MemberListShows::Orvalo, presence::MemberListShows::Artist,
          presence::MemberListShows::Title}) {
        const json activity = presence::build_activity_json(track, now, service, member_list);
        if (well_formed) {
            check_lines(activity, track, service, now, member_list);
            // Valid text in, valid text out: the document can always be sent.
            const std::string sent = activity.dump();
            FUZZ_CHECK(json::parse(sent) == activity);
        } else {
            // Never more than the fixed members, and serialisable with replacement characters.
            FUZZ_CHECK(activity.size() <= 11);
            (void)activity.dump(-1, ' ', false, json::error_handler_t::replace);
        }
    }
    return 0;
}
