/*
 * Decides what stays off Discord. It builds a normalised form of a text, matches a track's artist
 * and title against the hide list, tidies the list as the user edits it, and tests whether a
 * private session is in force. Every comparison goes through hide_list_form, so the trimming, case
 * folding and composing rules live in one place.
 */
#include "presence/common/private_listening.hpp"

#include <glib.h>

#include <algorithm>

#include "presence/common/utf8.hpp"
#include "support/glib_handle.hpp"

namespace presence {

std::string hide_list_form(std::string_view text) {
    const std::string_view trimmed = utf8::trim_white_space(text);
    if (trimmed.empty()) {
        return {};
    }
    const std::string valid = orvalo::valid_utf8(trimmed);
    // Folded first and composed after: folding may leave a sequence that composes afresh.
    orvalo::GCharPtr folded(g_utf8_casefold(valid.data(), static_cast<gssize>(valid.size())));
    orvalo::GCharPtr composed(g_utf8_normalize(folded.get(), -1, G_NORMALIZE_ALL_COMPOSE));
    // If normalising yields nothing, the case-folded text is used uncomposed.
    return composed ? std::string(composed.get()) : std::string(folded.get());
}

std::optional<HiddenBy> hidden_by(const NowPlayingTrack& track,
                                  const std::vector<std::string>& hidden_texts) {
    // With an empty list, the track's texts are not normalised at all.
    if (hidden_texts.empty()) {
        return std::nullopt;
    }
    const std::string artist = hide_list_form(track.author);
    const std::string title = hide_list_form(track.title);
    std::optional<HiddenBy> found;
    for (const std::string& entry : hidden_texts) {
        const std::string form = hide_list_form(entry);
        if (form.empty()) {
            continue;
        }
        // An artist match returns at once, but a title match is only noted. So with title "Song",
        // artist "Band" and the list ["Song", "Band"], the answer is Artist.
        if (form == artist) {
            return HiddenBy::Artist;
        }
        if (form == title) {
            found = HiddenBy::Title;
        }
    }
    return found;
}

std::vector<std::string> tidy_hide_list(const std::vector<std::string>& entries) {
    std::vector<std::string> tidy;
    std::vector<std::string> forms;
    for (const std::string& entry : entries) {
        const std::string_view trimmed = utf8::trim_white_space(entry);
        std::string form = hide_list_form(trimmed);
        // Repeats are found by a linear search of the forms kept so far.
        if (form.empty() || std::ranges::find(forms, form) != forms.end()) {
            continue;
        }
        forms.push_back(std::move(form));
        // Keeps the user's trimmed spelling, not the folded form.
        tidy.emplace_back(trimmed);
    }
    return tidy;
}

bool private_at(std::int64_t private_until, std::uint64_t now_ms) {
    if (private_until == private_until_turned_off) {
        return true;
    }
    // Any other negative value, and 0, means no session. The milliseconds are truncated to
    // seconds: with now_ms 1'699'999'999'999 and private_until 1'700'000'000, 1'699'999'999 <
    // 1'700'000'000 gives true.
    return private_until > 0 && now_ms / 1'000 < static_cast<std::uint64_t>(private_until);
}

} // namespace presence
