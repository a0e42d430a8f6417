#include "time_format.hh"

#include "translation.hh"

#include <glib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <format>
#include <limits>
#include <memory>

namespace murmel {

namespace {

constexpr double SECONDS_PER_DAY = 86400;

constexpr char WEEKDAY_CONTEXT[] = "weekday";
constexpr std::array<const char*, 7> WEEKDAY_NAMES{
    NC_("weekday", "Monday"), NC_("weekday", "Tuesday"), NC_("weekday", "Wednesday"), NC_("weekday", "Thursday"),
    NC_("weekday", "Friday"), NC_("weekday", "Saturday"), NC_("weekday", "Sunday")};
// Months as a date names them after the day: some languages decline them there.
constexpr char MONTH_CONTEXT[] = "month in a date";
constexpr std::array<const char*, 12> MONTH_NAMES{
    NC_("month in a date", "January"), NC_("month in a date", "February"), NC_("month in a date", "March"),
    NC_("month in a date", "April"), NC_("month in a date", "May"), NC_("month in a date", "June"),
    NC_("month in a date", "July"), NC_("month in a date", "August"), NC_("month in a date", "September"),
    NC_("month in a date", "October"), NC_("month in a date", "November"), NC_("month in a date", "December")};

// In `zone`, or in the local time zone found now.
DateTimePtr local_time_of(double timestamp, GTimeZone* zone = nullptr)
{
    return date_time_in(zone, whole_seconds(timestamp));
}

// Local midnight of the day of `now`, built from the calendar date, so a
// day of 23 or 25 hours still starts at its real midnight.
DateTimePtr local_midnight(double now, GTimeZone* zone = nullptr)
{
    DateTimePtr local_now = local_time_of(now, zone);
    if (!local_now)
        return nullptr;
    int year = 0, month = 0, day = 0;
    g_date_time_get_ymd(local_now.get(), &year, &month, &day);
    return DateTimePtr{g_date_time_new(g_date_time_get_timezone(local_now.get()), year, month, day, 0, 0, 0.0)};
}

const char* name_or_unknown(int number, const auto& names, const char* context)
{
    if (number >= 1 && static_cast<std::size_t>(number) <= names.size())
        return g_dpgettext2(GETTEXT_PACKAGE, context, names[number - 1]);
    /* Translators: in a day header, for a weekday or month that the calendar cannot name */
    return C_("day header", "Unknown");
}

}  // namespace

double now_unix_seconds()
{
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    return nanoseconds > 0 ? static_cast<double>(nanoseconds) / 1e9 : 0.0;
}

gint64 whole_seconds(double timestamp)
{
    if (std::isnan(timestamp))
        return 0;
    constexpr double lowest = static_cast<double>(std::numeric_limits<gint64>::min());
    constexpr double beyond_highest = -lowest;   // 2^63, just past the highest value
    if (timestamp <= lowest)
        return std::numeric_limits<gint64>::min();
    if (timestamp >= beyond_highest)
        return std::numeric_limits<gint64>::max();
    return static_cast<gint64>(timestamp);
}

DateTimePtr date_time_in(GTimeZone* zone, gint64 seconds)
{
    if (zone == nullptr)
        return DateTimePtr{g_date_time_new_from_unix_local(seconds)};
    DateTimePtr universal{g_date_time_new_from_unix_utc(seconds)};
    return DateTimePtr{universal ? g_date_time_to_timezone(universal.get(), zone) : nullptr};
}

double start_of_today()
{
    return start_of_today(now_unix_seconds());
}

double start_of_today(double now)
{
    if (DateTimePtr midnight = local_midnight(now))
        return static_cast<double>(g_date_time_to_unix(midnight.get()));
    return now - std::fmod(now, SECONDS_PER_DAY);
}

double start_of_yesterday()
{
    return start_of_yesterday(now_unix_seconds());
}

double start_of_yesterday(double now)
{
    if (DateTimePtr midnight = local_midnight(now))
        if (DateTimePtr day_before{g_date_time_add_full(midnight.get(), 0, 0, -1, 0, 0, 0.0)})
            return static_cast<double>(g_date_time_to_unix(day_before.get()));
    return start_of_today(now) - SECONDS_PER_DAY;
}

DayStarts day_starts(double now)
{
    return {start_of_today(now), start_of_yesterday(now),
            std::shared_ptr<GTimeZone>{g_time_zone_new_local(), g_time_zone_unref}};
}

std::string day_label(double timestamp)
{
    return day_label(timestamp, now_unix_seconds());
}

std::string day_label(double timestamp, double now)
{
    return day_label(timestamp, day_starts(now));
}

std::string day_label(double timestamp, const DayStarts& starts)
{
    if (timestamp >= starts.today)
        return _("Today");
    if (timestamp >= starts.yesterday)
        return _("Yesterday");
    DateTimePtr local = local_time_of(timestamp, starts.zone.get());
    if (!local)
        return _("Unknown date");
    /* Translators: a day header: weekday, day of the month and month ("Thursday 5 June"); {0}, {1} and {2}
       put them in another order */
    return translated_format_in("day header", "{} {} {}",
                                name_or_unknown(g_date_time_get_day_of_week(local.get()), WEEKDAY_NAMES,
                                                WEEKDAY_CONTEXT),
                                g_date_time_get_day_of_month(local.get()),
                                name_or_unknown(g_date_time_get_month(local.get()), MONTH_NAMES, MONTH_CONTEXT));
}

bool DaySpan::holds(double timestamp) const
{
    const double compared = whole_seconds ? static_cast<double>(murmel::whole_seconds(timestamp)) : timestamp;
    return from <= compared && compared < until;
}

DaySpan day_span(double timestamp, const DayStarts& starts)
{
    if (timestamp >= starts.today)
        return {_("Today"), starts.today, std::numeric_limits<double>::infinity()};
    if (timestamp >= starts.yesterday)
        return {_("Yesterday"), starts.yesterday, starts.today};
    DaySpan span{.label = day_label(timestamp, starts), .whole_seconds = true};
    if (DateTimePtr midnight = local_midnight(timestamp, starts.zone.get()))
        if (DateTimePtr next{g_date_time_add_full(midnight.get(), 0, 0, 1, 0, 0, 0.0)}) {
            span.from = static_cast<double>(g_date_time_to_unix(midnight.get()));
            span.until = std::min(static_cast<double>(g_date_time_to_unix(next.get())), starts.yesterday);
        }
    return span;
}

std::string full_date(double timestamp)
{
    DateTimePtr local = local_time_of(timestamp);
    if (!local)
        return _("Unknown date");
    /* Translators: a day in a saved file: weekday, day of the month, month and year ("Wednesday 10 December
       2025"); {0} to {3} put them in another order */
    return translated_format_in("full date", "{} {} {} {}",
                                name_or_unknown(g_date_time_get_day_of_week(local.get()), WEEKDAY_NAMES,
                                                WEEKDAY_CONTEXT),
                                g_date_time_get_day_of_month(local.get()),
                                name_or_unknown(g_date_time_get_month(local.get()), MONTH_NAMES, MONTH_CONTEXT),
                                g_date_time_get_year(local.get()));
}

DaySpan dated_day_span(double timestamp)
{
    DaySpan span{.label = full_date(timestamp), .whole_seconds = true};
    if (DateTimePtr midnight = local_midnight(timestamp))
        if (DateTimePtr next{g_date_time_add_full(midnight.get(), 0, 0, 1, 0, 0, 0.0)}) {
            span.from = static_cast<double>(g_date_time_to_unix(midnight.get()));
            span.until = static_cast<double>(g_date_time_to_unix(next.get()));
        }
    return span;
}

std::string format_clock_time(double timestamp)
{
    DateTimePtr local = local_time_of(timestamp);
    if (!local)
        return "??:??:??";
    return std::format("{:02}:{:02}:{:02}", g_date_time_get_hour(local.get()), g_date_time_get_minute(local.get()),
                       g_date_time_get_second(local.get()));
}

std::string format_duration(double seconds)
{
    if (seconds < 0)
        return "—";
    if (seconds < 10)
        /* Translators: a duration under ten seconds, with one decimal ("3.2s"); {:.1Lf} writes the
           locale's decimal separator */
        return translated_format_in("duration", "{:.1f}s", seconds);   // correctly rounded, ties to even
    // NaN fails both tests above and counts as 0.
    constexpr double beyond_highest = 18446744073709551616.0;   // 2^64
    const std::uint64_t whole = std::isnan(seconds)              ? 0
                                : seconds >= beyond_highest     ? std::numeric_limits<std::uint64_t>::max()
                                                                : static_cast<std::uint64_t>(seconds);
    if (whole < 60)
        /* Translators: a duration in whole seconds ("42s") */
        return translated_format_in("duration", "{}s", whole);
    if (whole < 3600)
        /* Translators: a duration in minutes and seconds ("2m 5s") */
        return translated_format_in("duration", "{}m {}s", whole / 60, whole % 60);
    /* Translators: a duration in hours and minutes ("1h 0m"); hours are not folded into days */
    return translated_format_in("duration", "{}h {}m", whole / 3600, whole % 3600 / 60);
}

std::string format_ago(double seconds)
{
    if (seconds < 0)
        /* Translators: the age of a dictation that lies in the future */
        return _("never");
    /* Translators: {} is a duration ("2m 5s") */
    return translated_format("{} ago", format_duration(seconds));

}

}  // namespace murmel
