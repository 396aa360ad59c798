// The activity document built from a track with arbitrary fields and times, and discord_text on
// arbitrary text. With well-formed UTF-8 both are compared with a reference written from the
// document's rules (trim Unicode white space, fall back, keep 128 code points; links, buttons,
// caption, saturating timestamps, what the member list names); with any bytes at all they must
// stay in bounds and never produce more than they were given.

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

// For well-formed UTF-8 only.
std::string reference_text(std::string_view text, std::string_view fallback) {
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
    if (kept.size() > 128) {
        kept.resize(128);
    }
    return fuzz::utf8_encode(kept);
}

std::string minutes_and_seconds(std::uint64_t ms) {
    const std::uint64_t seconds = ms / 1000 % 60;
    return std::to_string(ms / 60000) + ":" + (seconds < 10 ? "0" : "") + std::to_string(seconds);
}

json reference_activity(const presence::NowPlayingTrack& t, std::uint64_t now,
                        const std::string& service, presence::MemberListShows member_list) {
    json a = json::object();
    a["type"] = 2;
    a["name"] = "Orvalo";
    const std::string base_title = reference_text(t.title, "Unknown track");
    a["details"] =
        t.is_explicit ? reference_text(base_title + "  \U0001F174", "Unknown track") : base_title;
    a["state"] = reference_text(t.author, "Unknown artist");
    a["instance"] = false;
    json buttons = json::array();
    if (t.uri) {
        a["details_url"] = *t.uri;
        a["state_url"] = *t.uri;
        buttons.push_back(json{{"label", "Open track"}, {"url", *t.uri}});
    }
    buttons.push_back(json{{"label", "Open Orvalo"}, {"url", service}});
    a["buttons"] = buttons;
    if (t.artwork_url) {
        const std::string source = t.transition ? t.transition->label
                                                : (t.album_name ? *t.album_name : t.title) +
                                                      " \u2014 " + t.author + " \u2022 " +
                                                      minutes_and_seconds(t.length_ms);
        a["assets"] = json{{"large_image", *t.artwork_url},
                           {"large_text", reference_text(source, base_title)},
                           {"large_url", t.uri ? *t.uri : service}};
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

// Whatever the bytes: the result is the trimmed text's beginning or the fallback's, and at most
// 128 code points of at most 4 bytes each.
void check_text_bounds(std::string_view text, std::string_view fallback) {
    const std::string out = presence::discord_text(text, fallback);
    FUZZ_CHECK(out.size() <= 4 * presence::discord_text_limit);
    FUZZ_CHECK(text.find(out) != std::string_view::npos || fallback.starts_with(out));
    if (fuzz::is_utf8(text) && fuzz::is_utf8(fallback)) {
        FUZZ_CHECK(out == reference_text(text, fallback));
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
            FUZZ_CHECK(activity == reference_activity(track, now, service, member_list));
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
