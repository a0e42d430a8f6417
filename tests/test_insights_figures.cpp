// The Insights page's figures against a plain oracle: a loop over every
// dictation that asks GLib for each one's local date and hour, and GDate for
// the calendar's arithmetic.
#include "insights_figures.hh"

#include "dictation_logic.hh"
#include "time_zone.hh"
#include "translation.hh"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

using namespace murmel;
using murmel::testing_support::local_unix;
using murmel::testing_support::TimeZone;

namespace {

using DateTimePtr = std::unique_ptr<GDateTime, decltype([](GDateTime* time) { g_date_time_unref(time); })>;
using DatePtr = std::unique_ptr<GDate, decltype([](GDate* date) { g_date_free(date); })>;

// NaN and infinity are used as timestamps and audio lengths in the histories below.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INFINITE = std::numeric_limits<double>::infinity();

// GDate's Julian day number of a civil date, used as a DayNumber. The oracle does its calendar
// arithmetic through GDate, not through the code under test.
DayNumber julian(int year, int month, int day)
{
    DatePtr date{g_date_new_dmy(static_cast<GDateDay>(day), static_cast<GDateMonth>(month), static_cast<GDateYear>(year))};
    return static_cast<DayNumber>(g_date_get_julian(date.get()));
}

// The GDate for a day number, the reverse of julian().
DatePtr date_of(DayNumber day)
{
    return DatePtr{g_date_new_julian(static_cast<guint32>(day))};
}

// ---------------------------------------------------------------------------
// The oracle

struct Placed {
    DayNumber day;
    int weekday;   // 0 Monday
    // Local hour, 0 to 23.
    int hour;
};

std::optional<Placed> place(double timestamp)
{
    if (std::isnan(timestamp) || std::isinf(timestamp) || std::fabs(timestamp) > 1e15)
        return std::nullopt;   // far beyond GLib's calendar either way
    // The timestamp is truncated toward zero before conversion to local time, so 12.9 and 12.1
    // both fall in the same second.
    DateTimePtr local{g_date_time_new_from_unix_local(static_cast<gint64>(std::trunc(timestamp)))};
    // GLib returns no GDateTime for a time outside its supported range; such a timestamp has no
    // day in the figures.
    if (!local)
        return std::nullopt;
    int year = 0, month = 0, day = 0;
    g_date_time_get_ymd(local.get(), &year, &month, &day);
    // GLib numbers weekdays 1 for Monday to 7 for Sunday; subtracting 1 gives 0 for Monday.
    return Placed{julian(year, month, day), g_date_time_get_day_of_week(local.get()) - 1, g_date_time_get_hour(local.get())};
}

// Non-finite or non-positive lengths count as no audio. Other lengths are rounded to milliseconds,
// at least 1 and at most 10^12: 2.5 s gives 2500, and 0.0004 s rounds to 0 and is raised to 1.
std::uint64_t milliseconds(double audio)
{
    if (!std::isfinite(audio) || audio <= 0)
        return 0;
    return std::clamp<std::uint64_t>(static_cast<std::uint64_t>(std::llround(std::min(audio * 1000, 1e12))), 1,
                                     1'000'000'000'000);
}

// The week is today and the 6 days before it (7 days), and the month is 30 days. The year runs
// from one year back plus a day. On 29 February 2024, GDate steps back to 28 February 2023, so the
// year starts 1 March 2023. All time starts at the earliest placed day, or today when there is
// none.
DayRange oracle_range(Period period, DayNumber today, const std::vector<DictationEntry>& entries)
{
    DatePtr from = date_of(today);
    switch (period) {
    case Period::LastWeek:
        g_date_subtract_days(from.get(), 6);
        break;
    case Period::LastMonth:
        g_date_subtract_days(from.get(), 29);
        break;
    case Period::LastYear:
        g_date_subtract_years(from.get(), 1);
        g_date_add_days(from.get(), 1);
        break;
    case Period::AllTime: {
        DayNumber earliest = today;
        for (const DictationEntry& entry : entries)
            if (std::optional<Placed> placed = place(entry.timestamp))
                earliest = std::min(earliest, placed->day);
        return {earliest, today};
    }
    }
    return {static_cast<DayNumber>(g_date_get_julian(from.get())), today};
}

// For a week or month, the previous range is the same length directly before: with today D and a
// week, that is D − 13 to D − 7. For a year, it runs from two years back plus a day to exactly one
// year back. All time has no previous range.
std::optional<DayRange> oracle_previous(Period period, DayNumber today)
{
    if (period == Period::AllTime)
        return std::nullopt;
    if (period == Period::LastYear) {
        DatePtr last = date_of(today);
        g_date_subtract_years(last.get(), 1);
        DatePtr first = date_of(today);
        g_date_subtract_years(first.get(), 2);
        g_date_add_days(first.get(), 1);
        return DayRange{static_cast<DayNumber>(g_date_get_julian(first.get())),
                        static_cast<DayNumber>(g_date_get_julian(last.get()))};
    }
    const int length = period == Period::LastWeek ? 7 : 30;
    return DayRange{today - 2 * length + 1, today - length};
}

// Only entries that have a day and fall in the range count. Timed words add up only the words of
// entries with audio, and active days counts distinct days.
PeriodFigures oracle_figures(const std::vector<DictationEntry>& entries, const DayRange& range)
{
    PeriodFigures figures;
    std::set<DayNumber> days;
    for (const DictationEntry& entry : entries) {
        std::optional<Placed> placed = place(entry.timestamp);
        if (!placed || !range.holds(placed->day))
            continue;
        const std::uint64_t words = count_words(entry.text);
        const std::uint64_t audio = milliseconds(entry.audio_seconds);
        ++figures.dictations;
        figures.words += words;
        figures.audio_ms += audio;
        figures.timed_words += audio > 0 ? words : 0;
        figures.longest_words = std::max(figures.longest_words, words);
        days.insert(placed->day);
    }
    figures.active_days = static_cast<std::uint32_t>(days.size());
    return figures;
}

InsightsView oracle_view(const std::vector<DictationEntry>& entries, Period period, DayNumber today, int first_weekday)
{
    InsightsView view{.period = period, .today = today, .first_weekday = first_weekday};
    view.range = oracle_range(period, today, entries);
    view.previous_range = oracle_previous(period, today);
    view.figures = oracle_figures(entries, view.range);
    if (view.previous_range)
        view.previous = oracle_figures(entries, *view.previous_range);

    DatePtr today_date = date_of(today);
    const int today_weekday = g_date_get_weekday(today_date.get()) - 1;
    // Moves back to the first day of today's week, then 52 more weeks. With today a Wednesday (2):
    // weeks from Monday (0) step back 2 days, weeks from Sunday (6) step back (2 − 6 + 7) % 7 = 3
    // days.
    view.calendar_first = today - (today_weekday - first_weekday + 7) % 7 - 52 * 7;

    std::set<DayNumber> active;
    for (const DictationEntry& entry : entries) {
        std::optional<Placed> placed = place(entry.timestamp);
        // Future days are left out of the grid, the calendar and the streaks.
        if (!placed || placed->day > today)
            continue;
        active.insert(placed->day);
        const std::uint64_t words = count_words(entry.text);
        if (view.range.holds(placed->day)) {
            // Rows of 24 hours per weekday, Monday first: weekday × 24 + hour.
            CellTally& cell = view.grid[static_cast<std::size_t>(placed->weekday * 24 + placed->hour)];
            ++cell.dictations;
            cell.words += words;
        }
        if (placed->day >= view.calendar_first) {
            CellTally& cell = view.calendar[static_cast<std::size_t>(placed->day - view.calendar_first)];
            ++cell.dictations;
            cell.words += words;
        }
    }
    // The set iterates in ascending order, so a run grows while each day follows the one before it
    // and restarts at 1 after a gap.
    std::uint32_t run = 0;
    for (DayNumber day : active) {
        run = active.contains(day - 1) ? run + 1 : 1;
        view.streaks.best = std::max(view.streaks.best, run);
    }
    // When today has no dictation yet, the current streak is counted back from yesterday.
    DayNumber end = active.contains(today) ? today : today - 1;
    for (DayNumber day = end; active.contains(day); --day)
        ++view.streaks.current;
    return view;
}

InsightsTally tally_all(const std::vector<DictationEntry>& entries)
{
    InsightsTally tally;
    for (const DictationEntry& entry : entries)
        tally.add(entry);
    return tally;
}

// The text is "word" repeated the given number of times. Audio defaults to 0, which counts as no
// audio.
DictationEntry spoken(double timestamp, int words, double audio_seconds = 0)
{
    std::string text;
    for (int word = 0; word < words; ++word)
        text += word == 0 ? "word" : " word";
    return {.timestamp = timestamp, .text = text, .audio_seconds = audio_seconds};
}

// ---------------------------------------------------------------------------
// Histories

struct History {
    const char* name;
    const char* zone;
    // A function, so the entries are made inside the test after its TimeZone is set; local_unix
    // then reads times in that zone.
    std::function<std::vector<DictationEntry>()> entries;
    std::function<DayNumber()> today;
};

// Starts at 00:01 on from_day and steps by half an hour, ending before midnight starting to_day.
// Word counts cycle from 1 to 5, and every third entry has no audio.
std::vector<DictationEntry> every_half_hour(int year, int month, int from_day, int to_day)
{
    std::vector<DictationEntry> entries;
    const double start = local_unix(year, month, from_day, 0);
    const double end = local_unix(year, month, to_day, 0);
    int index = 0;
    for (double time = start + 60; time < end; time += 1800, ++index)
        entries.push_back(spoken(time, 1 + index % 5, index % 3 == 0 ? 0 : 2.5));
    return entries;
}

// Word counts cycle from 1 to 7, and every fourth entry has no audio.
std::vector<DictationEntry> every(double from, double to, double step)
{
    std::vector<DictationEntry> entries;
    int index = 0;
    for (double time = from; time < to; time += step, ++index)
        entries.push_back(spoken(time, 1 + index % 7, index % 4 == 0 ? 0 : 3));
    return entries;
}

// Seeded, so each run gives the same history. Times fall from days_back days before today's 23:59
// up to two days after it, so some are in the future. Audio lengths from −1 to 20 s include
// non-positive ones.
std::vector<DictationEntry> random_history(unsigned seed, DayNumber today, int days_back, std::size_t count)
{
    std::mt19937 random{seed};
    std::vector<DictationEntry> entries;
    const CivilDate date = civil_date(today);
    const double end = local_unix(date.year, date.month, date.day, 23, 59);
    std::uniform_real_distribution<double> offset{-86400.0 * days_back, 86400.0 * 2};
    std::uniform_int_distribution<int> words{0, 40};
    std::uniform_real_distribution<double> audio{-1, 20};
    for (std::size_t index = 0; index < count; ++index)
        entries.push_back(spoken(end + offset(random), words(random), audio(random)));
    return entries;
}

const std::vector<History>& histories()
{
    // Static, so the list is built once; the entries themselves are produced later by each test.
    static const std::vector<History> all{
        {"DstSpringAndAutumnInBerlin", "Europe/Berlin",
         [] {
             std::vector<DictationEntry> entries = every_half_hour(2025, 3, 29, 31);
             std::vector<DictationEntry> autumn = every_half_hour(2025, 10, 25, 27);
             entries.insert(entries.end(), autumn.begin(), autumn.end());
             return entries;
         },
         [] { return julian(2025, 10, 28); }},
        {"StreakAcrossYearEndAndLeapDay", "Europe/Berlin",
         [] {
             std::vector<DictationEntry> entries;
             for (DayNumber day = julian(2023, 12, 25); day <= julian(2024, 3, 5); ++day) {
                 const CivilDate date = civil_date(day);
                 entries.push_back(spoken(local_unix(date.year, date.month, date.day, 23, 30), 3, 1));
             }
             return entries;
         },
         [] { return julian(2024, 3, 5); }},
        {"NotANumberAndInfinite", "UTC",
         [] {
             return std::vector<DictationEntry>{spoken(NaN, 5, 2), spoken(INFINITE, 7, 2), spoken(-INFINITE, 9),
                                                spoken(local_unix(2026, 6, 1, 9), 11, NaN),
                                                spoken(local_unix(2026, 6, 1, 10), 13, INFINITE),
                                                spoken(1e300, 2), spoken(-1e300, 2)};
         },
         [] { return julian(2026, 6, 3); }},
        {"Empty", "UTC", [] { return std::vector<DictationEntry>{}; }, [] { return julian(2026, 6, 3); }},
        {"OneDictation", "America/New_York",
         [] { return std::vector<DictationEntry>{spoken(local_unix(2026, 6, 2, 23, 59), 4, 1.5)}; },
         [] { return julian(2026, 6, 3); }},
        {"FutureTimestamp", "Asia/Kolkata",
         [] {
             return std::vector<DictationEntry>{spoken(local_unix(2026, 6, 3, 8), 4, 1.5),
                                                spoken(local_unix(2026, 6, 4, 0, 5), 40, 3),
                                                spoken(local_unix(2027, 1, 1, 12), 50, 3)};
         },
         [] { return julian(2026, 6, 3); }},
        // Out of order, so that days come back to a cache that saw others
        // since, both days of summer time's change among them.
        {"DstDaysOutOfOrderInBerlin", "Europe/Berlin",
         [] {
             std::vector<DictationEntry> entries = every_half_hour(2025, 3, 20, 31);
             std::vector<DictationEntry> autumn = every_half_hour(2025, 10, 20, 31);
             entries.insert(entries.end(), autumn.begin(), autumn.end());
             std::ranges::shuffle(entries, std::mt19937{11});
             return entries;
         },
         [] { return julian(2025, 10, 31); }},
        // Moscow kept summer time all year from 2011 and went back to
        // standard time for good in 2014; Samoa skipped 30 December 2011.
        {"RulesChangedAcrossYearsInMoscow", "Europe/Moscow",
         [] { return every(local_unix(2010, 3, 1, 0), local_unix(2015, 1, 1, 0), 7 * 3600 + 13 * 60); },
         [] { return julian(2015, 1, 1); }},
        {"SkippedDayInSamoa", "Pacific/Apia",
         [] { return every(local_unix(2011, 12, 27, 0), local_unix(2012, 1, 3, 0), 1800); },
         [] { return julian(2012, 1, 3); }},
        {"ThreeRandomYears", "Australia/Lord_Howe",
         [] { return random_history(7, julian(2026, 2, 28), 3 * 366, 5000); },
         [] { return julian(2026, 2, 28); }},
    };
    return all;
}

class InsightsAgainstOracle : public ::testing::TestWithParam<History> {};

TEST_P(InsightsAgainstOracle, EveryPeriodAndFirstWeekday)
{
    const History& history = GetParam();
    TimeZone zone{history.zone};
    const std::vector<DictationEntry> entries = history.entries();
    const DayNumber today = history.today();
    // Tallied once; every period and week start is computed from this same tally.
    const InsightsTally tally = tally_all(entries);
    for (Period period : PERIODS)
        for (int first_weekday : {0, 6}) {
            SCOPED_TRACE(testing::Message() << "period " << static_cast<int>(period) << ", week from " << first_weekday);
            const InsightsView expected = oracle_view(entries, period, today, first_weekday);
            const InsightsView computed = compute_view(tally, period, today, first_weekday);
            EXPECT_EQ(computed.range, expected.range);
            EXPECT_EQ(computed.previous_range, expected.previous_range);
            EXPECT_EQ(computed.figures, expected.figures);
            EXPECT_EQ(computed.previous, expected.previous);
            EXPECT_EQ(computed.streaks, expected.streaks);
            EXPECT_EQ(computed.calendar_first, expected.calendar_first);
            EXPECT_TRUE(computed.calendar == expected.calendar);
            EXPECT_TRUE(computed.grid == expected.grid);
        }
}

// Tallied in slices into two tallies and joined, as the page's worker and
// its thread share a history, it comes out as the oracle has it, however
// the slices fall and whichever tally takes in the other.
TEST_P(InsightsAgainstOracle, SlicesTalliedApartAndJoinedTallyTheSame)
{
    const History& history = GetParam();
    TimeZone zone{history.zone};
    const std::vector<DictationEntry> entries = history.entries();
    const DayNumber today = history.today();
    std::vector<InsightsView> expected;
    for (Period period : PERIODS)
        expected.push_back(oracle_view(entries, period, today, 0));
    for (std::size_t slice : {std::size_t{1}, std::size_t{3}, std::size_t{4096}})
        for (bool first_takes_second : {true, false}) {
            SCOPED_TRACE(testing::Message() << "slices of " << slice << (first_takes_second ? ", first" : ", second")
                                            << " takes the other in");
            std::array<InsightsTally, 2> parts;
            const std::span<const DictationEntry> all{entries};
            // Slices go alternately to the two tallies. With slices of 3 and 7 entries, entries
            // 0–2 and 6 go to the first tally and 3–5 to the second.
            for (std::size_t first = 0, index = 0; first < all.size(); first += slice, ++index)
                parts[index % 2].add(all.subspan(first, std::min(slice, all.size() - first)));
            // A copy of one part takes in the other, so both merge orders are tried.
            InsightsTally joined = parts[first_takes_second ? 0 : 1];
            joined.merge(parts[first_takes_second ? 1 : 0]);
            // No neighbouring pair with the first day at or after the second means the merged days
            // are strictly ascending, with no duplicate day.
            EXPECT_TRUE(std::ranges::adjacent_find(joined.days(), std::ranges::greater_equal{}, &DayTally::day)
                        == joined.days().end());
            for (std::size_t period = 0; period < PERIODS.size(); ++period)
                EXPECT_EQ(compute_view(joined, PERIODS[period], today, 0), expected[period]) << "period " << period;
        }
}

// Each instance is named after its history.
INSTANTIATE_TEST_SUITE_P(Histories, InsightsAgainstOracle, ::testing::ValuesIn(histories()),
                         [](const ::testing::TestParamInfo<History>& test) { return std::string{test.param.name}; });

// What the oracle agrees with is also what a person expects.
TEST(InsightsCases, DaysOfTwentyThreeAndTwentyFiveHoursInBerlin)
{
    TimeZone zone{"Europe/Berlin"};
    const std::vector<DictationEntry> entries = histories()[0].entries();
    const InsightsTally tally = tally_all(entries);
    const DayTally* spring = tally.find(julian(2025, 3, 30));
    const DayTally* autumn = tally.find(julian(2025, 10, 26));
    ASSERT_NE(spring, nullptr);
    ASSERT_NE(autumn, nullptr);
    EXPECT_EQ(spring->figures.dictations, 46u);   // 23 hours, two a half-hour
    EXPECT_EQ(spring->hours[2].dictations, 0u);   // 02:00 does not exist that night
    EXPECT_EQ(spring->hours[3].dictations, 2u);
    // Fifty: 25 hours at two dictations an hour.
    EXPECT_EQ(autumn->figures.dictations, 50u);
    EXPECT_EQ(autumn->hours[2].dictations, 4u);   // 02:00 to 03:00 twice
    EXPECT_EQ(autumn->hours[3].dictations, 2u);
}

TEST(InsightsCases, StreakAcrossYearEndAndLeapDay)
{
    TimeZone zone{"Europe/Berlin"};
    const InsightsTally tally = tally_all(histories()[1].entries());
    // 25 December 2023 to 5 March 2024 is 7 + 31 + 29 + 5 = 72 days, which includes the leap day.
    EXPECT_EQ(compute_view(tally, Period::LastWeek, julian(2024, 3, 5), 0).streaks, (Streaks{72, 72}));
    // Today without a dictation yet: the streak still ends yesterday.
    EXPECT_EQ(compute_view(tally, Period::LastWeek, julian(2024, 3, 6), 0).streaks, (Streaks{72, 72}));
    // By 7 March, yesterday had no dictation, so the current streak is 0 while the best stays 72.
    EXPECT_EQ(compute_view(tally, Period::LastWeek, julian(2024, 3, 7), 0).streaks, (Streaks{0, 72}));
    // On the leap day itself, a year's period starts after 28 February.
    EXPECT_EQ(period_days(Period::LastYear, julian(2024, 2, 29), 0), (DayRange{julian(2023, 3, 1), julian(2024, 2, 29)}));
}

TEST(InsightsCases, FutureDictationCountsOnceItsDayComes)
{
    TimeZone zone{"Asia/Kolkata"};
    InsightsTally tally = tally_all(histories()[5].entries());
    // On 3 June only the 08:00 dictation counts. The one at 00:05 on 4 June counts from that day,
    // making two consecutive days; the 2027 one never counts here.
    EXPECT_EQ(compute_view(tally, Period::AllTime, julian(2026, 6, 3), 0).figures.dictations, 1u);
    EXPECT_EQ(compute_view(tally, Period::AllTime, julian(2026, 6, 4), 0).figures.dictations, 2u);
    EXPECT_EQ(compute_view(tally, Period::AllTime, julian(2026, 6, 4), 0).streaks, (Streaks{2, 2}));
}

// ---------------------------------------------------------------------------
// Live: one dictation at a time equals a fresh computation

TEST(InsightsLive, FiveHundredNewDictationsMatchAFreshComputation)
{
    TimeZone zone{"Europe/Berlin"};
    const DayNumber today = julian(2026, 3, 29);   // the night the clocks go forward
    for (Period period : PERIODS) {
        SCOPED_TRACE(testing::Message() << "period " << static_cast<int>(period));
        // 2000 dictations spread over 800 days before today.
        std::vector<DictationEntry> entries = random_history(11, today, 800, 2000);
        InsightsTally tally = tally_all(entries);
        InsightsView view = compute_view(tally, period, today, 0);
        std::mt19937 random{static_cast<unsigned>(period) + 100};
        const std::vector<DictationEntry> more = random_history(static_cast<unsigned>(period) + 200, today, 60, 500);
        for (std::size_t index = 0; index < more.size(); ++index) {
            DictationEntry entry = more[index];
            // Every 97th new dictation has no timestamp and must be refused by add.
            if (index % 97 == 0)
                entry.timestamp = NaN;
            if (index % 89 == 0)
                entry.timestamp = entries[random() % entries.size()].timestamp - 1e8;   // long before
            entries.push_back(entry);
            // Only a dictation that got a local time is applied to the view; add_to_view updates
            // the view incrementally from the tally.
            if (std::optional<LocalTime> when = tally.add(entry))
                add_to_view(view, tally, *when, tally_of(entry));
            // After every addition, the incremental view must equal a full recomputation. Every
            // 100th addition is also checked against the slower oracle.
            ASSERT_EQ(view, compute_view(tally, period, today, 0)) << "after dictation " << index;
            if (index % 100 == 0) {
                ASSERT_EQ(view, oracle_view(entries, period, today, 0)) << "after dictation " << index;
            }
        }
    }
}

// A corrected text counts as it now reads.
TEST(InsightsLive, CorrectionCountsTheTextAsItNowReads)
{
    TimeZone zone{"Europe/Berlin"};
    const DayNumber today = julian(2026, 5, 20);
    std::vector<DictationEntry> entries{spoken(local_unix(2026, 5, 20, 9), 10, 2), spoken(local_unix(2026, 5, 20, 9, 30), 4),
                                        spoken(local_unix(2026, 5, 18, 22), 7, 3)};
    struct Case {
        const char* what;
        std::size_t which;
        int words;
        bool longest_stays;
    };
    // Entry 1 grows from 4 to 20 words, entry 0 shrinks from 10 to 3, and entry 2 goes from 7
    // words to none.
    for (const Case& each : {Case{"lengthened", 1, 20, false}, Case{"shortened", 0, 3, true}, Case{"emptied", 2, 0, false}}) {
        SCOPED_TRACE(each.what);
        InsightsTally tally = tally_all(entries);
        const DictationEntry& entry = entries[each.which];
        // The correction is given the entry's local time, its old and new word counts, and whether
        // it has audio.
        tally.correct(*local_time(entry.timestamp), count_words(entry.text), static_cast<std::uint64_t>(each.words),
                      tally_of(entry).audio_ms > 0);
        std::vector<DictationEntry> corrected = entries;
        corrected[each.which] = spoken(entry.timestamp, each.words, entry.audio_seconds);
        for (Period period : PERIODS) {
            InsightsView expected = compute_view(tally_all(corrected), period, today, 0);
            const InsightsView computed = compute_view(tally, period, today, 0);
            if (each.longest_stays) {
                // A shortened text leaves the longest figure at its old 10 words. The expected
                // view takes that value, so only the other figures are compared.
                EXPECT_EQ(computed.figures.longest_words, 10u);
                expected.figures.longest_words = computed.figures.longest_words;
            }
            EXPECT_EQ(computed, expected);
        }
    }
}

// ---------------------------------------------------------------------------
// Shading, changes and the texts

TEST(InsightsShading, QuartilesOfTheCellsWithDictations)
{
    struct Case {
        std::vector<std::uint64_t> words;   // one cell each; 0 words still counts as a dictation
        std::vector<int> steps;
    };
    const std::vector<Case> cases{
        {{}, {}},
        {{5}, {1}},
        {{1, 2, 3, 4}, {1, 2, 3, 4}},
        {{10, 10, 10, 10}, {1, 1, 1, 1}},
        {{0, 100, 50, 25, 75, 1000, 3, 8}, {1, 4, 3, 2, 3, 4, 1, 2}},
    };
    for (const Case& each : cases) {
        // Each case's cells follow this empty one, each with one dictation.
        std::vector<CellTally> cells{CellTally{}};   // an empty cell is always step 0
        for (std::uint64_t words : each.words)
            cells.push_back({1, words});
        const ShadeSteps steps = shade_steps(cells);
        EXPECT_EQ(shade_step(cells[0], steps), 0);
        for (std::size_t index = 0; index < each.steps.size(); ++index)
            EXPECT_EQ(shade_step(cells[index + 1], steps), each.steps[index]) << "words " << each.words[index];
    }
}

TEST(InsightsTexts, ChangesCountsAndSummaries)
{
    EXPECT_EQ(change_text(std::uint64_t{112}, std::uint64_t{100}), "+12 %");
    EXPECT_EQ(change_text(std::uint64_t{95}, std::uint64_t{100}), "−5 %");
    EXPECT_EQ(change_text(std::uint64_t{100}, std::uint64_t{100}), "±0 %");
    // (3500 − 1) / 1 × 100 gives +349,900 %, grouped.
    EXPECT_EQ(change_text(std::uint64_t{3500}, std::uint64_t{1}), "+349,900 %");
    // With a previous figure of 0 there is no change to show.
    EXPECT_EQ(change_text(std::uint64_t{5}, std::uint64_t{0}), std::nullopt);
    EXPECT_EQ(minutes_text(0.4), "< 1 min");
    EXPECT_EQ(minutes_text(42.2), "42 min");
    // 192 minutes shows as 3 h 12 min.
    EXPECT_EQ(minutes_text(192), "3 h 12 min");
    EXPECT_EQ(minutes_text(60 * 1234 + 5), "1,234 h 5 min");
    EXPECT_EQ(format_count(3412), "3,412");

    std::array<CellTally, GRID_CELLS> grid{};
    EXPECT_EQ(busiest_time_text(busiest_time(grid)), "No words in this period");
    grid[grid_index(1, 9)] = {2, 30};      // Tuesday 09:00
    grid[grid_index(1, 11)] = {1, 20};     // Tuesday 11:00: the morning has 50
    grid[grid_index(4, 20)] = {5, 49};     // Friday evening
    // Hours 9 and 11 add up to 50 words, more than Friday evening's 49.
    EXPECT_EQ(busiest_time_text(busiest_time(grid)), "Most words: Tuesday mornings");
    grid[grid_index(0, 3)] = {1, 50};      // Monday night equals it, and comes first
    // A tie goes to the earlier cell.
    EXPECT_EQ(busiest_time_text(busiest_time(grid)), "Most words: Monday nights");
}

TEST(InsightsTexts, CalendarDescriptionNamesTheBusiestDay)
{
    TimeZone zone{"Europe/Berlin"};
    std::vector<DictationEntry> entries;
    // Each February day gets as many words as its date.
    for (int day = 1; day <= 28; ++day)
        entries.push_back(spoken(local_unix(2025, 2, day, 10), day));
    entries.push_back(spoken(local_unix(2025, 3, 4, 10), 3000));
    entries.push_back(spoken(local_unix(2025, 3, 4, 18), 412));
    entries.push_back(spoken(local_unix(2024, 1, 4, 18), 9000));   // before the last 12 months
    // The last 12 months before 13 December 2025 hold all of February and 4 March, but not January
    // 2024.
    const InsightsView view = compute_view(tally_all(entries), Period::LastYear, julian(2025, 12, 13), 0);
    // 28 February days plus 4 March give 29 active days. The two dictations on 4 March add up to
    // 3000 + 412 = 3,412 words.
    EXPECT_EQ(calendar_description(view), "29 active days in the last 12 months; the most: 3,412 words on Tuesday 4 March");
    EXPECT_EQ(day_tooltip(julian(2025, 3, 4), view.calendar[calendar_index(view, julian(2025, 3, 4))]),
              "Tuesday 4 March: 2 dictations, 3,412 words");
    EXPECT_EQ(hour_tooltip(1, 23, {1, 1}), "Tuesday, 23:00–00:00: 1 dictation, 1 word");
    EXPECT_EQ(calendar_description(compute_view(InsightsTally{}, Period::LastYear, julian(2025, 12, 13), 0)),
              "No dictations in the last 12 months");
}

TEST(InsightsCalendar, DayNumbersAgreeWithGDate)
{
    // For each day number, civil_date must agree with GDate's year, month, day and weekday, and
    // day_number must lead back to the same number.
    for (DayNumber day : {1, 2, 59, 60, 61, 365, 366, 719163, 738000, 739000, 2000000, 3652059}) {
        DatePtr date = date_of(day);
        const CivilDate civil = civil_date(day);
        EXPECT_EQ(civil.year, g_date_get_year(date.get())) << day;
        EXPECT_EQ(civil.month, g_date_get_month(date.get())) << day;
        EXPECT_EQ(civil.day, g_date_get_day(date.get())) << day;
        EXPECT_EQ(day_number(civil.year, civil.month, civil.day), day);
        EXPECT_EQ(LocalTime{day}.weekday(), g_date_get_weekday(date.get()) - 1) << day;
    }
}

}  // namespace
