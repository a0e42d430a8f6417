/*
 * Makes up the files a dictation service leaves behind: a seeded performance log written as JSON
 * lines, and speech-like audio written as WAV. generate_performance_log draws entries from six
 * model-and-device configurations that shift with the age of the entry and sorts them by time;
 * write_performance_log and append_performance_log turn each into one line through
 * performance_log_line. voice_like_samples drives three Resonator formant filters with a sawtooth
 * or a noise source, syllable by syllable, scales the result to 16-bit samples, and write_wav
 * stores them behind a PCM header. Both writers create the parent directory first.
 */
#include "demo_files.hh"

#include "glib_glue.hh"

#include <glib.h>
#include <glib/gstdio.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <memory>
#include <numbers>

namespace murmel::demo {

namespace {

using RandPtr = std::unique_ptr<GRand, FreeWith<g_rand_free>>;

constexpr guint32 LOG_SEED = 0x70657266;
constexpr double LOG_SPAN_SECONDS = 28 * 24 * 3600.0;
constexpr int LOG_ENTRIES = 320;
constexpr double WORDS_PER_SECOND = 2.5;

struct Configuration {
    const char* model;
    const char* device;
    double start_up_seconds;   // loading the audio, warming up
    double speed_ratio;        // processing seconds per second of audio
    double gets_faster;        // share the ratio improves by over the span
};

// In the order the user tried them; each stays in use now and then.
constexpr std::array<Configuration, 6> CONFIGURATIONS{{
    {"small.en", "cpu", 0.15, 0.22, 0.0},
    {"base.en", "cpu", 0.10, 0.09, 0.0},
    {"distil-medium.en", "cuda", 0.20, 0.05, 0.10},
    {"large-v3", "cuda", 0.30, 0.11, 0.15},
    {"large-v3-turbo", "cuda", 0.20, 0.035, 0.20},
    {"nvidia/parakeet-tdt-0.6b-v2", "cuda", 0.10, 0.012, 0.10},
}};

// Keeps three decimals: 1.23456 becomes round(1234.56) / 1000 = 1.235.
double round_to_millis(double value)
{
    return std::round(value * 1000.0) / 1000.0;
}

// g_mkdir_with_parents also returns 0 when the directory already exists, so this is false only
// when creation fails.
bool ensure_parent_directory(const std::string& path)
{
    CharPtr parent{g_path_get_dirname(path.c_str())};
    return g_mkdir_with_parents(parent.get(), 0755) == 0;
}

// A two-pole resonator: one formant of the voice.
class Resonator {
public:
    // Places a pole pair at radius exp(-π·bandwidth/rate) and angle 2π·frequency/rate; 90 Hz of
    // bandwidth at 16000 Hz gives a radius of about 0.9825 and a gain of about 0.0175. Retuning
    // leaves previous1_ and previous2_ alone, so the filter rings on from one syllable into the
    // next.
    void tune(double frequency, double bandwidth)
    {
        const double radius = std::exp(-std::numbers::pi * bandwidth / DEMO_SAMPLE_RATE);
        feedback1_ = 2 * radius * std::cos(2 * std::numbers::pi * frequency / DEMO_SAMPLE_RATE);
        feedback2_ = -radius * radius;
        gain_ = 1 - radius;
    }
    // Computes y = gain·x + feedback1·y1 + feedback2·y2, which stays stable because the radius is
    // below 1; until tune is called, all coefficients are 0 and so is every output.
    double step(double input)
    {
        const double output = gain_ * input + feedback1_ * previous1_ + feedback2_ * previous2_;
        previous2_ = previous1_;
        previous1_ = output;
        return output;
    }

private:
    double feedback1_ = 0, feedback2_ = 0, gain_ = 0;
    double previous1_ = 0, previous2_ = 0;
};

struct Vowel {
    double f1, f2, f3;
};

// Formants of a, e, i, o, u for an adult voice.
constexpr std::array<Vowel, 5> VOWELS{{
    {730, 1090, 2440}, {530, 1840, 2480}, {270, 2290, 3010}, {570, 840, 2410}, {300, 870, 2240},
}};

// Writes the low byte first: 0x1234 with bytes 2 gives 0x34 and then 0x12, the byte order WAV
// needs.
void put_le(std::ofstream& out, std::uint32_t value, int bytes)
{
    for (int index = 0; index < bytes; ++index)
        out.put(static_cast<char>((value >> (8 * index)) & 0xff));
}

}  // namespace

std::vector<PerfLogEntry> generate_performance_log(double now)
{
    RandPtr rand{g_rand_new_with_seed(LOG_SEED)};
    std::vector<PerfLogEntry> entries;
    entries.reserve(LOG_ENTRIES);
    for (int index = 0; index < LOG_ENTRIES; ++index) {
        // Denser towards now, so that the last hour, day and week all hold some.
        const double remaining = static_cast<double>(LOG_ENTRIES - index) / LOG_ENTRIES;
        const double progress = 1 - remaining;
        // Age falls with the square of the remaining share, so index 160 is about seven days old,
        // roughly the last 60 entries lie within a day and the last dozen within an hour; the
        // final one is about 24 seconds old.
        const double age = LOG_SPAN_SECONDS * remaining * remaining * g_rand_double_range(rand.get(), 0.97, 1.0);

        // Mostly the configuration of the time, now and then another one.
        auto phase = static_cast<std::size_t>(progress * CONFIGURATIONS.size());
        // Phase follows progress, so each sixth of the log favours one configuration; with chance
        // 0.3 a uniformly drawn one replaces it, and std::min keeps the index inside the array.
        if (g_rand_double(rand.get()) < 0.3)
            phase = static_cast<std::size_t>(g_rand_int_range(rand.get(), 0, static_cast<gint32>(CONFIGURATIONS.size())));
        const Configuration& configuration = CONFIGURATIONS[std::min(phase, CONFIGURATIONS.size() - 1)];

        // Mostly short dictations, a few long ones.
        const double shape = g_rand_double(rand.get());
        // Cubing the draw pushes most lengths to the short end: shape 0.5 adds 22 × 0.125 = 2.75
        // seconds, and the whole range runs from 1.2 to about 25.7 seconds.
        const double audio_seconds = 1.2 + 22 * shape * shape * shape + g_rand_double_range(rand.get(), 0, 2.5);
        // The ratio shrinks by gets_faster times progress, so large-v3-turbo near the end falls to
        // about 0.035 × 0.8 = 0.028 at its lowest draw.
        const double ratio = configuration.speed_ratio * (1 - configuration.gets_faster * progress)
                           * g_rand_double_range(rand.get(), 0.8, 1.3);
        PerfLogEntry entry;
        entry.t = round_to_millis(now - age);
        entry.model = configuration.model;
        entry.device = configuration.device;
        entry.audio_s = round_to_millis(audio_seconds);
        entry.proc_s = round_to_millis(configuration.start_up_seconds * g_rand_double_range(rand.get(), 0.7, 1.4)
                                       + audio_seconds * ratio);
        // Inverts the speaking pace of demo_data, taking off the 0.6-second lead-in and keeping at
        // least one word: 1.2 seconds gives round(1.5) = 2 words.
        entry.words = static_cast<std::uint64_t>(std::max(1.0, std::round((audio_seconds - 0.6) * WORDS_PER_SECOND)));
        entries.push_back(std::move(entry));
    }
    // The 0.97 to 1.0 factor on the age can swap neighbours whose ages are close, so sorting is
    // needed to come out oldest first.
    std::sort(entries.begin(), entries.end(), [](const PerfLogEntry& a, const PerfLogEntry& b) { return a.t < b.t; });
    return entries;
}

std::string performance_log_line(const PerfLogEntry& entry)
{
    // ordered_json keeps the keys in the order written here rather than sorting them.
    nlohmann::ordered_json line{
        {"t", entry.t},           {"model", entry.model},     {"device", entry.device},
        {"proc_s", entry.proc_s}, {"audio_s", entry.audio_s}, {"words", entry.words},
    };
    return line.dump();
}

std::string performance_log_path(const std::string& state_directory)
{
    CharPtr path{g_build_filename(state_directory.c_str(), "murmel", "performance.jsonl", nullptr)};
    return path.get();
}

bool write_performance_log(const std::string& state_directory, const std::vector<PerfLogEntry>& entries)
{
    const std::string path = performance_log_path(state_directory);
    if (!ensure_parent_directory(path))
        return false;
    // trunc replaces any earlier log; if the file cannot be opened, the stream starts out failed
    // and the check on flush returns false.
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    for (const PerfLogEntry& entry : entries)
        out << performance_log_line(entry) << '\n';
    return static_cast<bool>(out.flush());
}

bool append_performance_log(const std::string& state_directory, const PerfLogEntry& entry)
{
    const std::string path = performance_log_path(state_directory);
    if (!ensure_parent_directory(path))
        return false;
    std::ofstream out{path, std::ios::binary | std::ios::app};
    out << performance_log_line(entry) << '\n';
    return static_cast<bool>(out.flush());
}

std::vector<std::int16_t> voice_like_samples(double seconds, std::uint32_t seed)
{
    // Negative seconds give no samples; 1.5 seconds gives 24000.
    const auto count = static_cast<std::size_t>(std::max(0.0, seconds) * DEMO_SAMPLE_RATE);
    std::vector<double> signal(count, 0.0);
    RandPtr rand{g_rand_new_with_seed(seed)};

    std::array<Resonator, 3> formants;
    const std::array<double, 3> formant_gains{1.0, 0.6, 0.3};
    const std::array<double, 3> bandwidths{90, 110, 170};
    const double base_pitch = g_rand_double_range(rand.get(), 100, 190);
    double phase = 0;

    // A short silence, then words of a few syllables with pauses between.
    std::size_t position = DEMO_SAMPLE_RATE * 3 / 10;
    // The first 0.3 seconds and the last 0.2 seconds stay silent; when end is not past the
    // 4800-sample start, the loop never runs and the result is all zeros.
    const std::size_t end = count > DEMO_SAMPLE_RATE / 5 ? count - DEMO_SAMPLE_RATE / 5 : 0;
    while (position < end) {
        const int syllables = g_rand_int_range(rand.get(), 1, 4);
        const double word_pitch = base_pitch * g_rand_double_range(rand.get(), 0.9, 1.12);
        for (int syllable = 0; syllable < syllables && position < end; ++syllable) {
            const Vowel& vowel = VOWELS[static_cast<std::size_t>(g_rand_int_range(rand.get(), 0, VOWELS.size()))];
            const auto length = static_cast<std::size_t>(g_rand_double_range(rand.get(), 0.11, 0.24) * DEMO_SAMPLE_RATE);
            formants[0].tune(vowel.f1, bandwidths[0]);
            formants[1].tune(vowel.f2, bandwidths[1]);
            formants[2].tune(vowel.f3, bandwidths[2]);
            const bool consonant = g_rand_double(rand.get()) < 0.6;
            for (std::size_t offset = 0; offset < length && position < end; ++offset, ++position) {
                const double time = static_cast<double>(offset) / DEMO_SAMPLE_RATE;
                const double fraction = static_cast<double>(offset) / length;
                // Pitch falls a little through the syllable, as in speech.
                const double pitch = word_pitch * (1.05 - 0.1 * fraction);
                // The phase carries across syllables and is wrapped to [0, 1), so 2·phase − 1 is a
                // sawtooth from −1 to 1 with no jump at syllable borders.
                phase += pitch / DEMO_SAMPLE_RATE;
                phase -= std::floor(phase);
                double source = 2 * phase - 1;
                // On a consonant, the first 35 ms (560 samples) use noise instead of the sawtooth.
                if (consonant && time < 0.035)
                    source = g_rand_double_range(rand.get(), -1, 1) * 0.7;   // a burst of noise first
                double voiced = 0;
                for (std::size_t index = 0; index < formants.size(); ++index)
                    voiced += formant_gains[index] * formants[index].step(source);
                // A half sine that reaches π at fraction 1/1.15, about 0.87, and stays there, so
                // roughly the last eighth of each syllable is near silence.
                const double envelope = std::sin(std::numbers::pi * std::min(1.0, fraction * 1.15));
                signal[position] = voiced * std::max(0.0, envelope);
            }
        }
        // Each word ends with a long pause of 0.35 to 0.6 seconds with chance 0.15, otherwise a
        // pause of 0.06 to 0.2 seconds; passing end here simply stops the loop.
        const double pause = g_rand_double(rand.get()) < 0.15 ? g_rand_double_range(rand.get(), 0.35, 0.6)
                                                              : g_rand_double_range(rand.get(), 0.06, 0.2);
        position += static_cast<std::size_t>(pause * DEMO_SAMPLE_RATE);
    }

    double loudest = 0;
    for (double value : signal)
        loudest = std::max(loudest, std::abs(value));
    // The peak is scaled to 0.6 × 32767, about 19660, which leaves headroom; a silent signal keeps
    // scale 0 and yields zeros instead of dividing by zero.
    const double scale = loudest > 0 ? 0.6 * 32767 / loudest : 0;
    std::vector<std::int16_t> samples(count);
    std::transform(signal.begin(), signal.end(), samples.begin(),
                   [scale](double value) { return static_cast<std::int16_t>(std::lround(value * scale)); });
    return samples;
}

bool write_wav(const std::string& path, const std::vector<std::int16_t>& samples)
{
    if (!ensure_parent_directory(path))
        return false;
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    // Two bytes per sample: one second is 32000 data bytes and a RIFF size of 32036, since the
    // 44-byte header counts 36 bytes after the RIFF size field.
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    put_le(out, 36 + data_bytes, 4);
    out.write("WAVEfmt ", 8);
    put_le(out, 16, 4);                      // size of the format chunk
    put_le(out, 1, 2);                       // PCM
    put_le(out, 1, 2);                       // mono
    put_le(out, DEMO_SAMPLE_RATE, 4);
    put_le(out, DEMO_SAMPLE_RATE * 2, 4);    // bytes per second
    put_le(out, 2, 2);                       // bytes per frame
    put_le(out, 16, 2);                      // bits per sample
    out.write("data", 4);
    put_le(out, data_bytes, 4);
    for (std::int16_t sample : samples)
        put_le(out, static_cast<std::uint16_t>(sample), 2);
    return static_cast<bool>(out.flush());
}

}  // namespace murmel::demo
