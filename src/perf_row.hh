// One line of the service's performance log: what the speed statistics
// read, and what the log reader makes of each line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace murmel
