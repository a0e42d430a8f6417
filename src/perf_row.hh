// One line of the service's performance log: what the speed statistics
// read, and what the log reader makes of each line.
#pragma once

#include "huge_pages.hh"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace murmel {

// One dictation of the log.
struct PerfRow {
    double t = 0;                        // Unix seconds
    std::optional<std::string> model;
    std::optional<std::string> device;
    double proc_s = 0;                   // seconds spent transcribing
    std::optional<double> audio_s;       // seconds of audio
    std::optional<std::uint64_t> words;

    bool operator==(const PerfRow&) const = default;
};

// The model and device a dictation ran on.
struct RowConfiguration {
    std::optional<std::string> model;
    std::optional<std::string> device;

    bool operator==(const RowConfiguration&) const = default;
};

// A PerfRow whose model and device are its configuration's place in the
// log's list: a log of a million lines names a handful of configurations.
struct InternedRow {
    double t = 0;
    double proc_s = 0;
    std::optional<double> audio_s;
    std::optional<std::uint64_t> words;
    std::uint32_t configuration = 0;
};

// Rows as the reader returns them, in file order, with the configurations
// they name, each once.
struct PerfRows {
    std::vector<RowConfiguration> configurations;
    // A large log's rows grow in huge pages: first touching them in small
    // pages cost more page faults than the parsing took.
    std::vector<InternedRow, HugePageAllocator<InternedRow>> rows;

    std::size_t size() const { return rows.size(); }
    bool empty() const { return rows.empty(); }
    PerfRow expanded(const InternedRow& row) const;
    std::vector<PerfRow> expanded() const;
    // Puts `later`'s rows after these, naming their configurations here.
    void append(PerfRows&& later);
};

}  // namespace murmel
