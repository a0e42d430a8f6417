// Day boundaries and the short time texts of the History and Overview
// pages, in the local time zone. Pure functions: each form without `now`
// reads the clock afresh; the forms with `now` (Unix seconds) serve callers
// that label many timestamps against one instant, and the tests.
#pragma once

#include "glib_glue.hh"

#include <glib.h>

#include <memory>
#include <string>

namespace murmel {

// The system clock as Unix seconds with fraction; 0 before 1970.
double now_unix_seconds();

using DateTimePtr = std::unique_ptr<GDateTime, FreeWith<g_date_time_unref>>;

// Whole seconds toward zero; NaN is 0 and the rest saturates.
gint64 whole_seconds(double timestamp);

// Unix `seconds` in `zone`, a zone already looked up, or in the local zone
// found now when there is none; nothing outside the calendar.
DateTimePtr date_time_in(GTimeZone* zone, gint64 seconds);

// Unix seconds (whole) of the local midnight that starts the day of `now`.
double start_of_today();
double start_of_today(double now);

// Unix seconds (whole) of the local midnight that starts the day before.
double start_of_yesterday();
double start_of_yesterday(double now);

// Both boundaries for one instant, for labelling many timestamps at once,
// with the local time zone of that instant: finding the local zone reads
// the system's settings, which took most of the time of labelling a day.
struct DayStarts {
    double today = 0;
    double yesterday = 0;
    std::shared_ptr<GTimeZone> zone;   // none: found for each timestamp
};
DayStarts day_starts(double now);

// "Today", "Yesterday", else weekday, day and month ("Thursday 5 June"),
// or "Unknown date" when the local calendar cannot hold `timestamp`.
std::string day_label(double timestamp);
std::string day_label(double timestamp, double now);
std::string day_label(double timestamp, const DayStarts& starts);

// A day header and the timestamps that share it, so that a long sorted
// list is labelled with one calendar look-up per day instead of one per
// timestamp.
struct DaySpan {
    std::string label;
    double from = 0;              // [from, until): Unix seconds; empty when
    double until = 0;             // nothing else is known to share the label
    bool whole_seconds = false;   // dated days compare timestamps as day_label reads them

    bool holds(double timestamp) const;
};
DaySpan day_span(double timestamp, const DayStarts& starts);

// The full date with its year ("Wednesday 10 December 2025"), for texts
// read long after the day, where "Yesterday" or a date without its year
// would mislead; "Unknown date" when the local calendar cannot hold it.
std::string full_date(double timestamp);

// The local calendar day of `timestamp` under its full date.
DaySpan dated_day_span(double timestamp);

// Local wall-clock time "HH:MM:SS", or "??:??:??".
std::string format_clock_time(double timestamp);

// "—" for negative values, "3.2s" under ten seconds, then "42s", "2m 5s",
// "1h 0m" (hours are never folded into days).
std::string format_duration(double seconds);

// "{duration} ago", or "never" for a negative age (a future timestamp).
std::string format_ago(double seconds);

}  // namespace murmel
