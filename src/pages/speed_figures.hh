// The Speed page's figures, kept up to date with the performance log: a
// log that only grew costs the lines it gained.
#pragma once

#include "performance_log_follower.hh"
#include "stats/speed_analysis.hh"

#include <filesystem>

namespace murmel {

class FollowedSpeedFigures {
public:
    // The figures of the rows of the log at `path` with `t` ≥ `cutoff`:
    // what summarise_speeds and build_chart_data give for
    // read_performance_log_at(path, cutoff).
    SpeedFigures update(const std::filesystem::path& path, double cutoff);

private:
    HelperThread helper_;   // lives as long as the page, for its large reads and fits
    PerformanceLogFollower log_{helper_};
    SpeedAnalysis analysis_{helper_};
};

}  // namespace murmel
