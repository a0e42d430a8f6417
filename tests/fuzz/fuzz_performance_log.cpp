// The performance-log reader on any bytes, as a file of lines, and the
// speed statistics and the chart's axes on whatever rows it accepts; and
// the reader's own scanner of plain lines against the JSON parser alone.
#include "chart/chart_geometry.hh"
#include "helper_thread.hh"
#include "pages/performance_log.hh"
#include "pages/performance_log_lines.hh"
#include "stats/stats.hh"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

using namespace murmel;

namespace {

bool same_bits(double one, double other)
{
    return std::bit_cast<std::uint64_t>(one) == std::bit_cast<std::uint64_t>(other);
}

// Both ways of reading give the same rows, to the bit.
void check_both_readings(std::string_view text)
{
    if (!is_utf8(text))
        return;
    PaddedText padded{text.size()};
    std::memcpy(padded.bytes.get(), text.data(), text.size());
    // One helper for every input: starting a thread each time would be
    // most of the fuzzer's work.
    static HelperThread helper;
    const std::vector<PerfRow> plain = parse_padded_lines(padded.text(), 0, helper).expanded();
    const std::vector<PerfRow> parsed =
        parse_padded_lines(padded.text(), 0, helper, LineReading::parser_only).expanded();
    if (plain != parsed)
        __builtin_trap();
    for (std::size_t index = 0; index < plain.size(); ++index) {
        const PerfRow& one = plain[index];
        const PerfRow& other = parsed[index];
        if (!same_bits(one.t, other.t) || !same_bits(one.proc_s, other.proc_s)
            || (one.audio_s && !same_bits(*one.audio_s, *other.audio_s)))
            __builtin_trap();
    }
}

}  // namespace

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
    check_both_readings(text);
    return 0;
}
