#include "presence/common/private_listening.hpp"

#include <glib.h>

#include <algorithm>

#include "presence/common/utf8.hpp"
#include "presence/messages.hpp"
#include "support/glib_handle.hpp"

namespace presence {

namespace {

constexpr std::int64_t seconds_per_day = 24 * 60 * 60;

std::string local_time_text(std::int64_t unix_seconds, const char* format) {
    orvalo::CHandle<GDateTime, g_date_time_unref> when(
        g_date_time_new_from_unix_local(unix_seconds));
    if (!when) {
        return std::to_string(unix_seconds);
    }
    orvalo::GCharPtr text(g_date_time_format(when.get(), format));
    return text ? std::string(text.get()) : std::to_string(unix_seconds);
}

} // namespace

std::string hide_list_form(std::string_view text) {
    const std::string_view trimmed = utf8::trim_white_space(text);
    if (trimmed.empty()) {
        return {};
    }
    const std::string valid = orvalo::valid_utf8(trimmed);
    // Folded first and composed after: folding may leave a sequence that composes afresh.
    orvalo::GCharPtr folded(g_utf8_casefold(valid.data(), static_cast<gssize>(valid.size())));
    orvalo::GCharPtr composed(g_utf8_normalize(folded.get(), -1, G_NORMALIZE_ALL_COMPOSE));
    return composed ? std::string(composed.get()) : std::string(folded.get());
}

std::optional<HiddenBy> hidden_by(const NowPlayingTrack& track,
                                  const std::vector<std::string>& hidden_texts) {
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
        if (form.empty() || std::ranges::find(forms, form) != forms.end()) {
            continue;
        }
        forms.push_back(std::move(form));
        tidy.emplace_back(trimmed);
    }
    return tidy;
}

bool private_at(std::int64_t private_until, std::uint64_t now_ms) {
    if (private_until == private_until_turned_off) {
        return true;
    }
    return private_until > 0 && now_ms / 1'000 < static_cast<std::uint64_t>(private_until);
}

std::optional<std::int64_t> private_until_for(std::string_view choice, std::int64_t now_s) {
    if (choice == "1h") {
        return now_s + 60 * 60;
    }
    if (choice == "on") {
        return private_until_turned_off;
    }
    if (choice == "off") {
        return 0;
    }
    if (choice != "until-tomorrow") {
        return std::nullopt;
    }
    // The start of the next day on the local calendar (23 or 25 hours away across a change of
    // summer time), found from the date rather than by adding hours.
    orvalo::CHandle<GDateTime, g_date_time_unref> now(g_date_time_new_from_unix_local(now_s));
    if (!now) {
        return now_s + seconds_per_day;
    }
    orvalo::CHandle<GTimeZone, g_time_zone_unref> zone(g_time_zone_new_local());
    orvalo::CHandle<GDateTime, g_date_time_unref> midnight(g_date_time_new(
        zone.get(), g_date_time_get_year(now.get()), g_date_time_get_month(now.get()),
        g_date_time_get_day_of_month(now.get()), 0, 0, 0));
    orvalo::CHandle<GDateTime, g_date_time_unref> next(
        midnight ? g_date_time_add_days(midnight.get(), 1) : nullptr);
    return next ? g_date_time_to_unix(next.get()) : now_s + seconds_per_day;
}

std::string private_sentence(std::int64_t private_until, std::uint64_t now_ms) {
    if (private_until == private_until_turned_off) {
        return std::string(messages::private_until_turned_off);
    }
    const auto now_s = static_cast<std::int64_t>(now_ms / 1'000);
    const char* format = private_until - now_s < seconds_per_day ? "%H:%M" : "%Y-%m-%d %H:%M";
    return std::string(messages::private_until_prefix) + local_time_text(private_until, format) +
           std::string(messages::private_until_suffix);
}

std::optional<std::string> kept_off_reason(const CardOptions& options, const NowPlayingTrack* track,
                                           std::uint64_t now_ms) {
    if (private_at(options.private_until, now_ms)) {
        return private_sentence(options.private_until, now_ms);
    }
    if (!track) {
        return std::nullopt;
    }
    const std::optional<HiddenBy> by = hidden_by(*track, options.hidden_texts);
    if (!by) {
        return std::nullopt;
    }
    return std::string(*by == HiddenBy::Artist ? messages::hidden_artist : messages::hidden_title);
}

} // namespace presence
