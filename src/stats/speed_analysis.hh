// The Speed page's figures for a log that grows at its end: the same
// summaries and chart data as summarise_speeds and build_chart_data give,
// kept from row to row, so that new rows cost what they add.
#pragma once

#include "helper_thread.hh"
#include "ranked_values.hh"
#include "stats.hh"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace murmel {

struct SpeedFigures {
    std::vector<SpeedSummary> summaries;
    ChartData chart;
};

class SpeedAnalysis {
public:
    // Line fits that are worth it run two at a time, one on `helper`.
    explicit SpeedAnalysis(HelperThread& helper) : helper_{helper} {}

    // Starts over with no rows, counting from now on only rows with `t` ≥
    // `cutoff`.
    void restart(double cutoff);
    double cutoff() const { return cutoff_; }

    // Counts `rows` after those added before.
    void add(const PerfRows& rows);

    // The figures of the rows added since the last restart.
    SpeedFigures figures();

private:
    // One configuration's rows with a clip, in row order.
    struct Configuration {
        std::string label;
        std::optional<std::string> model;    // of its first row
        std::optional<std::string> device;
        ChartPoints points;
        RankedValues ratios;                 // processing seconds per second of audio
        std::vector<ChartPoint> fitted_sample;   // the sample of the last fit, and its line
        LineFit fit;
    };

    // A configuration on the chart: its points below the cap, and its colour.
    struct Shown {
        Configuration* configuration;
        const ChartPoints* points;
        Colour colour;
    };

    std::size_t configuration_of(const RowConfiguration& names);
    std::vector<Configuration*> configurations_by_label();
    // The ratios at the 10th percentile, the middle two ranks and the 90th;
    // none for a configuration of one clip.
    static std::vector<double> ranks_of(Configuration& configuration);
    std::vector<SpeedSummary> summaries(const std::vector<Configuration*>& by_label,
                                        const std::vector<std::vector<double>>& ranked);
    // The chart's points, into `data`; what is shown of each configuration,
    // numbered as in `by_label`.
    std::vector<Shown> chart_points(ChartData& data, const std::vector<Configuration*>& by_label);
    // The lines through those points, into `data`.
    void add_lines(ChartData& data, const std::vector<Shown>& shown);

    HelperThread& helper_;
    double cutoff_ = 0;
    std::vector<Configuration> configurations_;   // in order of first appearance
    std::unordered_map<std::string, std::size_t> index_of_;
    RankedValues clip_lengths_;   // of every configuration
    // The fits' working room on each thread, kept for its capacity: a
    // large configuration's is a megabyte.
    std::array<FitScratch, 2> fit_scratch_;
};

}  // namespace murmel
