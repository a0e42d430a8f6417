// Day boundaries and time texts in fixed time zones, including both
// daylight-saving changes of Europe/Berlin.
#include "time_format.hh"
#include "time_zone.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <format>
#include <optional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

using namespace murmel;
using murmel::testing_support::TimeZone;

namespace {

constexpr double HOUR = 3600;
constexpr double DAY = 24 * HOUR;

// Expected values are compared exactly, so any fraction of `now` must be dropped. In the first
// row, 1749124800.25 − 43200.25 = 1749081600, and yesterday is 86400 below that.
struct DayCase {
    const char* zone;
    const char* what;
    double now;
    double today;
    double yesterday;
};

TEST(DayStarts, FollowTheLocalCalendar)
{
    const DayCase cases[] = {
        {"UTC", "an ordinary day", 1749124800.25, 1749081600, 1748995200},
        {"UTC", "exactly midnight", 1749081600, 1749081600, 1748995200},
        {"UTC", "a second before midnight", 1749081599.9, 1748995200, 1748908800},
        {"Asia/Kolkata", "half-hour offset", 1749124800, 1749061800, 1748975400},
        // 31 March 2024 has 23 hours in Berlin, 27 October 2024 has 25.
        {"Europe/Berlin", "noon on the spring change day", 1711879200, 1711839600, 1711839600 - 24 * HOUR},
        {"Europe/Berlin", "the day after spring change", 1711965600, 1711922400, 1711839600},
        {"Europe/Berlin", "just after midnight after the spring change", 1711922400.5, 1711922400, 1711839600},
        {"Europe/Berlin", "noon on the autumn change day", 1730026800, 1729980000, 1729980000 - 24 * HOUR},
        {"Europe/Berlin", "the day after autumn change", 1730113200, 1730070000, 1729980000},
        {"Europe/Berlin", "a second before midnight after the autumn change", 1730069999, 1729980000,
         1729980000 - 24 * HOUR},
    };
    for (const DayCase& each : cases) {
        SCOPED_TRACE(std::string{each.zone} + ": " + each.what);
        // Built inside the loop, so each case has its own zone object, and it ends before the next
        // case starts.
        TimeZone zone{each.zone};
        EXPECT_EQ(start_of_today(each.now), each.today);
        EXPECT_EQ(start_of_yesterday(each.now), each.yesterday);
        // The combined form must agree with the two single functions on the same instant.
        DayStarts starts = day_starts(each.now);
        EXPECT_EQ(starts.today, each.today);
        EXPECT_EQ(starts.yesterday, each.yesterday);
    }
}

TEST(DayStarts, ClockFormsReadTheClock)
{
    TimeZone zone{"Europe/Berlin"};
    // Midnight may pass between two readings of the clock, but only once:
    // a second try lies wholly within one day.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // `before` and `after` bracket the calls that read the clock. If they fall on different
        // days, midnight passed in between and the round is repeated.
        const double before = now_unix_seconds();
        const double today = start_of_today();
        const double yesterday = start_of_yesterday();
        const std::string label_now = day_label(before);
        // One second before today's start must already count as yesterday.
        const std::string label_yesterday = day_label(today - 1);
        const double after = now_unix_seconds();
        if (start_of_today(before) != start_of_today(after))
            continue;
        // Guards against a clock that reads zero or near it.
        EXPECT_GT(before, 1.7e9);
        EXPECT_EQ(today, start_of_today(before));
        EXPECT_EQ(yesterday, start_of_yesterday(before));
        EXPECT_EQ(label_now, "Today");
        EXPECT_EQ(label_yesterday, "Yesterday");
        return;
    }
    // Reached only if both rounds straddled midnight.
    FAIL() << "midnight passed twice within a moment";
}

TEST(DayStarts, OutsideTheCalendarFallBackToWholeDays)
{
    TimeZone zone{"UTC"};
    struct Case {
        const char* what;
        double now;
        double today;
        double yesterday;
    };
    // 253402344000.5 − 253402300800 = 43200.5, half a second past noon, so today is cut to whole
    // days. At 1e300, 86400 is far below the spacing between doubles, so subtracting it gives the
    // same value back.
    const Case cases[] = {
        // 1 January 10000, 12:00:00.5 UTC: a year GLib cannot hold.
        {"noon of the first day after the calendar", 253402344000.5, 253402300800, 253402214400},
        {"too large for a whole day to make a difference", 1e300, 1e300, 1e300},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.what);
        EXPECT_EQ(start_of_today(each.now), each.today);
        EXPECT_EQ(start_of_yesterday(each.now), each.yesterday);
    }
}

struct LabelCase {
    const char* zone;
    double timestamp;
    const char* label;
};

// 1749081600 is today's UTC midnight, 43200 s before now. One second earlier is "Yesterday", and
// one second before yesterday's start gives a dated label. Timestamps after now, even 1e300, count
// as today. NaN and −0.9 both land on the epoch's day, while −1e300 and −6e13 give "Unknown date".
// Berlin's midnight, 1749074400, is 7200 s before UTC's.
TEST(DayLabel, TodayYesterdayAndDates)
{
    // Now is Thursday 5 June 2025, 12:00 UTC (14:00 in Berlin).
    const double now = 1749124800;
    const LabelCase cases[] = {
        {"UTC", 1749081600, "Today"},
        {"UTC", 1749081600 + 0.001, "Today"},
        {"UTC", 1749081599, "Yesterday"},
        {"UTC", 1748995200, "Yesterday"},
        {"UTC", 1748995199, "Tuesday 3 June"},
        {"UTC", 1748772000, "Sunday 1 June"},
        {"UTC", 1401616800, "Sunday 1 June"},   // 2014: no year is shown
        {"UTC", 1735732800, "Wednesday 1 January"},
        {"UTC", 1703980800, "Sunday 31 December"},
        {"UTC", 2e9, "Today"},                  // the future counts as today
        {"UTC", std::nan(""), "Thursday 1 January"},
        {"UTC", -0.9, "Thursday 1 January"},    // truncated toward zero
        {"UTC", 1e300, "Today"},
        {"UTC", -1e300, "Unknown date"},
        {"UTC", -6e13, "Unknown date"},
        // Berlin's midnight is 22:00 UTC in summer.
        {"Europe/Berlin", 1749074400, "Today"},
        {"Europe/Berlin", 1749074399, "Yesterday"},
        {"Europe/Berlin", 1748987999, "Tuesday 3 June"},
    };
    for (const LabelCase& each : cases) {
        SCOPED_TRACE(std::string{each.zone} + " " + std::to_string(each.timestamp));
        TimeZone zone{each.zone};
        EXPECT_EQ(day_label(each.timestamp, now), each.label);
    }
}

TEST(DayLabel, AcrossTheChangeDays)
{
    TimeZone zone{"Europe/Berlin"};
    // Monday 1 April 2024 00:00 and 28 October 2024 00:00 local.
    for (double today : {1711922400.0, 1730070000.0}) {
        SCOPED_TRACE(today);
        const double now = today + 10 * HOUR;
        EXPECT_EQ(day_label(today, now), "Today");
        EXPECT_EQ(day_label(today + 0.4, now), "Today");
        EXPECT_EQ(day_label(today - 1, now), "Yesterday");
        EXPECT_EQ(day_label(start_of_yesterday(now), now), "Yesterday");
        // One second before yesterday's start falls on the Saturday, whatever length that Sunday
        // had.
        EXPECT_EQ(day_label(start_of_yesterday(now) - 1, now), today == 1711922400.0 ? "Saturday 30 March" : "Saturday 26 October");
    }
}

// Labelling a sorted list reuses a day's label while the day lasts: every
// timestamp a span holds has that span's label, the label and the span
// found with the zone the day starts keep are those found without it.
TEST(DayLabel, SpansAgreeWithTheLabels)
{
    for (const char* zone_name : {"UTC", "Europe/Berlin", "America/St_Johns", "Australia/Lord_Howe"}) {
        SCOPED_TRACE(zone_name);
        TimeZone zone{zone_name};
        const double now = 1730070000.0 + 10 * HOUR;   // the day after a change of clocks in Berlin
        const DayStarts starts = day_starts(now);
        // Holds only the two starts. day_span and day_label must then find the same answers
        // without the zone.
        const DayStarts without_zone{.today = starts.today, .yesterday = starts.yesterday};
        std::vector<double> timestamps;
        // A 1332 s step does not divide a day, so timestamps fall at changing offsets within each
        // day. About 2600 timestamps cover some 41 days.
        for (double timestamp = now + 2 * HOUR; timestamp > now - 40 * DAY; timestamp -= 0.37 * HOUR)
            timestamps.push_back(timestamp);
        // Appended after the descending run and out of its order, so each one leaves the current
        // span and forces a fresh look-up.
        for (double odd : {0.5, -0.5, -1.0, -86400.5, std::nan(""), -1e300, 1e300})
            timestamps.push_back(odd);

        std::optional<DaySpan> span;
        int look_ups = 0;
        for (double timestamp : timestamps) {
            // A span is reused while it holds the timestamp, and looked up again only once the
            // timestamp leaves it.
            if (!span || !span->holds(timestamp)) {
                span = day_span(timestamp, starts);
                const DaySpan looked_up = day_span(timestamp, without_zone);
                ASSERT_EQ(std::tuple(span->label, span->from, span->until),
                          std::tuple(looked_up.label, looked_up.from, looked_up.until))
                    << std::format("{:.1f}", timestamp);
                ++look_ups;
            }
            ASSERT_EQ(span->label, day_label(timestamp, starts)) << std::format("{:.1f}", timestamp);
            ASSERT_EQ(span->label, day_label(timestamp, without_zone)) << std::format("{:.1f}", timestamp);
        }
        // The run spans about 41 days plus seven odd values. The bound therefore holds only if
        // each span serves many timestamps.
        EXPECT_LT(look_ups, 50) << "one look-up per day, not per timestamp";
    }
}

struct ClockCase {
    const char* zone;
    double timestamp;
    const char* text;
};

TEST(ClockTime, LocalWallClock)
{
    // 1749128703 − 1749081600 = 47103 s, which is 13:05:03. Fractions are dropped, so .999 stays
    // :03 and −0.5 gives 00:00:00. In Berlin, 1711843200 reads 01:00, and one hour later the clock
    // jumps to 03:00. Kolkata's +5:30 gives 18:35:03. Out-of-range values, and infinity, give
    // question marks.
    const ClockCase cases[] = {
        {"UTC", 1749128703, "13:05:03"},
        {"UTC", 1749128703.999, "13:05:03"},
        {"UTC", 1749081600, "00:00:00"},
        {"UTC", -0.5, "00:00:00"},
        {"Europe/Berlin", 1749128703, "15:05:03"},
        {"Europe/Berlin", 1711843200, "01:00:00"},   // the last hour on winter time
        {"Europe/Berlin", 1711846800, "03:00:00"},   // the next hour, on summer time
        {"Asia/Kolkata", 1749128703, "18:35:03"},
        {"UTC", 1e300, "??:??:??"},
        {"UTC", -1e300, "??:??:??"},
        {"UTC", std::numeric_limits<double>::infinity(), "??:??:??"},
    };
    for (const ClockCase& each : cases) {
        SCOPED_TRACE(std::string{each.zone} + " " + std::to_string(each.timestamp));
        TimeZone zone{each.zone};
        EXPECT_EQ(format_clock_time(each.timestamp), each.text);
    }
}

struct DurationCase {
    double seconds;
    const char* text;
};

TEST(Duration, Texts)
{
    const double nan = std::nan("");
    const double infinity = std::numeric_limits<double>::infinity();
    // Every negative value gives "—" and NaN gives "0s". Below 10 s there is one decimal, with
    // exact binary ties going to even: 3.25 → 3.2 and 3.75 → 3.8. Rounding can reach "10.0s" just
    // below 10. From 10 s whole seconds are truncated: 42.9 → 42s. Minutes and seconds follow,
    // then hours and minutes with the hours unbounded, so 86400 → 24h 0m.
    const DurationCase cases[] = {
        {-1, "—"},
        {-1e-9, "—"},
        {-infinity, "—"},
        {0, "0.0s"},
        {3.25, "3.2s"},   // a tie, to even
        {3.75, "3.8s"},   // a tie, to even
        {9.94, "9.9s"},
        // The double nearest to 9.95 lies just below it; the next one up
        // is the first that is 9.95 or more.
        {std::nextafter(9.95, 10.0), "10.0s"},
        {9.96, "10.0s"},
        {std::nextafter(10.0, 0.0), "10.0s"},
        {10, "10s"},
        {42.9, "42s"},
        {std::nextafter(60.0, 0.0), "59s"},
        {60, "1m 0s"},
        {125, "2m 5s"},
        {std::nextafter(3600.0, 0.0), "59m 59s"},
        {3600, "1h 0m"},
        {3661, "1h 1m"},
        {86400, "24h 0m"},
        {nan, "0s"},
        {infinity, "5124095576030431h 0m"},
    };
    for (const DurationCase& each : cases) {
        SCOPED_TRACE(each.seconds);
        EXPECT_EQ(format_duration(each.seconds), each.text);
    }
}

TEST(Duration, Ago)
{
    // Appends " ago" to the duration text. Any negative value, even −0.001, gives "never" instead
    // of "—".
    const DurationCase cases[] = {
        {0, "0.0s ago"},
        {3.25, "3.2s ago"},
        {303, "5m 3s ago"},
        {-0.001, "never"},
        {-3600, "never"},
        {std::nan(""), "0s ago"},
    };
    for (const DurationCase& each : cases) {
        SCOPED_TRACE(each.seconds);
        EXPECT_EQ(format_ago(each.seconds), each.text);
    }
}

}  // namespace
