// Transcription speed per configuration (a model on a device): the table's
// summaries, the chart's points and robust trend lines, and the names the
// page shows for models and devices.
#pragma once

#include "huge_pages.hh"
#include "perf_row.hh"

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace murmel {

struct Colour {
    double red = 0;
    double green = 0;
    double blue = 0;
    bool operator==(const Colour&) const = default;
};

// Configurations take their colour by position in label order, modulo 6.
inline constexpr std::array<Colour, 6> SERIES_PALETTE{{
    {0.21, 0.52, 0.89},
    {0.18, 0.76, 0.49},
    {1.0, 0.47, 0.0},
    {0.57, 0.25, 0.67},
    {0.88, 0.11, 0.14},
    {0.96, 0.76, 0.07},
}};

// A configuration needs this many dictations for its figures to count.
inline constexpr std::size_t ENOUGH_DATA_COUNT = 10;

// One row of the table "Speed by configuration". Ratios are processing
// seconds per second of audio (1.0 is real time, smaller is faster).
struct SpeedSummary {
    std::string model;    // of the first row seen, "?" if none
    std::string device;   // raw, of the first row seen, "?" if none
    double median = 0;
    double p10 = 0;
    double p90 = 0;
    std::size_t count = 0;
    Colour colour;
    bool enough_data = false;
    bool operator==(const SpeedSummary&) const = default;
};

// A fitted processing time = intercept_s + slope × clip length.
struct LineFit {
    double intercept_s = 0;   // never negative
    double slope = 0;
    bool enough_data = false;
    bool has_spread = false;   // the clips do not all have one length
    bool operator==(const LineFit&) const = default;
};

// The trend line and legend entry of one configuration.
struct SpeedSeries {
    std::string label;
    double intercept_s = 0;
    double intercept_ms = 0;
    double slope = 0;
    Colour colour;
    bool enough_data = false;
    bool has_spread = false;
    bool operator==(const SpeedSeries&) const = default;
};

struct ChartPoint {
    double audio_s = 0;   // clip length
    double proc_s = 0;    // processing time
    bool operator==(const ChartPoint&) const = default;
};

// A configuration's points: a large log's run to megabytes, which grow in
// huge pages.
using ChartPoints = LargeVector<ChartPoint>;

struct ChartData {
    // By configuration label, in byte order; points in log order.
    std::map<std::string, ChartPoints> points;
    std::vector<SpeedSeries> series;   // in label order
};

// "cpu" → "CPU", "cuda" → "GPU", "auto" → "Auto", anything else unchanged.
std::string_view device_display_name(std::string_view device);

// "{model} · {device}", with "?" for what the row lacks.
std::string configuration_label(const PerfRow& row);

// A readable name for a model file or id: "models/ggml-large-v3.bin" →
// "Whisper large-v3", "nvidia/parakeet-tdt-0.6b-v2" → "Parakeet v2".
std::string model_display_name(std::string_view model);

// The median of a non-empty list without NaN (a mean of the middle two for
// an even count).
double median(std::vector<double> values);

// The index round(fraction × (n − 1)) of a quantile among n > 0 sorted
// values, rounding halves away from zero.
std::size_t quantile_index(std::size_t n, double fraction);

// One summary per configuration with at least two dictations, fastest
// median first (equal medians in label order).
std::vector<SpeedSummary> summarise_speeds(const std::vector<PerfRow>& rows);

// The position of the fastest summary with enough data, if any.
std::optional<std::size_t> fastest_configuration(const std::vector<SpeedSummary>& summaries);

// Theil–Sen fit of at least two points on at most 1500 of them, refitted
// through the origin when the intercept comes out negative.
LineFit fit_line(std::span<const ChartPoint> points);

// Whether the clips are not all of one length.
bool has_spread(std::span<const ChartPoint> points);

// The points fit_line reads: at most 1500, evenly spaced in log order.
std::vector<ChartPoint> fit_sample(std::span<const ChartPoint> points);

// Storage one thread reuses from fit to fit.
struct FitScratch {
    LargeVector<double> slopes;
    LargeVector<double> bucket;
};

// fit_line's slope and intercept, from its sample alone (enough_data and
// has_spread stay false).
LineFit fit_sampled_line(std::span<const ChartPoint> sample, FitScratch& scratch);

// The chart's points (clips beyond the 99th percentile left out once there
// are 100 clips) and a trend line per configuration with two points or more.
ChartData build_chart_data(const std::vector<PerfRow>& rows);

}  // namespace murmel
