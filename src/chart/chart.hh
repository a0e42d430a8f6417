// The Speed page's drawings: the scatter chart "Processing time vs. clip
// length" with one trend line per configuration, the table's range bars and
// the legend's colour swatches. Positions come from chart_geometry.hh.
#pragma once

#include "chart_geometry.hh"
#include "chart_points.hh"
#include "glib_glue.hh"
#include "stats/stats.hh"

#include <gtk/gtk.h>

#include <memory>

namespace murmel {

// A drawing area and the data it draws; the draw function shares the data
// and the points' layers kept from one draw to the next.
struct SpeedChart {
    /* Owned references */
    RefPtr<GtkDrawingArea> area;
    std::shared_ptr<ChartData> data = std::make_shared<ChartData>();
    std::shared_ptr<PointLayers> points = std::make_shared<PointLayers>();
};

// A 280-pixel high, horizontally expanding chart with no data yet.
SpeedChart build_speed_chart();

// Replaces the chart's data and redraws it.
void set_chart_data(SpeedChart& chart, ChartData data);

// Paints `data` on a `width` × `height` area in the colours and font of
// `widget`; "No data" when there are no points, or points too large to
// place on an axis. The points are cut for `scale` device pixels per pixel;
// the first form uses the widget's scale. The last form keeps the points'
// layers in `points` for the next draw.
void draw_speed_chart(cairo_t* cr, GtkWidget* widget, const ChartData& data, int width, int height);
void draw_speed_chart(cairo_t* cr, GtkWidget* widget, const ChartData& data, int width, int height, int scale);
void draw_speed_chart(cairo_t* cr, GtkWidget* widget, const ChartData& data, int width, int height, int scale,
                      PointLayers& points);

// One table row's bar: the p10…p90 band and the median on the log scale
// shared by the whole table.
struct SpeedBar {
    BarScale scale;
    Colour colour;
    double p10 = 0;
    double p90 = 0;
    double median = 0;
    bool enough_data = false;
};

void draw_speed_bar(cairo_t* cr, const SpeedBar& bar, int width, int height);

// A 160 × 20 drawing area showing `bar`.
GtkWidget* build_speed_bar(const SpeedBar& bar);

// A 12 × 12 square of `colour`, for the legend.
GtkWidget* build_colour_swatch(Colour colour);

}  // namespace murmel
