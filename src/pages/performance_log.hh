// The service's performance log: one JSON line per transcribed dictation,
// read whole on every call. Bad lines are skipped one by one; a missing,
// unreadable or non-UTF-8 file reads as an empty log.
#pragma once

#include "perf_row.hh"

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace murmel {

// Where the log lives, given the values of XDG_STATE_HOME and HOME (nullptr
// when unset): {state}/murmel/performance.jsonl.
std::filesystem::path performance_log_path(const char* xdg_state_home, const char* home);

// The rows of `text` (a whole log) whose `t` is at least `cutoff`, in file
// order; none when the text is not valid UTF-8.
std::vector<PerfRow> parse_performance_log(std::string_view text, double cutoff);

// The rows of the log at `path` with `t` ≥ `cutoff`; none when the file is
// missing, unreadable or not valid UTF-8.
std::vector<PerfRow> read_performance_log_at(const std::filesystem::path& path, double cutoff);

// The same rows, each configuration's texts kept once.
PerfRows read_performance_log_rows_at(const std::filesystem::path& path, double cutoff);

// The log that XDG_STATE_HOME / HOME point at.
std::filesystem::path performance_log_path_from_environment();

// The oldest `t` of the last `window` seconds; 0 without a window.
double window_cutoff(std::optional<double> window);

// The rows of the last `window` seconds (all rows with `t` ≥ 0 without a
// window), from the log that XDG_STATE_HOME / HOME point at.
std::vector<PerfRow> read_performance_log(std::optional<double> window);

}  // namespace murmel
