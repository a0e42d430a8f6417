// The files a dictation service leaves behind, made up for the demo: the
// performance log (one JSON object per transcribed dictation) and short
// recordings that sound like someone talking.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace murmel::demo {

// One line of the performance log.
struct PerfLogEntry {
    double t = 0;          // Unix seconds
    std::string model;
    std::string device;
    double proc_s = 0;     // transcription time
    double audio_s = 0;    // length of the recording
    std::uint64_t words = 0;
};

// Six configurations (model on device), used in turns over the four weeks
// before `now`, a few hundred dictations in all, oldest first. Depends only
// on `now`.
std::vector<PerfLogEntry> generate_performance_log(double now);

// The entry as one line of JSON (an object), without the line end.
std::string performance_log_line(const PerfLogEntry& entry);

// "{state_directory}/murmel/performance.jsonl"
std::string performance_log_path(const std::string& state_directory);

// Replaces the log under `state_directory` (creating its directories) with
// `entries`; appends one entry. False when the file cannot be written.
bool write_performance_log(const std::string& state_directory, const std::vector<PerfLogEntry>& entries);
bool append_performance_log(const std::string& state_directory, const PerfLogEntry& entry);

inline constexpr int DEMO_SAMPLE_RATE = 16000;

// `seconds` of mono audio at DEMO_SAMPLE_RATE that sounds like speech from
// afar: a voiced buzz shaped by moving formants, in syllables and words
// with pauses between them. The same seed gives the same samples.
std::vector<std::int16_t> voice_like_samples(double seconds, std::uint32_t seed);

// A 16-bit PCM mono WAV file at DEMO_SAMPLE_RATE, its directory created if
// needed. False when it cannot be written.
bool write_wav(const std::string& path, const std::vector<std::int16_t>& samples);

}  // namespace murmel::demo
