// The Insights page: what the history adds up to for a chosen period (the
// figures and the change against the period before), the streaks, the year
// at a glance and the weekday × hour grid. It keeps per-day tallies only, so
// a new dictation updates a few counters and one cell.
#pragma once

#include "dbus/dbus_records.hh"
#include "glib_glue.hh"
#include "insights_charts.hh"
#include "insights_figures.hh"
#include "time_format.hh"

#include <gtk/gtk.h>

#include <array>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace murmel {

inline constexpr char INSIGHTS_PAGE_NAME[] = "insights";

// The figures of a period, in the order the page shows them.
enum class InsightsFigure { Dictations, Words, TimeSpoken, TimeSaved, Pace, ActiveDays, Longest };
inline constexpr std::size_t INSIGHTS_FIGURES = 7;

struct InsightsPage {
    /* Owned references */
    RefPtr<GtkWidget> root;           // the stack shown as "insights"
    RefPtr<GtkStack> stack;           // "empty" or "figures"
    RefPtr<GtkDropDown> period_choice;
    struct Figure {
        RefPtr<GtkLabel> value;
        RefPtr<GtkLabel> change;      // against the period before
    };
    std::array<Figure, INSIGHTS_FIGURES> figures;
    RefPtr<GtkLabel> current_streak;
    RefPtr<GtkLabel> best_streak;
    RefPtr<GtkWidget> calendar;
    RefPtr<GtkWidget> hour_grid;
    RefPtr<GtkLabel> hour_summary;

    InsightsTally tally;
    std::shared_ptr<InsightsCharts> charts = std::make_shared<InsightsCharts>();
    // Shown figures lag behind while the page is hidden; it catches up when
    // it is mapped again.
    bool shown_stale = true;
    int first_weekday = locale_first_weekday();

    // Where the page reads "now" for "today": the system clock, or a fixed
    // instant a test chooses.
    std::function<double()> now = now_unix_seconds;
};

std::shared_ptr<InsightsPage> build_insights_page();

// A full history: the tallies start again from it.
void update_insights_from_history(InsightsPage& page, const std::vector<DictationEntry>& entries);

// One new dictation, without looking at the history again.
void update_insights_from_transcript(InsightsPage& page, const DictationEntry& entry);

// A dictation's text corrected from `before` to `after`.
void correct_insights_dictation(InsightsPage& page, const DictationEntry& entry, std::string_view before,
                                std::string_view after);

// Chooses the period the figures and the grid cover.
void show_insights_period(InsightsPage& page, Period period);

}  // namespace murmel
