/*
 * Draws the speed page's scatter chart, range bars and colour swatches with cairo onto GTK drawing
 * areas. build_speed_chart installs a draw function that holds a copy of the chart's shared
 * pointer to its data. set_chart_data overwrites that data in place and queues a redraw, so the
 * next draw reads the new values. Each draw asks chart_layout for the plot rectangle, then paints
 * the grid, tick labels, points, trend lines and axis titles in that order, each layer over the
 * ones before. The points are added up per configuration in a float buffer with precomputed circle
 * stamps, then painted through one alpha mask.
 */
#include "chart.hh"
#include "translation.hh"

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

// Radius in logical pixels. draw_points multiplies it by the scale factor, so at scale 2 the
// stamps are built for radius 4.
constexpr double POINT_RADIUS = 2;
// Used for points whose label matches no series, so those points are still drawn.
constexpr Colour SINGLE_POINT_GREY{0.5, 0.5, 0.5};

// Installs `draw` (called as draw(area, cr, width, height)) as the area's
// draw function; the area owns it.
template<typename Draw>
void set_draw_function(GtkDrawingArea* area, Draw draw)
{
    // GTK calls a plain C callback with the heap copy of `draw` as user data. The second lambda is
    // the destroy notify: it deletes that copy when the area drops this draw function or is
    // finalized.
    gtk_drawing_area_set_draw_func(
        area,
        [](GtkDrawingArea* drawn, cairo_t* cr, int width, int height, gpointer data) noexcept {
            // The callback is noexcept, so an exception escaping `draw` would reach
            // std::terminate. Here it is only logged, and the frame may be left partly painted.
            try {
                (*static_cast<Draw*>(data))(drawn, cr, width, height);
            } catch (...) {
                g_critical("drawing failed");
            }
        },
        new Draw(std::move(draw)), [](gpointer data) noexcept { delete static_cast<Draw*>(data); });
}

void set_colour(cairo_t* cr, const Colour& colour, double alpha)
{
    cairo_set_source_rgba(cr, colour.red, colour.green, colour.blue, alpha);
}

// The GdkRGBA's own alpha is not used; `alpha` replaces it.
void set_colour(cairo_t* cr, const GdkRGBA& colour, double alpha)
{
    cairo_set_source_rgba(cr, colour.red, colour.green, colour.blue, alpha);
}

// A text laid out in the widget's font, with its size in pixels.
struct Text {
    RefPtr<PangoLayout> layout;
    int width = 0;
    int height = 0;

    // The text is laid out once. pango_layout_get_pixel_size then gives its logical size rounded
    // to whole pixels, which callers use to centre or right-align it.
    Text(GtkWidget* widget, const std::string& text) : layout{take_ref(gtk_widget_create_pango_layout(widget, text.c_str()))}
    {
        pango_layout_get_pixel_size(layout.get(), &width, &height);
    }

    // (x, y) is the layout's top-left corner, not its baseline.
    void paint_at(cairo_t* cr, double x, double y) const
    {
        cairo_move_to(cr, x, y);
        pango_cairo_show_layout(cr, layout.get());
    }
};

// Strokes with the source and line width already set on `cr`. The stroke consumes the path.
void draw_line(cairo_t* cr, double x0, double y0, double x1, double y1)
{
    cairo_move_to(cr, x0, y0);
    cairo_line_to(cr, x1, y1);
    cairo_stroke(cr);
}

// Linear search by label; if two series share a label, the first one wins.
const Colour& colour_of(const ChartData& data, const std::string& label)
{
    for (const SpeedSeries& series : data.series)
        if (series.label == label)
            return series.colour;
    return SINGLE_POINT_GREY;
}

void draw_grid(cairo_t* cr, const ChartLayout& layout, const GdkRGBA& fg, int width)
{
    set_colour(cr, fg, 0.1);
    cairo_set_line_width(cr, 0.5);
    // One vertical line per clip-length tick, index 0 through count inclusive. A line is drawn
    // only if x lies between PLOT_LEFT − 0.5 and width − PLOT_RIGHT_MARGIN + 0.5, that is, within
    // half a pixel of the plot.
    for (int index = 0; index <= layout.ticks.count; ++index) {
        const double x = layout.x(layout.ticks.at(index));
        if (x >= 59.5 && x <= width - 15.5)
            draw_line(cr, x, layout.top, x, layout.bottom());
    }
    // Five horizontal lines at 0, ¼, ½, ¾ and the full plot height. They match the five
    // processing-time labels.
    for (int quarter = 0; quarter <= 4; ++quarter) {
        const double y = layout.top + quarter * layout.height / 4;
        draw_line(cr, layout.left, y, width - PLOT_RIGHT_MARGIN, y);
    }
}

void draw_tick_labels(cairo_t* cr, GtkWidget* widget, const ChartLayout& layout, const GdkRGBA& fg, int width,
                      int height)
{
    set_colour(cr, fg, 0.6);
    // Uses the same tick positions as the grid with a slightly wider cut. Each label is centred on
    // its tick, 4 pixels below the plot's bottom edge.
    for (int index = 0; index <= layout.ticks.count; ++index) {
        const double x = layout.x(layout.ticks.at(index));
        if (x < 59 || x > width - 15)
            continue;
        const Text label{widget, tick_label(layout.ticks.at(index))};
        label.paint_at(cr, x - label.width / 2.0, height - layout.bottom_margin + 4);
    }
    // Labels for quarters 0 to 4, right-aligned 5 pixels left of the plot and centred on their
    // grid lines. y_value(4) is ymax, so the top label shows the axis maximum.
    for (int quarter = 0; quarter <= 4; ++quarter) {
        const double value = layout.y_value(quarter);
        const Text label{widget, tick_label(value)};
        label.paint_at(cr, layout.left - label.width - 5, layout.y(value) - label.height / 2.0);
    }
}

using SurfacePtr = std::unique_ptr<cairo_surface_t, FreeWith<cairo_surface_destroy>>;

// How much of each pixel around a point its circle covers, for the point's
// centre at 1/8-pixel steps inside its pixel. The stamps reach as far as
// the radius does, so a point keeps its round shape at any scale. Pixel
// (0, 0) of a stamp lies `reach` pixels left of and above the centre's
// pixel.
class PointStamps {
public:
    // Sub-pixel positions per axis, so there are 64 stamps in all.
    static constexpr int STEPS = 8;

    // For radius 2, reach is ceil(2) + 1 = 3 and each stamp is 7 × 7, so the table holds 64 × 49
    // floats. The extra pixel of reach covers the antialiased half pixel past the radius for a
    // centre anywhere in its pixel.
    explicit PointStamps(double radius)
        : reach_{static_cast<int>(std::ceil(radius)) + 1},
          size_{2 * reach_ + 1},
          stamps_(static_cast<std::size_t>(STEPS * STEPS * size_ * size_))
    {
        for (int step_y = 0; step_y < STEPS; ++step_y) {
            for (int step_x = 0; step_x < STEPS; ++step_x) {
                // The centre sits in the middle of its sub-pixel cell inside pixel (reach, reach);
                // step 0 puts it at reach + 1/16.
                const double centre_x = reach_ + (step_x + 0.5) / STEPS;
                const double centre_y = reach_ + (step_y + 0.5) / STEPS;
                float* stamp = &stamps_[static_cast<std::size_t>((step_y * STEPS + step_x) * size_ * size_)];
                for (int y = 0; y < size_; ++y) {
                    for (int x = 0; x < size_; ++x) {
                        const double distance = std::hypot(x + 0.5 - centre_x, y + 0.5 - centre_y);
                        // Coverage ramps linearly over one pixel at the edge. For radius 2, a
                        // pixel centre 1.5 or less from the circle's centre is fully covered, one
                        // at 2.0 is half covered, and one at 2.5 or more is not covered.
                        const double coverage = std::clamp(radius + 0.5 - distance, 0.0, 1.0);
                        // What a layer at half strength lets through.
                        stamp[y * size_ + x] = static_cast<float>(1 - 0.5 * coverage);
                    }
                }
            }
        }
    }

    // Multiplies what shows through at each pixel of `through` (a
    // width × height image) by the point centred at (x, y).
    void stamp(std::vector<float>& through, int width, int height, double x, double y) const
    {
        // The negated test also rejects NaN, because every comparison with NaN is false. The 1e6
        // bound keeps the int casts below in range.
        if (!(std::abs(x) < 1e6 && std::abs(y) < 1e6))
            return;
        const double pixel_x = std::floor(x);
        const double pixel_y = std::floor(y);
        // Eighths of the pixel: x = 10.3 gives pixel 10 and step 2. The min holds the step at 7 if
        // x − floor(x) rounds up to 1, which can happen for a tiny negative x.
        const int step_x = std::min(STEPS - 1, static_cast<int>((x - pixel_x) * STEPS));
        const int step_y = std::min(STEPS - 1, static_cast<int>((y - pixel_y) * STEPS));
        const float* stamp = &stamps_[static_cast<std::size_t>((step_y * STEPS + step_x) * size_ * size_)];
        // The stamp's top-left pixel in the image. It may be negative or lie past the edges.
        const int left = static_cast<int>(pixel_x) - reach_;
        const int top = static_cast<int>(pixel_y) - reach_;
        // Rows and columns skip any part left of or above the image and stop at its right and
        // bottom edges, so a point at a border is cut off, never wrapped.
        for (int row = std::max(0, -top); row < size_ && top + row < height; ++row) {
            float* line = &through[static_cast<std::size_t>(top + row) * width];
            for (int column = std::max(0, -left); column < size_ && left + column < width; ++column)
                line[left + column] *= stamp[row * size_ + column];
        }
    }

private:
    // Pixels the stamp reaches beyond the centre's pixel on each side.
    int reach_;
    int size_;
    // STEPS × STEPS stamps of size_ × size_ floats; stamp (step_x, step_y) starts at (step_y ×
    // STEPS + step_x) × size_².
    std::vector<float> stamps_;
};

// Each configuration's points as filled circles at half strength, in label
// order. Circles of one colour stacked one by one leave, at each pixel, the
// colour at the strength 1 − Π(1 − ½ coverage): that is computed here for
// all of a configuration's points and painted once, so that a log of a
// million dictations draws in milliseconds instead of seconds.
void draw_points(cairo_t* cr, const ChartLayout& layout, const ChartData& data, int width, int height, int scale)
{
    // Measured in device pixels: a 400 × 280 area at scale 2 gives an 800 × 560 buffer and mask.
    const int mask_width = width * scale;
    const int mask_height = height * scale;
    if (mask_width <= 0 || mask_height <= 0)
        return;
    const PointStamps stamps{POINT_RADIUS * scale};
    // For each device pixel, the fraction the current configuration's points leave uncovered. The
    // buffer is reused for every configuration.
    std::vector<float> through(static_cast<std::size_t>(mask_width) * mask_height);
    SurfacePtr mask{cairo_image_surface_create(CAIRO_FORMAT_A8, mask_width, mask_height)};
    // If the surface cannot be created, no points are drawn; the rest of the chart still is.
    if (cairo_surface_status(mask.get()) != CAIRO_STATUS_SUCCESS)
        return;
    // With the device scale set, painting the mask at user (0, 0) lines its pixels up one-to-one
    // with the target's device pixels.
    cairo_surface_set_device_scale(mask.get(), scale, scale);
    for (const auto& [label, points] : data.points) {
        // Reset to 1, meaning nothing covered, before each configuration.
        std::fill(through.begin(), through.end(), 1.0f);
        for (const ChartPoint& point : points)
            stamps.stamp(through, mask_width, mask_height, layout.x(point.audio_s) * scale,
                         layout.y(point.proc_s) * scale);

        // Flush before writing the pixels directly and mark dirty afterwards, so cairo does not
        // keep a stale copy.
        cairo_surface_flush(mask.get());
        unsigned char* alpha = cairo_image_surface_get_data(mask.get());
        // A8 rows can be padded, so rows are addressed by stride rather than by width.
        const int stride = cairo_image_surface_get_stride(mask.get());
        // Alpha is 1 − through, rounded. Two fully covering points leave 0.25, which gives 0.75 ×
        // 255 + 0.5, stored as 191.
        for (int y = 0; y < mask_height; ++y) {
            const float* row = &through[static_cast<std::size_t>(y) * mask_width];
            for (int x = 0; x < mask_width; ++x)
                alpha[y * stride + x] = static_cast<unsigned char>((1.0f - row[x]) * 255.0f + 0.5f);
        }
        cairo_surface_mark_dirty(mask.get());

        // The half strength is already in the mask, so the colour itself is painted at full alpha.
        set_colour(cr, colour_of(data, label), 1.0);
        cairo_mask_surface(cr, mask.get(), 0, 0);
    }
}

void draw_trend_lines(cairo_t* cr, const ChartLayout& layout, const ChartData& data)
{
    // Clipped to the plot rectangle so lines leaving the axis range stop at its edges. Save and
    // restore keep the clip out of later drawing.
    cairo_save(cr);
    cairo_rectangle(cr, layout.left, layout.top, layout.width, layout.height);
    cairo_clip(cr);
    cairo_set_line_width(cr, 2);
    for (const SpeedSeries& series : data.series) {
        if (!series.enough_data || !series.has_spread)
            continue;
        // The line runs from clip length 0 at the left edge to xmax at the right. For example,
        // intercept 0.1 s, slope 0.2 and xmax 15 give 0.1 s and 3.1 s.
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
    // The clip-length title is centred under the plot, 4 pixels above the area's bottom.
    set_colour(cr, fg, 0.55);
    clip_title.paint_at(cr, layout.left + (layout.width - clip_title.width) / 2, height - clip_title.height - 4);

    // Read bottom to top, centred on the plot's height.
    /* Translators: the chart's vertical axis; s for seconds */
    const Text time_title{widget, _("Processing time (s)")};
    cairo_save(cr);
    // Moves the origin to x = 12 and to the plot's middle plus half the text width. After the
    // quarter turn the text starts there and runs upward.
    cairo_translate(cr, 12, layout.top + layout.height / 2 + time_title.width / 2.0);
    cairo_rotate(cr, -std::numbers::pi / 2);
    // Shifting by half the text height centres the rotated line on x = 12.
    time_title.paint_at(cr, 0, -time_title.height / 2.0);
    cairo_restore(cr);
}

}  // namespace

SpeedChart build_speed_chart()
{
    SpeedChart chart;
    GtkWidget* area = gtk_drawing_area_new();
    // Starts with a description of zero configurations; set_chart_data replaces it whenever data
    // arrives.
    gtk_accessible_update_property(GTK_ACCESSIBLE(area), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   _("Processing time vs. clip length"), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION,
                                   translated_plural_format("{} configuration", "{} configurations", 0, 0).c_str(),
                                   -1);
    // Asks for 280 pixels of height. With vexpand off and hexpand on, the chart spreads only
    // horizontally.
    gtk_drawing_area_set_content_height(GTK_DRAWING_AREA(area), 280);
    gtk_widget_set_size_request(area, -1, 280);
    gtk_widget_set_hexpand(area, TRUE);
    gtk_widget_set_vexpand(area, FALSE);
    // The lambda copies the shared pointer, so the draw function keeps the data alive and sees
    // whatever set_chart_data writes into it.
    set_draw_function(GTK_DRAWING_AREA(area),
        [data = chart.data](GtkDrawingArea* drawn, cairo_t* cr, int width, int height) {
            draw_speed_chart(cr, GTK_WIDGET(drawn), *data, width, height);
        });
    chart.area = make_ref_sink(GTK_DRAWING_AREA(area));
    return chart;
}

void set_chart_data(SpeedChart& chart, ChartData data)
{
    *chart.data = std::move(data);
    // Counts configurations, which are the keys of data.points, not individual points.
    const std::size_t count = chart.data->points.size();
    /* Translators: what a screen reader says the chart shows: {} is how many configurations (model on device) */
    const std::string description = translated_plural_format("{} configuration", "{} configurations", count, count);
    gtk_accessible_update_property(GTK_ACCESSIBLE(chart.area.get()), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION,
                                   description.c_str(), -1);
    // Only queues a redraw; GTK draws the stored data on its next frame.
    gtk_widget_queue_draw(GTK_WIDGET(chart.area.get()));
}

void draw_speed_chart(cairo_t* cr, GtkWidget* widget, const ChartData& data, int width, int height, int scale)
{
    // The texts use this widget's font and the foreground uses its colour, so a real widget is
    // required.
    g_assert(GTK_IS_WIDGET(widget));
    GdkRGBA fg;
    gtk_widget_get_color(widget, &fg);

    // Measured only for its height, which goes into the bottom margin.
    const Text tick_sample{widget, "0s"};
    /* Translators: the chart's horizontal axis; s for seconds */
    const Text clip_title{widget, _("Audio clip length (s)")};
    // Empty data skips chart_layout, and chart_layout returns nothing when the extents overflow.
    // In both cases the message below is drawn instead.
    const std::optional<ChartLayout> drawable =
        data.points.empty() ? std::nullopt : chart_layout(data, width, height, tick_sample.height, clip_title.height);
    if (!drawable) {
        const Text no_data{widget, _("No data")};

        set_colour(cr, fg, 0.4);
        no_data.paint_at(cr, (width - no_data.width) / 2.0, (height - no_data.height) / 2.0);
        return;
    }

    const ChartLayout& layout = *drawable;
    // The call order sets the stacking: points over the grid, trend lines over the points, titles
    // last.
    draw_grid(cr, layout, fg, width);
    draw_tick_labels(cr, widget, layout, fg, width, height);
    // Raised to at least 1 so the mask buffer always has a positive size.
    draw_points(cr, layout, data, width, height, std::max(scale, 1));
    draw_trend_lines(cr, layout, data);
    draw_axis_titles(cr, widget, layout, fg, clip_title, height);
}

void draw_speed_chart(cairo_t* cr, GtkWidget* widget, const ChartData& data, int width, int height)
{
    // Uses the widget's current scale factor so points are cut for its display.
    draw_speed_chart(cr, widget, data, width, height, gtk_widget_get_scale_factor(widget));
}

void draw_speed_bar(cairo_t* cr, const SpeedBar& bar, int width, int height)
{
    // A row without enough data stays blank.
    if (!bar.enough_data)
        return;
    const double w = width;
    const double middle = height / 2.0;
    // A faint full-height mark at ratio 1, drawn only when the scale includes it.
    if (bar.scale.spans_real_time()) {
        set_colour(cr, bar.colour, 0.2);
        cairo_set_line_width(cr, 1);
        const double real_time = bar_position(1, bar.scale, w);
        draw_line(cr, real_time, 0, real_time, height);
    }
    const double low = bar_position(bar.p10, bar.scale, w);
    // The band is at least 2 pixels wide, so equal p10 and p90 still show.
    const double high = std::max(bar_position(bar.p90, bar.scale, w), low + 2);
    set_colour(cr, bar.colour, 0.35);
    cairo_rectangle(cr, low, middle - 1, high - low, 2);
    cairo_fill(cr);

    set_colour(cr, bar.colour, 0.9);
    // The median is a dot of radius 3.5 drawn over the band.
    cairo_arc(cr, bar_position(bar.median, bar.scale, w), middle, 3.5, 0, 2 * std::numbers::pi);
    cairo_fill(cr);
}

// The bars and swatches repeat what the rows' texts say: screen readers skip
// them.
GtkWidget* decorative_drawing_area()
{
    return GTK_WIDGET(g_object_new(GTK_TYPE_DRAWING_AREA, "accessible-role", GTK_ACCESSIBLE_ROLE_PRESENTATION, nullptr));
}

GtkWidget* build_speed_bar(const SpeedBar& bar)
{
    GtkWidget* area = decorative_drawing_area();
    gtk_widget_set_size_request(area, 160, 20);
    gtk_widget_set_valign(area, GTK_ALIGN_CENTER);   // not stretched to the row's height
    // `bar` is captured by value, so the widget does not depend on the caller's object.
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
    // The swatch fills its whole area with the colour at full opacity.
    set_draw_function(GTK_DRAWING_AREA(area), [colour](GtkDrawingArea*, cairo_t* cr, int, int) {
        set_colour(cr, colour, 1.0);
        cairo_paint(cr);
    });
    return area;
}

}  // namespace murmel
