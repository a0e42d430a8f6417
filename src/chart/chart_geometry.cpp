/*
 * Computes the numbers the speed chart and the range bars are drawn with: axis extents from the
 * largest values, a rounded clip-length tick step, tick texts, the plot rectangle, and a log scale
 * for the bars. chart_layout chains chart_extents and x_axis_ticks, and returns nothing when no
 * ticks can be formed or the vertical extent is not finite.
 */
#include "chart_geometry.hh"

#include "translation.hh"

#include <algorithm>
#include <cmath>
#include <format>

namespace murmel {

ChartExtents chart_extents(const ChartData& data)
{
    double longest_clip = 0;
    double longest_processing = 0;
    for (const auto& [label, points] : data.points) {
        for (const ChartPoint& point : points) {
            longest_clip = std::max(longest_clip, point.audio_s);
            longest_processing = std::max(longest_processing, point.proc_s);
        }
    }
    ChartExtents extents;
    // Adds 5 % headroom with floors of 1 s and 0.1 s. A longest clip of 10 s gives xmax 10.5; no
    // points give 1 and 0.1.
    extents.xmax = std::max(1.05 * longest_clip, 1.0);
    extents.ymax = std::max(1.05 * longest_processing, 0.1);
    return extents;
}

std::optional<AxisTicks> x_axis_ticks(double xmax)
{
    if (!(xmax > 0) || !std::isfinite(xmax))
        return std::nullopt;
    // A power of ten near a fifth of xmax, with log10 kept defined by the floor. For xmax 12.6 the
    // magnitude is 1: steps 1 and 2 are rejected (12.6 and 6.3 steps), and step 5 gives count 3,
    // so the axis ends at 15.
    const double magnitude = std::pow(10.0, std::floor(std::log10(std::max(xmax / 5, 1e-9))));
    double step = 10 * magnitude;
    for (double multiple : {1.0, 2.0, 5.0}) {
        if (xmax / (multiple * magnitude) <= 6) {
            step = multiple * magnitude;
            break;
        }
    }
    // Never more than 6 steps for a finite xmax, so the count fits an int.
    const double count = std::ceil(xmax / step);
    // A huge finite xmax can still make step × count overflow.
    if (!std::isfinite(step * count))
        return std::nullopt;
    return AxisTicks{step, static_cast<int>(count)};
}

std::string tick_label(double seconds)
{
    // The chart's ticks read as durations do.
    if (seconds == 0 || seconds >= 10)
        /* Translators: a whole number of seconds on the chart's axes ("12s") */
        return translated_format_in("duration", "{:.0f}s", seconds);
    if (seconds >= 1)
        return translated_format_in("duration", "{:.1f}s", seconds);
    /* Translators: seconds with two decimals on the chart's axes ("0.25s"); {:.2Lf} writes the locale's decimal
       separator */
    return translated_format_in("duration", "{:.2f}s", seconds);

}

std::optional<ChartLayout> chart_layout(const ChartData& data, double width, double height,
                                        double tick_text_height, double title_height)
{
    const ChartExtents extents = chart_extents(data);
    const std::optional<AxisTicks> ticks = x_axis_ticks(extents.xmax);
    if (!ticks || !std::isfinite(extents.ymax))
        return std::nullopt;
    ChartLayout layout;
    // The bottom margin holds the tick labels and the title plus 12 pixels; the plot takes what
    // the fixed margins leave.
    layout.bottom_margin = tick_text_height + title_height + 12;
    layout.width = width - PLOT_LEFT - PLOT_RIGHT_MARGIN;
    layout.height = height - PLOT_TOP - layout.bottom_margin;
    layout.ticks = *ticks;
    layout.xmax = layout.ticks.axis_end();
    layout.ymax = extents.ymax;
    return layout;
}

BarScale bar_scale(const std::vector<SpeedSummary>& summaries)
{
    std::vector<double> values;
    for (const SpeedSummary& summary : summaries) {
        if (summary.enough_data) {
            values.push_back(summary.p10);
            values.push_back(summary.p90);
        }
    }
    if (values.empty())
        for (const SpeedSummary& summary : summaries)
            values.push_back(summary.median);
    if (values.empty())
        return {};
    const auto [smallest, largest] = std::minmax_element(values.begin(), values.end());
    // Values below 0.05 are lifted to 0.05, keeping the low end away from zero on the log scale.
    // For example, p10 0.2 and p90 3 give low 0.14 and high 4.2.
    const double floor = std::max(*smallest, 0.05);
    BarScale scale;
    scale.low = std::max(0.7 * floor, 0.001);
    scale.high = std::max(scale.low + 0.001, 1.4 * std::max(*largest, floor + 0.01));
    return scale;
}

double bar_position(double ratio, const BarScale& scale, double width)
{
    const double low = std::log10(std::max(scale.low, 1e-9));
    const double high = std::log10(std::max(scale.high, 1e-9));
    // Position along log low to log high, times width, clamped to the bar. With that scale and
    // width 160, ratio 1 lands near x = 92.5.
    const double position = (std::log10(std::max(ratio, 1e-9)) - low) / (high - low) * width;
    return std::clamp(position, 0.0, width);
}

}  // namespace murmel
