// The Speed page: how fast the service transcribes, per configuration, over
// a chosen time range, as a table with range bars and a scatter chart with
// trend lines and a legend. A refresh reads what the performance log gained
// since the last one (all of it after a change of range); news that arrives
// while the page is not on screen only marks it stale, and the next showing
// refreshes it.
#pragma once

#include "chart/chart.hh"
#include "glib_glue.hh"
#include "speed_figures.hh"

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <vector>

namespace murmel {

struct SpeedPage {
    /* Owned references */
    RefPtr<GtkWidget> root;   // the scrolled window shown as "speed"
    RefPtr<GtkBox> content;   // its vertical box
    RefPtr<GtkDropDown> range_dropdown;
    RefPtr<GtkStack> table_stack;   // "chart" (the table) or "empty"
    RefPtr<GtkBox> table_box;
    SpeedChart chart;
    RefPtr<GtkStack> chart_stack;   // "chart" or "empty"
    RefPtr<GtkBox> legend_box;
    std::vector<SpeedSeries> legend_series;   // what the legend's rows show
    FollowedSpeedFigures figures;

    // The log has news the page does not show yet. True until the first
    // refresh, so that start-up never waits for the log.
    bool stale = true;
};

// The log window of a range in the drop-down: the last hour, day or week,
// or everything ("All time", or nothing selected).
std::optional<double> range_window(guint selected);

// The page with "All time" selected and nothing shown yet; changing the
// range refreshes it.
std::shared_ptr<SpeedPage> build_speed_page();

// Brings the figures of the selected range up to date with the performance
// log and rebuilds the table, the chart's data and the legend.
void refresh_speed_page(SpeedPage& page);

// A new dictation's answer: refreshes the page when it is on screen, and
// otherwise only marks it stale for the next showing.
void refresh_speed_page_if_shown(SpeedPage& page);

}  // namespace murmel
