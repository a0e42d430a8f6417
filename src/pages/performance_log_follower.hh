// The performance log followed as the service appends to it: after the
// first read, each update reads only the lines added since the last one.
#pragma once

#include "helper_thread.hh"
#include "perf_row.hh"

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace murmel {

// What an update found.
struct LogNews {
    // The rows below replace all rows given before: the first read, a log
    // replaced, shrunk or changed before its end, another path, or a log
    // that is not UTF-8 (no rows at all).
    bool from_start = false;
    PerfRows rows;   // of the complete lines added, in file order
    // The log ends in a line without its newline that reads as a row. It is
    // not among the rows: it comes with its newline, and until then only a
    // whole read of the log has it.
    bool unfinished_row = false;
};

class PerformanceLogFollower {
public:
    // Large reads are parsed in two halves, one on `helper`.
    explicit PerformanceLogFollower(HelperThread& helper) : helper_{helper} {}

    // What the log at `path` gained since the last update: the rows of all
    // its lines on the first call and whenever it was replaced, shrank,
    // changed before its end or is another path; otherwise of the complete
    // lines added since. Rows with `t` before `cutoff` are left out as they
    // are read.
    LogNews update(const std::filesystem::path& path,
                   double cutoff = -std::numeric_limits<double>::infinity());

    // The next update reads the whole log.
    void forget();

private:
    HelperThread& helper_;
    std::filesystem::path path_;
    bool known_ = false;   // a file was read, and the fields below describe it
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::size_t complete_bytes_ = 0;   // up to and with the last newline read
    std::string bytes_before_end_;     // the last few of those, to notice a rewrite
    bool utf8_ = true;                 // the complete lines read are UTF-8
};

}  // namespace murmel
