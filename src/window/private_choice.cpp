#include "window/private_choice.hpp"

#include <glib.h>

#include "support/c_handle.hpp"

namespace orvalo::window {
namespace {

constexpr std::int64_t seconds_per_hour = 60 * 60;
constexpr std::int64_t seconds_per_day = 24 * seconds_per_hour;
constexpr std::int64_t until_turned_off = -1;

} // namespace

std::optional<std::int64_t> private_until_for(std::string_view choice, std::int64_t now_s) {
    if (choice == "1h") {
        return now_s + seconds_per_hour;
    }
    if (choice == "on") {
        return until_turned_off;
    }
    if (choice == "off") {
        return 0;
    }
    if (choice != "until-tomorrow") {
        return std::nullopt;
    }
    // The start of the next day on the local calendar (23 or 25 hours away across a change of
    // summer time), found from the date rather than by adding hours.
    CHandle<GDateTime, g_date_time_unref> now(g_date_time_new_from_unix_local(now_s));
    if (!now) {
        return now_s + seconds_per_day;
    }
    CHandle<GTimeZone, g_time_zone_unref> zone(g_time_zone_new_local());
    CHandle<GDateTime, g_date_time_unref> midnight(g_date_time_new(
        zone.get(), g_date_time_get_year(now.get()), g_date_time_get_month(now.get()),
        g_date_time_get_day_of_month(now.get()), 0, 0, 0));
    CHandle<GDateTime, g_date_time_unref> next(midnight ? g_date_time_add_days(midnight.get(), 1)
                                                        : nullptr);
    return next ? g_date_time_to_unix(next.get()) : now_s + seconds_per_day;
}

} // namespace orvalo::window
