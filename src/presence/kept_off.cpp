/*
 * Produces the status sentences that explain why nothing is shown on Discord. A private session in
 * force wins and is described by its end in local time, formatted with GLib. Otherwise the
 * sentence names whether the track's artist or its title matched a hidden text.
 */
#include "presence/kept_off.hpp"

#include <glib.h>

#include "presence/messages.hpp"
#include "support/glib_handle.hpp"

namespace presence {

namespace {

constexpr std::int64_t seconds_per_day = 24 * 60 * 60;

// Falls back to the plain number of seconds when GLib cannot build the local date or cannot format
// it.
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

std::string private_sentence(std::int64_t private_until, std::uint64_t now_ms) {
    // The turned-off marker is checked before any time arithmetic, so it is never formatted as a
    // date.
    if (private_until == private_until_turned_off) {
        return std::string(messages::private_until_turned_off);
    }
    const auto now_s = static_cast<std::int64_t>(now_ms / 1'000);
    // With 3600 s left the end shows as "%H:%M". With two days left the date is included. A past
    // end gives a negative difference and also takes the short form.
    const char* format = private_until - now_s < seconds_per_day ? "%H:%M" : "%Y-%m-%d %H:%M";
    return std::string(messages::private_until_prefix) + local_time_text(private_until, format) +
           std::string(messages::private_until_suffix);
}

// The private check comes first, so it applies even without a track. With no track and no private
// session there is no reason.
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
