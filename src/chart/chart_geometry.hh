// Where things go on the speed chart and on the table's range bars: axis
// extents, tick steps and texts, and the mapping from values to pixels.
// No drawing here; chart.hh draws with these numbers.
#pragma once

#include "stats/stats.hh"

#include <optional>
#include <string>
#include <vector>

namespace murmel {

// The plot rectangle's fixed margins, in pixels.
inline constexpr double PLOT_LEFT = 60;
inline constexpr double PLOT_TOP = 14;
inline constexpr double PLOT_RIGHT_MARGIN = 16;

// The axes before rounding: 5 % above the largest clip length and
// processing time, at least 1 s and 0.1 s.
struct ChartExtents {
    double xmax = 1;
    double ymax = 0.1;
    bool operator==(const ChartExtents&) const = default;
};
ChartExtents chart_extents(const ChartData& data);

// Clip-length ticks at 0, step, …, count × step; the axis ends on the last.
struct AxisTicks {
    double step = 1;
    int count = 1;
    double axis_end() const { return step * count; }
    double at(int index) const { return step * index; }
};
// Nothing when `xmax` is not a positive finite number or the axis would end
// beyond the largest double.
std::optional<AxisTicks> x_axis_ticks(double xmax);

// "0s", "12s", "1.5s", "0.25s": whole seconds from 10 s on (and for 0).
std::string tick_label(double seconds);

// The plot rectangle inside a W × H chart, and the value-to-pixel mapping.
struct ChartLayout {
    double left = PLOT_LEFT;
    double top = PLOT_TOP;
    double width = 0;
    double height = 0;
    double bottom_margin = 0;   // tick labels and the axis title
    double xmax = 1;            // ends on a tick
    double ymax = 0.1;
    AxisTicks ticks;

    double x(double clip_length) const { return left + clip_length / xmax * width; }
    double y(double processing_time) const { return top + height - processing_time / ymax * height; }
    double right() const { return left + width; }
    double bottom() const { return top + height; }
    // The five labelled processing times, 0 to ymax.
    double y_value(int quarter) const { return quarter * ymax / 4; }
};
// Nothing when the data's extents overflow a double: such data cannot be
// drawn.
std::optional<ChartLayout> chart_layout(const ChartData& data, double width, double height,
                                        double tick_text_height, double title_height);

// The log scale shared by all range bars of one table.
struct BarScale {
    double low = 0;
    double high = 0;
    bool operator==(const BarScale&) const = default;
    // Whether the real-time mark (ratio 1) falls on the bars.
    bool spans_real_time() const { return low <= 1 && high >= 1; }
};
BarScale bar_scale(const std::vector<SpeedSummary>& summaries);

// The x of `ratio` on a bar `width` pixels wide, clamped to the bar.
double bar_position(double ratio, const BarScale& scale, double width);

}  // namespace murmel
