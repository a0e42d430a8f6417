// The Insights page's two pictures, drawn as render nodes: the year at a glance
// (a column per week, a row per weekday) and the weekday × hour grid. Both
// shade their cells in the accent colour by quartile steps and tell each
// cell's counts in a tooltip.
#pragma once

#include "glib_glue.hh"
#include "insights_figures.hh"

#include <gtk/gtk.h>

#include <memory>
#include <optional>

namespace murmel {

// What the pictures draw, shared by the page and the pictures; the
// shading steps follow the cells lazily.
struct InsightsCharts {
    InsightsView view;
    void cells_changed() { calendar_steps.reset(), grid_steps.reset(); }
    const ShadeSteps& calendar_shading();
    const ShadeSteps& grid_shading();

private:
    std::optional<ShadeSteps> calendar_steps;
    std::optional<ShadeSteps> grid_steps;
};

// Where the calendar's cells lie in an area `width` wide: square cells at a
// pitch between 10 and 16 pixels, and as many of the latest weeks as fit.
struct CalendarLayout {
    double left = 0;     // the first shown week's column
    double top = 0;      // below the month names
    double pitch = 16;
    double cell = 13;
    int weeks = CALENDAR_WEEKS;
};
CalendarLayout calendar_layout(GtkWidget* area, int width);
// The day under a point, if it is a day the calendar shows.
std::optional<DayNumber> calendar_day_at(const CalendarLayout& layout, const InsightsView& view, double x, double y);
// A day's cell, in the area's pixels.
graphene_rect_t calendar_cell(const CalendarLayout& layout, const InsightsView& view, DayNumber day);

struct GridLayout {
    double left = 0;
    double top = 0;
    double column = 20;
    double row = 20;
};
GridLayout grid_layout(GtkWidget* area, int width);
// The (weekday, hour) cell under a point.
std::optional<std::pair<int, int>> grid_cell_at(const GridLayout& layout, const InsightsView& view, double x, double y);
graphene_rect_t grid_cell(const GridLayout& layout, const InsightsView& view, int weekday, int hour);

// Pictures that draw `charts` and tell their cells in tooltips.
GtkWidget* build_calendar_area(std::shared_ptr<InsightsCharts> charts);
GtkWidget* build_hour_grid_area(std::shared_ptr<InsightsCharts> charts);

}  // namespace murmel
