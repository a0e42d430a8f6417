// The performance-log reader on any bytes, as a file of lines, and the
// speed statistics and the chart's axes on whatever rows it accepts.
#include "chart/chart_geometry.hh"
#include "pages/performance_log.hh"
#include "stats/stats.hh"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace murmel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text{reinterpret_cast<const char*>(data), size};
    const std::vector<PerfRow> rows = parse_performance_log(text, 0);
    for (const PerfRow& row : rows) {
        // What the reader accepts is a dictation the statistics can use.
        if (!std::isfinite(row.t) || row.t < 0 || !std::isfinite(row.proc_s))
            __builtin_trap();
        if (row.audio_s && !std::isfinite(*row.audio_s))
            __builtin_trap();
    }
    for (const SpeedSummary& summary : summarise_speeds(rows))
        if (summary.count < 2 || summary.p10 > summary.p90)
            __builtin_trap();
    // Axes that cannot be drawn are declined, never a count out of range.
    if (const auto layout = chart_layout(build_chart_data(rows), 800, 280, 17, 17))
        if (!std::isfinite(layout->xmax) || !std::isfinite(layout->ymax) || layout->ticks.count > 6)
            __builtin_trap();
    return 0;
}
