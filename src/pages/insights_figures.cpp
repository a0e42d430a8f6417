/*
 * Turns the dictation history into the Insights page's figures and texts. Each timestamp becomes a
 * local day and hour through LocalTimeCache. InsightsTally keeps one DayTally per local day, in
 * ascending day order, with a cell per hour. The date arithmetic on day numbers (day_number,
 * civil_date, add_years) is plain integer work with no GLib calls. compute_view walks the sorted
 * days once to fill an InsightsView for a period, and add_to_view then updates that view for each
 * new dictation, which must already be in the tally. The shading steps, the busiest time and day,
 * and the translated strings are all read from the view.
 */
#include "insights_figures.hh"

#include "dictation_logic.hh"
#include "time_format.hh"
#include "translation.hh"

#include <glib.h>
#ifdef __GLIBC__
#include <langinfo.h>
#endif

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <format>
#include <limits>
#include <memory>

namespace murmel {

namespace {

constexpr std::int64_t SECONDS_PER_DAY = 86400;
constexpr std::int64_t SECONDS_PER_HOUR = 3600;
// Days from 1 January of year 1 (day 1) to 1 January 1970.
constexpr DayNumber UNIX_EPOCH_DAY = 719163;
// A dictation longer than this is a clock's error; it still counts, as this.
constexpr std::uint64_t LONGEST_AUDIO_MS = 1'000'000'000'000;

// Reads the date on the time's own wall clock, in its zone rather than UTC, and numbers it the
// same way as day_number.
DayNumber day_of(GDateTime* time)
{
    int year = 0, month = 0, day = 0;
    g_date_time_get_ymd(time, &year, &month, &day);
    return day_number(year, month, day);
}

// A null time, which date_time_in can hand back, gives no LocalTime instead of being dereferenced.
std::optional<LocalTime> local_time_of(const DateTimePtr& time)
{
    if (!time)
        return std::nullopt;
    return LocalTime{day_of(time.get()), g_date_time_get_hour(time.get())};
}

// Rounds toward minus infinity, where C++ division rounds toward zero. floor_div(-1, 86400) has
// quotient 0 and remainder -1, so it returns -1. That puts a second before 1970 on the UTC day
// before, and the cache's slot index relies on this.
std::int64_t floor_div(std::int64_t value, std::int64_t divisor)
{
    const std::int64_t quotient = value / divisor;
    return (value % divisor != 0 && (value < 0) != (divisor < 0)) ? quotient - 1 : quotient;
}

bool is_leap_year(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Adds one day's figures to a total. longest_words takes the larger value and active_days adds up,
// so combining two tallies of the same day gives 2 unless the caller resets it, as merge does.
void merge_figures(PeriodFigures& into, const PeriodFigures& day)
{
    into.dictations += day.dictations;
    into.words += day.words;
    into.audio_ms += day.audio_ms;
    into.timed_words += day.timed_words;
    into.longest_words = std::max(into.longest_words, day.longest_words);
    into.active_days += day.active_days;
}

void add_cell(CellTally& cell, std::uint32_t dictations, std::uint64_t words)
{
    cell.dictations += dictations;
    cell.words += words;
}

// Steps back to the nearest day falling on first_weekday. Example: a Wednesday (weekday 2) in
// weeks starting on Sunday (6) goes back (2 - 6 + 7) % 7 = 3 days; adding 7 before the modulo
// keeps the operand non-negative.
DayNumber week_start(DayNumber day, int first_weekday)
{
    const int weekday = (day - 1) % DAYS_PER_WEEK;
    return day - (weekday - first_weekday + DAYS_PER_WEEK) % DAYS_PER_WEEK;
}

// The 365 or 366 days ending today, starting the day after the same date a year before. For 29
// February add_years gives 28 February, so the range starts on 1 March.
DayRange last_year(DayNumber today)
{
    return {add_years(today, -1) + 1, today};
}

// The best streak comes from one pass over the sorted days: a run grows while each day follows the
// previous one, restarts at 1 after a gap, and the first future day ends the pass. The current
// streak ends today when today has a dictation, else yesterday, so it stays up until the day's
// first dictation.
Streaks streaks_of(const InsightsTally& tally, DayNumber today)
{
    Streaks streaks;
    std::uint32_t run = 0;
    DayNumber previous = 0;
    for (const DayTally& day : tally.days()) {
        if (day.day > today)
            break;
        run = (run > 0 && day.day == previous + 1) ? run + 1 : 1;
        previous = day.day;
        streaks.best = std::max(streaks.best, run);
    }
    streaks.current = tally.find(today) != nullptr       ? tally.run_length(today, today)
                      : tally.find(today - 1) != nullptr ? tally.run_length(today - 1, today)
                                                         : 0;
    return streaks;
}

// Indexed by weekday, 0 being Monday, in the same order as LocalTime::weekday.
constexpr std::array<const char*, DAYS_PER_WEEK> WEEKDAY_NAMES{
    NC_("weekday", "Monday"), NC_("weekday", "Tuesday"), NC_("weekday", "Wednesday"), NC_("weekday", "Thursday"),
    NC_("weekday", "Friday"), NC_("weekday", "Saturday"), NC_("weekday", "Sunday")};

// The weekday as the summary of the busiest hours names it ("Tuesday" of
// "Tuesday mornings"); some languages say it differently there.
constexpr std::array<const char*, DAYS_PER_WEEK> WEEKDAY_IN_PART_OF_DAY{
    NC_("weekday before a part of the day", "Monday"), NC_("weekday before a part of the day", "Tuesday"),
    NC_("weekday before a part of the day", "Wednesday"), NC_("weekday before a part of the day", "Thursday"),
    NC_("weekday before a part of the day", "Friday"), NC_("weekday before a part of the day", "Saturday"),
    NC_("weekday before a part of the day", "Sunday")};

}  // namespace

// Years are counted from March, so that February and its leap day come last. Example: for
// day_number(1, 1, 1), y is 0, era is 0 and day_of_year is (153 × 10 + 2) / 5 = 306. The result is
// then 306 - 719468 + UNIX_EPOCH_DAY = 1.
DayNumber day_number(int year, int month, int day)
{
    // Howard Hinnant's days_from_civil, shifted to GLib's day numbers.
    const std::int64_t y = year - (month <= 2 ? 1 : 0);
    // Subtracting 399 from a negative year makes the division round down, so years before 0 land
    // in the right era.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t year_of_era = y - era * 400;
    const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return static_cast<DayNumber>(era * 146097 + day_of_era - 719468 + UNIX_EPOCH_DAY);
}

// Runs day_number's steps backward. It moves to the same March-based count, finds the 400-year
// era, then the year and the day within that era. Finally it turns the March-based month back into
// 1…12, moving January and February into the following year.
CivilDate civil_date(DayNumber day)
{
    const std::int64_t z = static_cast<std::int64_t>(day) - UNIX_EPOCH_DAY + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t day_of_era = z - era * 146097;
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
    const int month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    return {static_cast<int>(year_of_era + era * 400 + (month <= 2 ? 1 : 0)), month,
            static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1)};
}

// Example: 29 February 2024 minus one year is 28 February 2023; any other date keeps its month and
// day.
DayNumber add_years(DayNumber day, int years)
{
    CivilDate date = civil_date(day);
    date.year += years;
    if (date.month == 2 && date.day == 29 && !is_leap_year(date.year))
        date.day = 28;
    return day_number(date.year, date.month, date.day);
}

// Falls back to Monday (0) when not on glibc, and whenever the locale's values aren't among those
// recognised.
int locale_first_weekday()
{
#ifdef __GLIBC__
    // As GTK's calendar reads it: the week's origin (a Sunday or a Monday)
    // and the first weekday counted from it (1 is the origin).
    union {
        const char* string;
        std::intptr_t number;
    } origin{};
    // The week origin comes back as a number in the pointer itself, read through the union. One
    // recognised value gives Sunday (6), the other Monday (0), and anything else -1.
    origin.string = nl_langinfo(_NL_TIME_WEEK_1STDAY);
    const int first = nl_langinfo(_NL_TIME_FIRST_WEEKDAY)[0];
    const int origin_weekday = origin.number == 19971130 ? 6 : origin.number == 19971201 ? 0 : -1;
    // Example: a Sunday origin with first weekday 2 gives (6 + 2 - 1) % 7 = 0, Monday; with first
    // weekday 1 it stays Sunday.
    if (origin_weekday >= 0 && first >= 1 && first <= 7)
        return (origin_weekday + first - 1) % DAYS_PER_WEEK;
#endif
    return 0;
}

// Looks up the local zone on every call; LocalTimeCache avoids that when there are many
// timestamps.
std::optional<LocalTime> local_time(double timestamp)
{
    if (!std::isfinite(timestamp))
        return std::nullopt;
    return local_time_of(date_time_in(nullptr, whole_seconds(timestamp)));
}

// A hit needs a cached span that holds the second. On an even day the hour is plain arithmetic, so
// 9000 seconds after midnight is hour 2. On a day of 23 or 25 hours, or one whose offset changes,
// the zone is still asked, but the span isn't rebuilt.
std::optional<LocalTime> LocalTimeCache::operator()(double timestamp, GTimeZone* zone)
{
    if (!std::isfinite(timestamp))
        return std::nullopt;
    const std::int64_t seconds = whole_seconds(timestamp);
    // Eight slots keyed by UTC day; floor_div keeps negative seconds on the right day, and & 7
    // maps any day, negative ones too, to 0…7. A slot whose span doesn't hold the second counts as
    // a miss.
    const std::optional<Span>& slot = spans_[static_cast<std::size_t>(floor_div(seconds, SECONDS_PER_DAY) & 7)];
    if (slot && slot->start <= seconds && seconds < slot->end) {
        if (slot->even_hours)
            return LocalTime{slot->day, static_cast<int>((seconds - slot->start) / SECONDS_PER_HOUR)};
        return local_time_of(date_time_in(zone, seconds));
    }

    // On a miss, the local day's midnight and the following midnight, both built in the same zone,
    // bound the new span.
    DateTimePtr local = date_time_in(zone, seconds);
    if (!local)
        return std::nullopt;
    const LocalTime found{day_of(local.get()), g_date_time_get_hour(local.get())};
    int year = 0, month = 0, day = 0;
    g_date_time_get_ymd(local.get(), &year, &month, &day);
    DateTimePtr midnight{g_date_time_new(g_date_time_get_timezone(local.get()), year, month, day, 0, 0, 0.0)};
    DateTimePtr next = midnight ? DateTimePtr{g_date_time_add_days(midnight.get(), 1)} : nullptr;
    // When either midnight can't be built, nothing is cached, but the found time is still
    // returned.
    if (next) {
        // even_hours needs a 24-hour length and the same UTC offset at both ends; only then can
        // hours be counted from midnight. The span is stored only when the second lies inside it,
        // under at most three UTC days. Example: in a zone two hours ahead of UTC, a local day
        // starts at 22:00 UTC of the day before and fills two slots.
        Span span{g_date_time_to_unix(midnight.get()), g_date_time_to_unix(next.get()), found.day, false};
        span.even_hours = span.end - span.start == SECONDS_PER_DAY
                          && g_date_time_get_utc_offset(midnight.get()) == g_date_time_get_utc_offset(next.get());
        // Kept under each UTC day the local day overlaps, so that the
        // other one finds it too.
        if (span.start <= seconds && seconds < span.end)
            for (std::int64_t utc_day = floor_div(span.start, SECONDS_PER_DAY);
                 utc_day <= floor_div(span.end - 1, SECONDS_PER_DAY) && utc_day < floor_div(span.start, SECONDS_PER_DAY) + 3;
                 ++utc_day)
                spans_[static_cast<std::size_t>(utc_day & 7)] = span;
    }
    return found;
}

DictationTally tally_of(const DictationEntry& entry)
{
    return tally_of(count_words(entry.text), entry.audio_seconds);
}

// Example: 0.0004 s rounds to 0 ms and is raised to 1, so any positive finite duration counts as
// timed; 3.2 s gives 3200. NaN, infinity, zero and negative durations leave audio_ms at 0, which
// means untimed.
DictationTally tally_of(std::uint64_t words, double audio_seconds)
{
    DictationTally tally{.words = words};
    if (std::isfinite(audio_seconds) && audio_seconds > 0) {
        const double milliseconds = std::round(audio_seconds * 1000);
        tally.audio_ms = milliseconds >= static_cast<double>(LONGEST_AUDIO_MS)
                             ? LONGEST_AUDIO_MS
                             : std::max<std::uint64_t>(1, static_cast<std::uint64_t>(milliseconds));
    }
    return tally;
}

// An untimed dictation adds to words but not to timed_words, so pace divides only timed words by
// timed audio. active_days is left to the caller.
void PeriodFigures::add(const DictationTally& dictation)
{
    ++dictations;
    words += dictation.words;
    if (dictation.audio_ms > 0) {
        audio_ms += dictation.audio_ms;
        timed_words += dictation.words;
    }
    longest_words = std::max(longest_words, dictation.words);
}

// Example: 400 words and 120,000 ms of audio give 400 / 40 - 2 = 8 minutes. When speaking took
// longer than typing would have, the result is 0.
double PeriodFigures::minutes_saved() const
{
    const double minutes = static_cast<double>(words) / 40 - static_cast<double>(audio_ms) / 60'000;
    return std::isnan(minutes) || minutes < 0 ? 0 : minutes;
}

// Example: 300 timed words over 120,000 ms of audio give 150 words a minute.
std::optional<double> PeriodFigures::pace() const
{
    if (audio_ms == 0)
        return std::nullopt;
    return static_cast<double>(timed_words) / (static_cast<double>(audio_ms) / 60'000);
}

// Calls the cache without a zone, so every call looks up the local zone again; the span overload
// looks it up only once.
std::optional<LocalTime> InsightsTally::add(const DictationEntry& entry)
{
    std::optional<LocalTime> when = times_(entry.timestamp);
    if (when)
        add(*when, tally_of(entry));
    return when;
}

void InsightsTally::add(std::span<const DictationEntry> entries)
{
    // The local zone looked up once: each g_time_zone_new_local can cost
    // more than a whole day's dictations (it may read the zone's file).
    const std::unique_ptr<GTimeZone, decltype([](GTimeZone* zone) { g_time_zone_unref(zone); })> zone{
        g_time_zone_new_local()};
    // An entry whose timestamp has no local time is skipped.
    for (const DictationEntry& entry : entries)
        if (std::optional<LocalTime> when = times_(entry.timestamp, zone.get()))
            add(*when, tally_of(entry));
}

void InsightsTally::add(LocalTime when, const DictationTally& dictation)
{
    // Dictations mostly come in day order, or newest first: look at the
    // ends before searching.
    auto at = days_.end();
    if (!days_.empty() && days_.back().day == when.day)
        at = days_.end() - 1;
    else if (days_.empty() || days_.back().day < when.day)
        at = days_.insert(days_.end(), DayTally{.day = when.day});
    else {
        at = std::ranges::lower_bound(days_, when.day, {}, &DayTally::day);
        if (at == days_.end() || at->day != when.day)
            at = days_.insert(at, DayTally{.day = when.day});
    }
    at->figures.add(dictation);
    // A DayTally stands for one active day, however many dictations it holds.
    at->figures.active_days = 1;
    add_cell(at->hours[static_cast<std::size_t>(when.hour)], 1, dictation.words);
}

// Only a day already in the tally is corrected; a day that isn't there is ignored.
void InsightsTally::correct(LocalTime when, std::uint64_t before, std::uint64_t after, bool timed)
{
    auto at = std::ranges::lower_bound(days_, when.day, {}, &DayTally::day);
    if (at == days_.end() || at->day != when.day)
        return;
    // Takes off at most what is there, then adds the new count. Example: words 5, before 8, after
    // 3 gives 5 - 5 + 3 = 3 instead of wrapping below zero.
    auto swap_words = [before, after](std::uint64_t& words) { words = words - std::min(words, before) + after; };
    swap_words(at->figures.words);
    if (timed)
        swap_words(at->figures.timed_words);
    swap_words(at->hours[static_cast<std::size_t>(when.hour)].words);
    // The longest can only grow, so shortening the day's longest dictation leaves the old value.
    at->figures.longest_words = std::max(at->figures.longest_words, after);
}

// A two-way merge of two sorted vectors: the earlier day goes first and equal days are combined,
// so the result stays sorted and unique.
void InsightsTally::merge(const InsightsTally& other)
{
    std::vector<DayTally> merged;
    merged.reserve(days_.size() + other.days_.size());
    auto mine = days_.begin();
    auto theirs = other.days_.begin();
    while (mine != days_.end() || theirs != other.days_.end()) {
        if (theirs == other.days_.end() || (mine != days_.end() && mine->day < theirs->day))
            merged.push_back(*mine++);
        else if (mine == days_.end() || theirs->day < mine->day)
            merged.push_back(*theirs++);
        else {
            DayTally& both = merged.emplace_back(*mine++);
            merge_figures(both.figures, theirs->figures);
            // merge_figures summed the two active_days to 2; setting it back to 1 keeps a single
            // day counting once.
            both.figures.active_days = 1;
            for (std::size_t hour = 0; hour < both.hours.size(); ++hour)
                add_cell(both.hours[hour], theirs->hours[hour].dictations, theirs->hours[hour].words);
            ++theirs;
        }
    }
    days_ = std::move(merged);
}

// A binary search, which relies on days_ being sorted.
const DayTally* InsightsTally::find(DayNumber day) const
{
    auto at = std::ranges::lower_bound(days_, day, {}, &DayTally::day);
    return at != days_.end() && at->day == day ? &*at : nullptr;
}

// Widens from the day's index backward over every consecutive day, and forward only up to
// last_counted. Example: with days 10, 11, 12 and 14, run_length(11, 11) reaches back to 10 and
// stops before 12, giving 2. A day after last_counted gives 0.
std::uint32_t InsightsTally::run_length(DayNumber day, DayNumber last_counted) const
{
    auto at = std::ranges::lower_bound(days_, day, {}, &DayTally::day);
    if (at == days_.end() || at->day != day || day > last_counted)
        return 0;
    const auto index = static_cast<std::size_t>(at - days_.begin());
    std::size_t first = index;
    while (first > 0 && days_[first - 1].day == days_[first].day - 1)
        --first;
    std::size_t last = index;
    while (last + 1 < days_.size() && days_[last + 1].day == days_[last].day + 1 && days_[last + 1].day <= last_counted)
        ++last;
    return static_cast<std::uint32_t>(last - first + 1);
}

// Example: with today at 1000, LastWeek is 994…1000 and LastMonth is 971…1000. All time starts at
// the first dictation, or at today when that day is in the future; compute_view passes today when
// there are no dictations.
DayRange period_days(Period period, DayNumber today, DayNumber earliest)
{
    switch (period) {
    case Period::LastWeek:
        return {today - 6, today};
    case Period::LastMonth:
        return {today - 29, today};
    case Period::LastYear:
        return last_year(today);
    case Period::AllTime:
        break;
    }
    return {std::min(earliest, today), today};
}

// Each range ends the day before the current period starts. LastWeek ends at today - 7 because the
// current one starts at today - 6, and LastYear ends on the same date a year back.
std::optional<DayRange> previous_period_days(Period period, DayNumber today)
{
    switch (period) {
    case Period::LastWeek:
        return DayRange{today - 13, today - 7};
    case Period::LastMonth:
        return DayRange{today - 59, today - 30};
    case Period::LastYear:
        return DayRange{add_years(today, -2) + 1, add_years(today, -1)};
    case Period::AllTime:
        break;
    }
    return std::nullopt;
}

// Days before calendar_first, days after today and anything past the last cell all give the
// sentinel CALENDAR_DAYS.
std::size_t calendar_index(const InsightsView& view, DayNumber day)
{
    if (day < view.calendar_first || day > view.today)
        return CALENDAR_DAYS;
    const auto index = static_cast<std::size_t>(day - view.calendar_first);
    return index < CALENDAR_DAYS ? index : CALENDAR_DAYS;
}

// One pass over the days; since they ascend, the first future day ends the loop. Each day is
// tested separately for the current range and its grid, the previous range and the calendar, so
// one day can feed all three.
InsightsView compute_view(const InsightsTally& tally, Period period, DayNumber today, int first_weekday)
{
    InsightsView view{.period = period, .today = today, .first_weekday = first_weekday};
    const DayNumber earliest = tally.days().empty() ? today : tally.days().front().day;
    view.range = period_days(period, today, earliest);
    view.previous_range = previous_period_days(period, today);
    // The start of today's week, then 52 weeks back, so the 53 columns end with the one holding
    // today. Example: a Thursday in weeks starting on Monday goes back 3 days, then 364 more.
    view.calendar_first = week_start(today, first_weekday) - (CALENDAR_WEEKS - 1) * DAYS_PER_WEEK;
    for (const DayTally& day : tally.days()) {
        if (day.day > today)
            break;
        if (view.range.holds(day.day)) {
            merge_figures(view.figures, day.figures);
            // The grid is keyed by weekday, so every Monday in the range falls into the same row.
            const int weekday = (day.day - 1) % DAYS_PER_WEEK;
            for (int hour = 0; hour < HOURS_PER_DAY; ++hour) {
                const CellTally& cell = day.hours[static_cast<std::size_t>(hour)];
                add_cell(view.grid[grid_index(weekday, hour)], cell.dictations, cell.words);
            }
        }
        if (view.previous_range && view.previous_range->holds(day.day))
            merge_figures(view.previous, day.figures);
        if (std::size_t index = calendar_index(view, day.day); index < CALENDAR_DAYS)
            add_cell(view.calendar[index], static_cast<std::uint32_t>(day.figures.dictations), day.figures.words);
    }
    view.streaks = streaks_of(tally, today);
    return view;
}

// Expects tally to already hold the dictation: a day count of 1 then marks the day's first
// dictation. Only that first dictation adds an active day and can change the streaks; updating the
// view before the tally would miss it.
void add_to_view(InsightsView& view, const InsightsTally& tally, LocalTime when, const DictationTally& dictation)
{
    if (when.day > view.today)
        return;   // counts once its day comes
    const DayTally* day = tally.find(when.day);
    const bool first_of_day = day != nullptr && day->figures.dictations == 1;
    // All time moves its start back to an earlier dictation rather than leaving it out.
    if (view.period == Period::AllTime && when.day < view.range.first)
        view.range.first = when.day;
    if (view.range.holds(when.day)) {
        view.figures.add(dictation);
        view.figures.active_days += first_of_day ? 1 : 0;
        add_cell(view.grid[grid_index(when.weekday(), when.hour)], 1, dictation.words);
    }
    if (view.previous_range && view.previous_range->holds(when.day)) {
        view.previous.add(dictation);
        view.previous.active_days += first_of_day ? 1 : 0;
    }
    if (std::size_t index = calendar_index(view, when.day); index < CALENDAR_DAYS)
        add_cell(view.calendar[index], 1, dictation.words);
    // Only a new day can lengthen or join runs. The best streak is compared with the run through
    // the new day, and the current streak is recomputed as in streaks_of.
    if (first_of_day) {
        view.streaks.best = std::max(view.streaks.best, tally.run_length(when.day, view.today));
        view.streaks.current = tally.find(view.today) != nullptr       ? tally.run_length(view.today, view.today)
                               : tally.find(view.today - 1) != nullptr ? tally.run_length(view.today - 1, view.today)
                                                                       : 0;
    }
}

// Nearest rank: the q-th quartile is the ceil(q × n / 4)-th smallest value. Example: words 2, 4,
// 7, 9, 20 (n = 5) give ranks 2, 3 and 4, so the steps are 4, 7 and 9. Cells without dictations
// are left out; with none at all the steps stay at their defaults, and shade_step gives every cell
// 0.
ShadeSteps shade_steps(std::span<const CellTally> cells)
{
    std::vector<std::uint64_t> words;
    for (const CellTally& cell : cells)
        if (cell.dictations > 0)
            words.push_back(cell.words);
    if (words.empty())
        return {};
    std::ranges::sort(words);
    const std::size_t count = words.size();
    auto nearest_rank = [&](std::size_t quarters) { return words[(quarters * count + 3) / 4 - 1]; };
    return {nearest_rank(1), nearest_rank(2), nearest_rank(3)};
}

// The bounds are inclusive: with steps 4, 7 and 9, a cell of 7 words is step 2 and one of 10 words
// is step 4.
int shade_step(const CellTally& cell, const ShadeSteps& steps)
{
    if (cell.dictations == 0)
        return 0;
    if (cell.words <= steps.first_quartile)
        return 1;
    if (cell.words <= steps.median)
        return 2;
    if (cell.words <= steps.third_quartile)
        return 3;
    return 4;
}

// Example: 112 against 100 gives +12 %, and 95 against 100 gives −5 %. A zero, NaN or infinite
// earlier value, or a non-finite current one, gives nothing; writing !(before > 0) also catches
// NaN.
std::optional<std::string> change_text(double now, double before)
{
    if (!(before > 0) || !std::isfinite(before) || !std::isfinite(now))
        return std::nullopt;
    const double percent = std::round((now - before) / before * 100);
    if (percent == 0)
        /* Translators: a figure unchanged from the period before */
        return std::string{_("±0 %")};
    // The magnitude is capped at 1e18 before the cast, so a huge rise still fits in 64 bits.
    const std::string magnitude = format_count(static_cast<std::uint64_t>(std::min(std::fabs(percent), 1e18)));
    if (percent > 0)
        /* Translators: a figure's rise against the period before, {} in percent */
        return translated_format("+{} %", magnitude);
    /* Translators: a figure's fall against the period before, {} in percent; the sign is a minus sign */
    return translated_format("−{} %", magnitude);
}

std::optional<std::string> change_text(std::uint64_t now, std::uint64_t before)
{
    return change_text(static_cast<double>(now), static_cast<double>(before));
}

// Sums each weekday's four six-hour blocks (hours 0–5, 6–11, 12–17, 18–23) in PartOfDay order.
// Only a strictly larger sum replaces the best, so the earliest of equals wins. Because most
// starts at 0, a grid without words gives nothing.
std::optional<BusiestTime> busiest_time(const std::array<CellTally, GRID_CELLS>& grid)
{
    std::optional<BusiestTime> busiest;
    std::uint64_t most = 0;
    for (int weekday = 0; weekday < DAYS_PER_WEEK; ++weekday)
        for (int part = 0; part < 4; ++part) {
            std::uint64_t words = 0;
            for (int hour = part * 6; hour < part * 6 + 6; ++hour)
                words += grid[grid_index(weekday, hour)].words;
            if (words > most) {
                most = words;
                busiest = BusiestTime{weekday, static_cast<PartOfDay>(part)};
            }
        }
    return busiest;
}

// Only calendar days within the last year count, since the 53 columns reach further back. Scanning
// forward with >= keeps the latest of equal days.
std::optional<BusiestDay> busiest_day(const InsightsView& view)
{
    std::optional<BusiestDay> busiest;
    const DayRange year = last_year(view.today);
    for (std::size_t index = 0; index < CALENDAR_DAYS; ++index) {
        const DayNumber day = view.calendar_first + static_cast<DayNumber>(index);
        const CellTally& cell = view.calendar[index];
        if (year.holds(day) && cell.dictations > 0 && (!busiest || cell.words >= busiest->words))
            busiest = BusiestDay{day, cell.words};
    }
    return busiest;
}

// Counts the same last-year days as busiest_day, so the two describe the same span.
std::uint32_t calendar_active_days(const InsightsView& view)
{
    const DayRange year = last_year(view.today);
    std::uint32_t active = 0;
    for (std::size_t index = 0; index < CALENDAR_DAYS; ++index)
        if (year.holds(view.calendar_first + static_cast<DayNumber>(index)) && view.calendar[index].dictations > 0)
            ++active;
    return active;
}

std::string period_title(Period period)
{
    switch (period) {
    case Period::LastWeek:
        return _("Last 7 days");
    case Period::LastMonth:
        return _("Last 30 days");
    case Period::LastYear:
        return _("Last 12 months");
    case Period::AllTime:
        break;
    }
    return _("All time");
}

// Non-finite minutes count as 0. Example: 192 gives 3 h 12 min, 59.6 rounds to 60 and gives 1 h 0
// min, and 0.4 rounds to 0 and gives < 1 min.
std::string minutes_text(double minutes)
{
    const double rounded = std::round(std::isfinite(minutes) ? minutes : 0);
    if (rounded < 1)
        return _("< 1 min");
    const auto whole = static_cast<std::uint64_t>(std::min(rounded, 1e18));
    if (whole < 60)
        /* Translators: a time in minutes */
        return translated_format("{} min", whole);
    /* Translators: a time in hours and minutes */
    return translated_format("{} h {} min", format_count(whole / 60), whole % 60);
}

// Local noon of the day gives day_label a timestamp inside that day; a date GLib can't build gives
// Unknown date.
std::string date_text(DayNumber day)
{
    const CivilDate date = civil_date(day);
    DateTimePtr noon{g_date_time_new_local(date.year, date.month, date.day, 12, 0, 0.0)};
    if (!noon)
        return _("Unknown date");
    constexpr double never = std::numeric_limits<double>::infinity();
    return day_label(static_cast<double>(g_date_time_to_unix(noon.get())), DayStarts{never, never});
}

// The weekday is taken modulo 7 before indexing.
std::string weekday_name(int weekday)
{
    return g_dpgettext2(GETTEXT_PACKAGE, "weekday", WEEKDAY_NAMES[static_cast<std::size_t>(weekday % DAYS_PER_WEEK)]);
}

// The weekday is looked up in its own context, so translators can give the form used before a part
// of the day.
std::string busiest_time_text(const std::optional<BusiestTime>& busiest)
{
    if (!busiest)
        return _("No words in this period");
    const char* weekday = g_dpgettext2(GETTEXT_PACKAGE, "weekday before a part of the day",
                                       WEEKDAY_IN_PART_OF_DAY[static_cast<std::size_t>(busiest->weekday)]);
    switch (busiest->part) {
    case PartOfDay::Night:
        /* Translators: {} is a weekday ("Tuesday nights"), from midnight to 6 o'clock */
        return translated_format("Most words: {} nights", weekday);
    case PartOfDay::Morning:
        /* Translators: {} is a weekday ("Tuesday mornings"), from 6 to 12 o'clock */
        return translated_format("Most words: {} mornings", weekday);
    case PartOfDay::Afternoon:
        /* Translators: {} is a weekday ("Tuesday afternoons"), from 12 to 18 o'clock */
        return translated_format("Most words: {} afternoons", weekday);
    case PartOfDay::Evening:
        break;
    }
    /* Translators: {} is a weekday ("Tuesday evenings"), from 18 o'clock to midnight */
    return translated_format("Most words: {} evenings", weekday);
}

// The active-day count and the busiest day both come from the last year's calendar cells. The word
// count that picks the plural form is capped at ULONG_MAX, while the shown number uses the full
// count.
std::string calendar_description(const InsightsView& view)
{
    const std::uint32_t active = calendar_active_days(view);
    std::optional<BusiestDay> busiest = busiest_day(view);
    if (active == 0 || !busiest)
        return _("No dictations in the last 12 months");
    /* Translators: what a screen reader says of the year's calendar; {} is a number of days */
    std::string text = translated_plural_format("{} active day in the last 12 months",
                                                "{} active days in the last 12 months", active,
                                                format_count(active));
    /* Translators: follows the number of active days; {0} is a number of words, {1} a date ("Tuesday 4 March") */
    text += translated_plural_format("; the most: {0} word on {1}", "; the most: {0} words on {1}",
                                     static_cast<unsigned long>(std::min<std::uint64_t>(busiest->words, ULONG_MAX)),
                                     format_count(busiest->words), date_text(busiest->day));
    return text;
}

std::string grid_description(const InsightsView& view)
{
    return busiest_time_text(busiest_time(view.grid));
}

namespace {

// As in calendar_description, the plural form is chosen from a word count capped at ULONG_MAX, but
// the text shows the full count.
std::string counts_text(const CellTally& cell)
{
    /* Translators: in a tooltip of the calendar or the hour grid */
    const std::string dictations = translated_plural_format("{} dictation", "{} dictations", cell.dictations,
                                                            format_count(cell.dictations));
    /* Translators: in a tooltip of the calendar or the hour grid */
    const std::string words = translated_plural_format("{} word", "{} words",
                                                       static_cast<unsigned long>(std::min<std::uint64_t>(cell.words, ULONG_MAX)),
                                                       format_count(cell.words));
    /* Translators: a number of dictations, then a number of words ("3 dictations, 412 words") */
    return translated_format("{0}, {1}", dictations, words);
}

}  // namespace

std::string day_tooltip(DayNumber day, const CellTally& cell)
{
    /* Translators: a day's tooltip in the calendar: the date ("Tuesday 4 March"), then its counts */
    return translated_format("{0}: {1}", date_text(day), counts_text(cell));
}

// The end hour wraps around, so hour 23 shows 23:00–00:00.
std::string hour_tooltip(int weekday, int hour, const CellTally& cell)
{
    /* Translators: an hour's tooltip in the grid: weekday, the hour from and to ("09:00", "10:00"), then the counts */
    return translated_format("{0}, {1}–{2}: {3}", weekday_name(weekday), std::format("{:02}:00", hour),
                             std::format("{:02}:00", (hour + 1) % HOURS_PER_DAY), counts_text(cell));
}

std::string streak_text(std::uint32_t days)
{
    /* Translators: the length of a streak of days with dictations */
    return translated_plural_format("{} day", "{} days", days, format_count(days));
}

}  // namespace murmel
