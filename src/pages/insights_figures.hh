// What the Insights page computes from the history, with no widget in
// sight: each dictation put on its local day and hour, per-day tallies
// (bounded by days and hours, never by dictations), the figures of a period
// and of the one before it, streaks, the year's calendar, the weekday × hour
// grid, the shading steps and the words the page says about them.
#pragma once

#include "dbus/dbus_records.hh"

#include <glib.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace murmel {

// A local calendar day as GLib's Julian day number: 1 is Monday 1 January
// of year 1.
using DayNumber = std::int32_t;

inline constexpr int HOURS_PER_DAY = 24;
inline constexpr int DAYS_PER_WEEK = 7;

// The day, weekday (0 Monday … 6 Sunday) and hour (0…23) of a time on the
// local wall clock.
struct LocalTime {
    DayNumber day = 0;
    int hour = 0;

    int weekday() const { return (day - 1) % DAYS_PER_WEEK; }
    bool operator==(const LocalTime&) const = default;
};

// Where a dictation counts: nowhere for NaN, infinity or a time outside the
// local calendar. Whole seconds toward zero, as the History's day headers
// read a timestamp.
std::optional<LocalTime> local_time(double timestamp);

// The same for many timestamps: each local day's bounds are looked up once,
// and its hours counted from midnight unless the day is one of 23 or 25
// hours, where the zone's rules are asked for every timestamp.
class LocalTimeCache {
public:
    // In `zone` when given (the local zone, looked up once for many), else
    // in the local zone looked up now.
    std::optional<LocalTime> operator()(double timestamp, GTimeZone* zone = nullptr);

private:
    struct Span {
        std::int64_t start = 0;   // [start, end): Unix seconds of the local day
        std::int64_t end = 0;
        DayNumber day = 0;
        bool even_hours = false;  // 24 hours, one UTC offset
    };
    std::array<std::optional<Span>, 8> spans_;
};

// Calendar arithmetic on day numbers.
DayNumber day_number(int year, int month, int day);
struct CivilDate {
    int year = 0, month = 0, day = 0;
};
CivilDate civil_date(DayNumber day);
// The same date `years` earlier or later (29 February becomes 28).
DayNumber add_years(DayNumber day, int years);

// The first day of the week in the user's locale (0 Monday … 6 Sunday).
int locale_first_weekday();

// A dictation and a cell of a chart: how many dictations, how many words.
struct CellTally {
    std::uint32_t dictations = 0;
    std::uint64_t words = 0;
    bool operator==(const CellTally&) const = default;
};

// What one dictation adds.
struct DictationTally {
    std::uint64_t words = 0;
    std::uint64_t audio_ms = 0;   // positive finite durations only, in milliseconds
};
DictationTally tally_of(const DictationEntry& entry);
DictationTally tally_of(std::uint64_t words, double audio_seconds);

// The sums of a set of dictations. Audio in whole milliseconds, so that the
// sums come out the same in any order.
struct PeriodFigures {
    std::uint64_t dictations = 0;
    std::uint64_t words = 0;
    std::uint64_t audio_ms = 0;
    std::uint64_t timed_words = 0;   // words of the dictations with a known duration
    std::uint64_t longest_words = 0;
    std::uint32_t active_days = 0;

    void add(const DictationTally& dictation);
    // Typing at 40 words a minute less the time spoken, never below zero.
    double minutes_saved() const;
    // Words a minute of speech, when any speech was timed.
    std::optional<double> pace() const;
    bool operator==(const PeriodFigures&) const = default;
};

// One local day's dictations.
struct DayTally {
    DayNumber day = 0;
    PeriodFigures figures;   // active_days is 1
    std::array<CellTally, HOURS_PER_DAY> hours{};
};

// The history by local day: one entry per day with a dictation, in day
// order, whatever the order the dictations come in.
class InsightsTally {
public:
    // Returns where the dictation counted, or nothing.
    std::optional<LocalTime> add(const DictationEntry& entry);
    void add(LocalTime when, const DictationTally& dictation);
    // Many dictations, best in time order: their words counted and each put
    // on its day, without keeping their texts.
    void add(std::span<const DictationEntry> entries);
    // The days of `other`, a tally of other dictations, added to these.
    void merge(const InsightsTally& other);

    // A dictation at `when` whose text went from `before` to `after` words.
    // A dictation made shorter leaves its day's longest as it was.
    void correct(LocalTime when, std::uint64_t before, std::uint64_t after, bool timed);

    const std::vector<DayTally>& days() const { return days_; }
    const DayTally* find(DayNumber day) const;
    // The days of consecutive dictation days around `day` (0 when it has none).
    std::uint32_t run_length(DayNumber day, DayNumber last_counted) const;

private:
    std::vector<DayTally> days_;
    LocalTimeCache times_;
};

enum class Period { LastWeek, LastMonth, LastYear, AllTime };
inline constexpr std::array<Period, 4> PERIODS{Period::LastWeek, Period::LastMonth, Period::LastYear, Period::AllTime};

// Inclusive.
struct DayRange {
    DayNumber first = 0;
    DayNumber last = -1;
    bool holds(DayNumber day) const { return first <= day && day <= last; }
    bool operator==(const DayRange&) const = default;
};

// The period's days up to `today`: 7 or 30 days, the days after the same
// date a year before, or from the first dictation on.
DayRange period_days(Period period, DayNumber today, DayNumber earliest);
// The period of the same length just before; nothing for all time.
std::optional<DayRange> previous_period_days(Period period, DayNumber today);

struct Streaks {
    std::uint32_t current = 0;   // ends today, or yesterday while today has none yet
    std::uint32_t best = 0;
    bool operator==(const Streaks&) const = default;
};

inline constexpr int CALENDAR_WEEKS = 53;
inline constexpr std::size_t CALENDAR_DAYS = CALENDAR_WEEKS * DAYS_PER_WEEK;
inline constexpr std::size_t GRID_CELLS = DAYS_PER_WEEK * HOURS_PER_DAY;

// Everything the page shows, for one period and one day.
struct InsightsView {
    Period period = Period::LastWeek;
    DayNumber today = 0;
    int first_weekday = 0;
    DayRange range;
    std::optional<DayRange> previous_range;
    PeriodFigures figures;
    PeriodFigures previous;
    Streaks streaks;
    // Column after column of weeks, each starting on the locale's first
    // weekday; the last holds today. Days after today stay empty.
    DayNumber calendar_first = 0;
    std::array<CellTally, CALENDAR_DAYS> calendar{};
    // Weekday (0 Monday) × hour of the period's dictations.
    std::array<CellTally, GRID_CELLS> grid{};

    bool operator==(const InsightsView&) const = default;
};

InsightsView compute_view(const InsightsTally& tally, Period period, DayNumber today, int first_weekday);

// After `tally` has taken one more dictation at `when`: updates `view` by
// that dictation alone (a few counters, one cell, the streak around it).
void add_to_view(InsightsView& view, const InsightsTally& tally, LocalTime when, const DictationTally& dictation);

std::size_t calendar_index(const InsightsView& view, DayNumber day);   // CALENDAR_DAYS when outside
inline std::size_t grid_index(int weekday, int hour) { return static_cast<std::size_t>(weekday * HOURS_PER_DAY + hour); }

// Shading in five steps: 0 for a cell without dictations, then 1…4 by the
// quartiles of the words of the cells with dictations (nearest rank).
struct ShadeSteps {
    std::uint64_t first_quartile = 0;
    std::uint64_t median = 0;
    std::uint64_t third_quartile = 0;
};
ShadeSteps shade_steps(std::span<const CellTally> cells);
int shade_step(const CellTally& cell, const ShadeSteps& steps);

// Change against the period before, in whole percent: "+12 %", "−5 %", "±0 %";
// nothing when there was nothing before.
std::optional<std::string> change_text(std::uint64_t now, std::uint64_t before);
std::optional<std::string> change_text(double now, double before);

enum class PartOfDay { Night, Morning, Afternoon, Evening };   // from 0, 6, 12 and 18 o'clock

// The weekday and part of the day with the most words; the earliest of
// equals, Monday first. Nothing without words.
struct BusiestTime {
    int weekday = 0;
    PartOfDay part = PartOfDay::Night;
    bool operator==(const BusiestTime&) const = default;
};
std::optional<BusiestTime> busiest_time(const std::array<CellTally, GRID_CELLS>& grid);

// The calendar's day with the most words within the last year; the latest
// of equals.
struct BusiestDay {
    DayNumber day = 0;
    std::uint64_t words = 0;
};
std::optional<BusiestDay> busiest_day(const InsightsView& view);
std::uint32_t calendar_active_days(const InsightsView& view);

// Texts; counts are grouped in the locale's form (format_count).
std::string period_title(Period period);
// "42 min", "3 h 12 min", "< 1 min".
std::string minutes_text(double minutes);
std::string date_text(DayNumber day);
std::string busiest_time_text(const std::optional<BusiestTime>& busiest);
// "183 active days in the last 12 months; the most: 3,412 words on Tuesday 4 March".
std::string calendar_description(const InsightsView& view);
std::string grid_description(const InsightsView& view);
std::string day_tooltip(DayNumber day, const CellTally& cell);
std::string hour_tooltip(int weekday, int hour, const CellTally& cell);
std::string weekday_name(int weekday);
std::string streak_text(std::uint32_t days);

}  // namespace murmel
