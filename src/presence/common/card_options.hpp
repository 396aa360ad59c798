#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace presence {

// What the member list and the DM list say after "Listening to": the application's name, the
// artist line or the title line of the card. The card itself looks the same either way.
enum class MemberListShows { Orvalo, Artist, Title };

// What happens to the card while the track stays paused.
enum class WhenPaused { Keep, ClearAfterFiveMinutes };

// How long a track may stay paused before the card goes, when the user chose so.
inline constexpr std::chrono::minutes paused_card_limit{5};

// PrivateUntil's value for a private session that lasts until the user ends it.
inline constexpr std::int64_t private_until_turned_off = -1;

// The user's choices about the card. The defaults are the card as it always was.
struct CardOptions {
    MemberListShows member_list_shows = MemberListShows::Orvalo;
    WhenPaused when_paused = WhenPaused::Keep;
    // Texts whose tracks never reach Discord: a track whose artist or title is one of them,
    // trimmed and case-folded, is kept off the card.
    std::vector<std::string> hidden_texts = {};
    // A private session: 0 none; Unix seconds: private until then (a time past is none);
    // private_until_turned_off: until the user ends it. Nothing reaches Discord meanwhile.
    std::int64_t private_until = 0;

    bool operator==(const CardOptions&) const = default;
};

// "orvalo", "artist", "title": the names the settings file and the page use.
std::string_view member_list_shows_name(MemberListShows shows);
std::optional<MemberListShows> parse_member_list_shows(std::string_view name);
// "keep", "clear-after-5-min".
std::string_view when_paused_name(WhenPaused when);
std::optional<WhenPaused> parse_when_paused(std::string_view name);

// What Discord shows now because of this program, for the window's preview.
struct PresenceCard {
    // The activity object of the last SET_ACTIVITY that Discord acknowledged, as sent (compact
    // JSON); none after a clear, before anything was sent and while no connection is open.
    std::optional<std::string> activity;
    // A newer update (or a clear) waits for Discord's rate limit, so Discord still shows the
    // activity above.
    bool held = false;
    MemberListShows member_list_shows = MemberListShows::Orvalo; // the choice in force now
    // Why Discord shows nothing of the track that plays now (a private session, the hide list):
    // the status's sentence; absent when nothing is kept off.
    std::optional<std::string> kept_off = std::nullopt;
    // Discord answered the card of the current track with an ERROR: the sentence that says so.
    std::optional<std::string> refused;

    bool operator==(const PresenceCard&) const = default;
};

// {"activity": <the activity object> or null, "held": bool, "memberListShows": "orvalo"|...,
//  "keptOff": <the sentence> or null, "refused": <the sentence> or null}
nlohmann::ordered_json to_json(const PresenceCard& card);

} // namespace presence
