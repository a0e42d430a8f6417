// The Insights page: what the history adds up to for a chosen period (the
// figures and the change against the period before), the streaks, the year
// at a glance and the weekday × hour grid. It keeps per-day tallies only, so
// a new dictation updates a few counters and one cell.
#pragma once

#include "dbus/dbus_records.hh"
#include "glib_glue.hh"
#include "insights_charts.hh"
#include "insights_figures.hh"
#include "insights_tally_worker.hh"
#include "time_format.hh"

#include <gtk/gtk.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace murmel {

inline constexpr char INSIGHTS_PAGE_NAME[] = "insights";

// The figures of a period, in the order the page shows them.
enum class InsightsFigure { Dictations, Words, TimeSpoken, TimeSaved, Pace, ActiveDays, Longest };
inline constexpr std::size_t INSIGHTS_FIGURES = 7;

// What changed in the history since the one being tallied was sent: applied
// to its tally once it is done, in the order it came.
struct TalliedDictation {
    LocalTime when;
    DictationTally dictation;
};
struct CorrectedDictation {
    LocalTime when;
    std::uint64_t words_before = 0;
    std::uint64_t words_after = 0;
    bool timed = false;
};
using HistoryChange = std::variant<TalliedDictation, CorrectedDictation>;

// Histories with less text than this are tallied at once: quicker than a
// hand-over to the worker, and their figures show with them.
inline constexpr std::size_t TALLY_AT_ONCE_BELOW_BYTES = 256 * 1024;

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
    // A large history is tallied by the worker; until it is done the page
    // shows the tally before it, and keeps what changes meanwhile.
    WakeSource tally_done;
    std::unique_ptr<InsightsTallyWorker> tally_worker;   // after `tally_done`: ends first
    bool tallying = false;
    std::vector<HistoryChange> changes_while_tallying;
    std::size_t tally_at_once_below_bytes = TALLY_AT_ONCE_BELOW_BYTES;
    std::shared_ptr<InsightsCharts> charts = std::make_shared<InsightsCharts>();
    // Shown figures lag behind while the page is hidden; it catches up when
    // it is mapped again.
    bool shown_stale = true;
    // What the pictures show now, to draw them again only when it changes.
    struct ShownPictures {
        DayNumber today = 0;
        DayNumber calendar_first = 0;
        int first_weekday = 0;
        std::array<CellTally, CALENDAR_DAYS> calendar{};
        std::array<CellTally, GRID_CELLS> grid{};
    };
    std::optional<ShownPictures> shown_pictures;
    int first_weekday = locale_first_weekday();

    // Where the page reads "now" for "today": the system clock, or a fixed
    // instant a test chooses.
    std::function<double()> now = now_unix_seconds;
};

std::shared_ptr<InsightsPage> build_insights_page();

// A full history: the tallies start again from it, on the worker when it is
// large. The figures shown change once its tally is done.
void update_insights_from_history(InsightsPage& page, const std::vector<DictationEntry>& entries);

// One new dictation, without looking at the history again.
void update_insights_from_transcript(InsightsPage& page, const DictationEntry& entry);

// A dictation's text corrected from `before` to `after`.
void correct_insights_dictation(InsightsPage& page, const DictationEntry& entry, std::string_view before,
                                std::string_view after);

// Chooses the period the figures and the grid cover.
void show_insights_period(InsightsPage& page, Period period);

}  // namespace murmel
