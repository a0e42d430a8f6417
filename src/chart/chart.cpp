/*
 * Draws the speed page's scatter chart, range bars and colour swatches with cairo onto GTK drawing
 * areas. The chart's draw function holds shared pointers to the chart data and to a PointLayers
 * object. set_chart_data reports each change to that object, then overwrites the data in place and
 * queues a redraw. Each draw computes a ChartLayout and paints the grid, tick labels, the points'
 * layers, trend lines and axis titles in that order, later ones on top.
 */
#include "chart.hh"
#include "translation.hh"
#include "widget_layout.hh"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <format>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace murmel {

namespace {

void set_colour(cairo_t* cr, const Colour& colour, double alpha)
{
    cairo_set_source_rgba(cr, colour.red, colour.green, colour.blue, alpha);
}

// The GdkRGBA's own alpha is ignored in favour of `alpha`.
void set_colour(cairo_t* cr, const GdkRGBA& colour, double alpha)
{
    cairo_set_source_rgba(cr, colour.red, colour.green, colour.blue, alpha);
}

// A text laid out in the widget's font, with its size in pixels.
struct Text {
    RefPtr<PangoLayout> layout;
    int width = 0;
    int height = 0;

    // The text is laid out once, and its logical size is rounded to whole pixels for centring and
    // alignment.
    Text(GtkWidget* widget, const std::string& text) : layout{take_ref(gtk_widget_create_pango_layout(widget, text.c_str()))}
    {
        pango_layout_get_pixel_size(layout.get(), &width, &height);
    }

    // (x, y) is the layout's top-left corner.
    void paint_at(cairo_t* cr, double x, double y) const
    {
        cairo_move_to(cr, x, y);
        pango_cairo_show_layout(cr, layout.get());
    }
};

void draw_line(cairo_t* cr, double x0, double y0, double x1, double y1)
{
    cairo_move_to(cr, x0, y0);
    cairo_line_to(cr, x1, y1);
    cairo_stroke(cr);
}

void draw_grid(cairo_t* cr, const ChartLayout& layout, const GdkRGBA& fg, int width)
{
    set_colour(cr, fg, 0.1);
    cairo_set_line_width(cr, 0.5);
    // Tick lines are drawn only if x lies within half a pixel of the plot's left and right edges.
    for (int index = 0; index <= layout.ticks.count; ++index) {
        const double x = layout.x(layout.ticks.at(index));
        if (x >= 59.5 && x <= width - 15.5)
            draw_line(cr, x, layout.top, x, layout.bottom());
    }
    // Five horizontal lines at quarter steps of the plot height, matching the five value labels.
    for (int quarter = 0; quarter <= 4; ++quarter) {
        const double y = layout.top + quarter * layout.height / 4;
        draw_line(cr, layout.left, y, width - PLOT_RIGHT_MARGIN, y);
    }
}

void draw_tick_labels(cairo_t* cr, GtkWidget* widget, const ChartLayout& layout, const GdkRGBA& fg, int width,
                      int height)
{
    set_colour(cr, fg, 0.6);
    // Labels are centred under their ticks, 4 pixels below the plot, and cut slightly wider than
    // the grid lines.
    for (int index = 0; index <= layout.ticks.count; ++index) {
        const double x = layout.x(layout.ticks.at(index));
        if (x < 59 || x > width - 15)
            continue;
        const Text label{widget, tick_label(layout.ticks.at(index))};
        label.paint_at(cr, x - label.width / 2.0, height - layout.bottom_margin + 4);
    }
    // Right-aligned 5 pixels left of the plot and centred on each grid line; quarter 4 is ymax.
    for (int quarter = 0; quarter <= 4; ++quarter) {
        const double value = layout.y_value(quarter);
        const Text label{widget, tick_label(value)};
        label.paint_at(cr, layout.left - label.width - 5, layout.y(value) - label.height / 2.0);
    }
}

void draw_trend_lines(cairo_t* cr, const ChartLayout& layout, const ChartData& data)
{
    // Clipped to the plot rectangle and restored afterwards, so the clip does not reach the axis
    // titles.
    cairo_save(cr);
    cairo_rectangle(cr, layout.left, layout.top, layout.width, layout.height);
    cairo_clip(cr);
    cairo_set_line_width(cr, 2);
    for (const SpeedSeries& series : data.series) {
        if (!series.enough_data || !series.has_spread)
            continue;
        // The fitted line is evaluated at clip lengths 0 and xmax, which map to the plot's left
        // and right edges.
        const double start = layout.y(series.intercept_s);
        const double end = layout.y(series.intercept_s + series.slope * layout.xmax);
        if (!std::isfinite(start) || !std::isfinite(end))
            continue;   // a line out of all proportion has nothing to show
        set_colour(cr, series.colour, 0.85);
        draw_line(cr, layout.left, start, layout.right(), end);
    }
    cairo_restore(cr);
}

void draw_axis_titles(cairo_t* cr, GtkWidget* widget, const ChartLayout& layout, const GdkRGBA& fg,
                      const Text& clip_title, int height)
{
    set_colour(cr, fg, 0.55);
    clip_title.paint_at(cr, layout.left + (layout.width - clip_title.width) / 2, height - clip_title.height - 4);

    // Read bottom to top, centred on the plot's height.
    /* Translators: the chart's vertical axis; s for seconds */
    const Text time_title{widget, _("Processing time (s)")};
    cairo_save(cr);
    // Origin at x = 12 and the plot's middle plus half the text width; after the quarter turn the
    // text runs upward from there.
    cairo_translate(cr, 12, layout.top + layout.height / 2 + time_title.width / 2.0);
    cairo_rotate(cr, -std::numbers::pi / 2);
    time_title.paint_at(cr, 0, -time_title.height / 2.0);
    cairo_restore(cr);
}

}  // namespace

SpeedChart build_speed_chart()
{
    SpeedChart chart;
    GtkWidget* area = gtk_drawing_area_new();
    // The description starts at zero configurations and set_chart_data updates it.
    gtk_accessible_update_property(GTK_ACCESSIBLE(area), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   _("Processing time vs. clip length"), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION,
                                   translated_plural_format("{} configuration", "{} configurations", 0, 0).c_str(),
                                   -1);
    // Fixed 280-pixel height; only horizontal expansion.
    gtk_drawing_area_set_content_height(GTK_DRAWING_AREA(area), 280);
    gtk_widget_set_size_request(area, -1, 280);
    gtk_widget_set_hexpand(area, TRUE);
    gtk_widget_set_vexpand(area, FALSE);
    // Both shared pointers are copied into the lambda, so the data and the kept layers live as
    // long as the draw function. Each draw passes the widget's current scale factor.
    set_draw_function(GTK_DRAWING_AREA(area),
        [data = chart.data, points = chart.points](GtkDrawingArea* drawn, cairo_t* cr, int width, int height) {
            draw_speed_chart(cr, GTK_WIDGET(drawn), *data, width, height, gtk_widget_get_scale_factor(GTK_WIDGET(drawn)),
                             *points);
        });
    chart.area = make_ref_sink(GTK_DRAWING_AREA(area));
    return chart;
}

void set_chart_data(SpeedChart& chart, ChartData data)
{
    // Must run before the move, while the old data is still intact; after the move `data` is
    // moved-from.
    chart.points->data_changing(*chart.data, data);
    *chart.data = std::move(data);
    // The number of configurations, the keys of points, becomes the screen-reader description.
    const std::size_t count = chart.data->points.size();
    /* Translators: what a screen reader says the chart shows: {} is how many configurations (model on device) */
    const std::string description = translated_plural_format("{} configuration", "{} configurations", count, count);
    gtk_accessible_update_property(GTK_ACCESSIBLE(chart.area.get()), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION,
                                   description.c_str(), -1);
    gtk_widget_queue_draw(GTK_WIDGET(chart.area.get()));
}

// `points` is used for painting the points and is kept by the caller between draws.
void draw_speed_chart(cairo_t* cr, GtkWidget* widget, const ChartData& data, int width, int height, int scale,
                      PointLayers& points)
{
    g_assert(GTK_IS_WIDGET(widget));
    GdkRGBA fg;
    gtk_widget_get_color(widget, &fg);

    const Text tick_sample{widget, "0s"};
    /* Translators: the chart's horizontal axis; s for seconds */
    const Text clip_title{widget, _("Audio clip length (s)")};
    // Empty data or overflowing extents leave no layout, and "No data" is shown instead.
    const std::optional<ChartLayout> drawable =
        data.points.empty() ? std::nullopt : chart_layout(data, width, height, tick_sample.height, clip_title.height);
    if (!drawable) {
        const Text no_data{widget, _("No data")};

        set_colour(cr, fg, 0.4);
        no_data.paint_at(cr, (width - no_data.width) / 2.0, (height - no_data.height) / 2.0);
        return;
    }

    const ChartLayout& layout = *drawable;
    // Order sets the stacking: grid, labels, points, trend lines, titles.
    draw_grid(cr, layout, fg, width);
    draw_tick_labels(cr, widget, layout, fg, width, height);
    // Scale is raised to at least 1 before the layers are painted.
    points.paint(cr, layout, data, width, height, std::max(scale, 1));
    draw_trend_lines(cr, layout, data);
    draw_axis_titles(cr, widget, layout, fg, clip_title, height);
}

void draw_speed_chart(cairo_t* cr, GtkWidget* widget, const ChartData& data, int width, int height, int scale)
{
    // A fresh PointLayers per call, so nothing is kept between draws made through this form.
    PointLayers points;
    draw_speed_chart(cr, widget, data, width, height, scale, points);
}

void draw_speed_chart(cairo_t* cr, GtkWidget* widget, const ChartData& data, int width, int height)
{
    draw_speed_chart(cr, widget, data, width, height, gtk_widget_get_scale_factor(widget));
}

void draw_speed_bar(cairo_t* cr, const SpeedBar& bar, int width, int height)
{
    // A row without enough data stays blank.
    if (!bar.enough_data)
        return;
    const double w = width;
    const double middle = height / 2.0;
    if (bar.scale.spans_real_time()) {
        set_colour(cr, bar.colour, 0.2);
        cairo_set_line_width(cr, 1);
        const double real_time = bar_position(1, bar.scale, w);
        draw_line(cr, real_time, 0, real_time, height);
    }
    const double low = bar_position(bar.p10, bar.scale, w);
    // At least 2 pixels wide, so equal p10 and p90 still show a band.
    const double high = std::max(bar_position(bar.p90, bar.scale, w), low + 2);
    set_colour(cr, bar.colour, 0.35);
    cairo_rectangle(cr, low, middle - 1, high - low, 2);
    cairo_fill(cr);

    set_colour(cr, bar.colour, 0.9);
    cairo_arc(cr, bar_position(bar.median, bar.scale, w), middle, 3.5, 0, 2 * std::numbers::pi);
    cairo_fill(cr);
}

// The bars and swatches repeat what the rows' texts say: screen readers skip
// them.
GtkWidget* decorative_drawing_area()
{
    // The accessible role is set at construction through the property.
    return GTK_WIDGET(g_object_new(GTK_TYPE_DRAWING_AREA, "accessible-role", GTK_ACCESSIBLE_ROLE_PRESENTATION, nullptr));
}

GtkWidget* build_speed_bar(const SpeedBar& bar)
{
    GtkWidget* area = decorative_drawing_area();
    gtk_widget_set_size_request(area, 160, 20);
    gtk_widget_set_valign(area, GTK_ALIGN_CENTER);   // not stretched to the row's height
    // `bar` is captured by value, so the widget keeps its own copy.
    set_draw_function(GTK_DRAWING_AREA(area), [bar](GtkDrawingArea*, cairo_t* cr, int width, int height) {
        draw_speed_bar(cr, bar, width, height);
    });
    return area;
}

GtkWidget* build_colour_swatch(Colour colour)
{
    GtkWidget* area = decorative_drawing_area();
    gtk_widget_set_size_request(area, 12, 12);
    gtk_widget_set_valign(area, GTK_ALIGN_CENTER);
    // Fills the whole area with the colour at full opacity.
    set_draw_function(GTK_DRAWING_AREA(area), [colour](GtkDrawingArea*, cairo_t* cr, int, int) {
        set_colour(cr, colour, 1.0);
        cairo_paint(cr);
    });
    return area;
}

}  // namespace murmel
