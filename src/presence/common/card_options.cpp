/*
 * Gives the settings file and page names for the two card options and reads those names back. It
 * also writes the presence card as JSON for the preview. Each parse function tries every
 * enumerator against its name function, so every name is spelled in one place only.
 */
#include "presence/common/card_options.hpp"

#include "support/strict_json.hpp"

namespace presence {

std::string_view member_list_shows_name(MemberListShows shows) {
    switch (shows) {
    case MemberListShows::Artist:
        return "artist";
    case MemberListShows::Title:
        return "title";
    // Orvalo leaves the switch, and so does any value outside the enumeration, so both read
    // "orvalo".
    case MemberListShows::Orvalo:
        break;
    }
    return "orvalo";
}

std::optional<MemberListShows> parse_member_list_shows(std::string_view name) {
    // The match is exact: "artist" parses, while "Artist" or " artist" gives nullopt.
    for (const MemberListShows shows :
         {MemberListShows::Orvalo, MemberListShows::Artist, MemberListShows::Title}) {
        if (name == member_list_shows_name(shows)) {
            return shows;
        }
    }
    return std::nullopt;
}

std::string_view when_paused_name(WhenPaused when) {
    // Any value other than ClearAfterFiveMinutes is named "keep".
    return when == WhenPaused::ClearAfterFiveMinutes ? "clear-after-5-min" : "keep";
}

std::optional<WhenPaused> parse_when_paused(std::string_view name) {
    for (const WhenPaused when : {WhenPaused::Keep, WhenPaused::ClearAfterFiveMinutes}) {
        if (name == when_paused_name(when)) {
            return when;
        }
    }
    return std::nullopt;
}

nlohmann::ordered_json to_json(const PresenceCard& card) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // The text is what went to Discord, so it parses; anything else would show as no card.
    const auto activity = orvalo::strict_json::parse(card.activity.value_or(""));
    // An activity that is absent, or one that fails to parse, is written as null.
    out["activity"] =
        card.activity && activity ? nlohmann::ordered_json(*activity) : nlohmann::ordered_json();
    out["held"] = card.held;
    out["memberListShows"] = std::string(member_list_shows_name(card.member_list_shows));
    // An absent kept_off or refused sentence is written as null rather than left out, so all five
    // keys are always there.
    out["keptOff"] =
        card.kept_off ? nlohmann::ordered_json(*card.kept_off) : nlohmann::ordered_json(nullptr);
    out["refused"] =
        card.refused ? nlohmann::ordered_json(*card.refused) : nlohmann::ordered_json(nullptr);
    return out;
}

} // namespace presence
