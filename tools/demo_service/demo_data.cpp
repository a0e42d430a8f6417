/*
 * Builds the demo's fixed content: a model catalogue and a snippet list returned as fresh vectors,
 * a shared list of twenty sentences, and a seeded history of dictations made from those sentences.
 * generate_history joins consecutive sentences, times them with speaking_seconds, which rests on
 * count_words, and spreads the entries over a fixed span that ends just before now. The generator
 * is seeded the same way on each call, so two histories of the same count differ only through
 * `now` and the recording directory.
 */
#include "demo_data.hh"

#include "glib_glue.hh"

#include <glib.h>

#include <cmath>
#include <memory>

namespace murmel::demo {

namespace {

using RandPtr = std::unique_ptr<GRand, FreeWith<g_rand_free>>;

// Fixed, so that every run (and every test) sees the same history.
constexpr guint32 HISTORY_SEED = 0x6d75726d;
constexpr double HISTORY_SPAN_SECONDS = 6 * 24 * 3600.0;
// Calm dictation runs at about 150 words a minute, with a short pause
// before the first word.
constexpr double WORDS_PER_SECOND = 2.5;
constexpr double LEAD_IN_SECONDS = 0.6;

// Rounds to the nearest multiple of unit: round_to(3.456, 0.01) computes round(345.6) = 346 and
// returns 3.46, up to binary floating-point error.
double round_to(double value, double unit)
{
    return std::round(value / unit) * unit;
}


}  // namespace

std::vector<DemoModel> demo_models()
{
    return {
        {"tiny.en", "whisper", "Whisper tiny, English only. Fastest, and the least accurate."},
        {"base.en", "whisper", "Whisper base, English only. Fast on any CPU, fair accuracy."},
        {"small.en", "whisper", "Whisper small, English only. A good balance on a CPU."},
        {"distil-medium.en", "whisper", "Distil-Whisper medium, English only. Close to medium, about twice as fast."},
        {"medium", "whisper", "Whisper medium, multilingual. Accurate, slow without a GPU."},
        {"large-v3", "whisper", "Whisper large v3, multilingual. The most accurate Whisper; wants a GPU."},
        {"large-v3-turbo", "whisper", "Whisper large v3 turbo, multilingual. Nearly as accurate as large v3, much faster."},
        {"nvidia/parakeet-tdt-0.6b-v2", "parakeet", "NVIDIA Parakeet TDT 0.6B v2, English only. Very fast and accurate, with punctuation."},
    };
}

std::vector<DemoSnippet> demo_snippets()
{
    return {
        {"my address", "Lindenstraße 12, 10969 Berlin, Germany"},
        {"my email", "demo@murmel.example"},
        {"kind regards", "Kind regards,\nAlex Murmel"},
        {"meeting link", "https://meet.example.org/murmel-weekly"},
        {"shrug", "¯\\_(ツ)_/¯"},
    };
}

// Built once, on the first call, so the returned reference stays valid for the rest of the
// program.
const std::vector<std::string>& demo_sentences()
{
    static const std::vector<std::string> sentences = {
        "Thanks, that works for me.",
        "Let's move the review to Thursday afternoon.",
        "Can you send me the slides from yesterday's meeting?",
        "I'll be about ten minutes late.",
        "The build is green again after the fix to the cache key.",
        "Remind me to call the dentist tomorrow morning.",
        "We should measure the latency before we change the buffer size.",
        "Please add milk, eggs and coffee to the shopping list.",
        "The second paragraph needs a clearer opening sentence.",
        "I have reviewed the contract and I am happy with the changes in section four.",
        "Happy birthday! I hope you have a wonderful day.",
        "The train was cancelled, so I'm working from home today.",
        "Could we keep the old endpoint until the end of the quarter?",
        "Note to self: the backup drive is almost full.",
        "Dear Ms Keller, thank you for your quick reply.",
        "The results look promising, but the sample is still small.",
        "Sounds good.",
        "Let me check and get back to you this afternoon.",
        "The heating in the meeting room on the third floor is broken again.",
        "Summary of today: two bugs fixed, one still open, release notes drafted.",
    };
    return sentences;
}

std::vector<DemoDictation> generate_history(int count, double now, const std::string& recording_directory)
{
    std::vector<DemoDictation> history;
    // A zero or negative count returns here and never reaches the division by count below.
    if (count <= 0)
        return history;
    history.reserve(static_cast<std::size_t>(count));

    // Seeded afresh on each call, so the same count draws the same sequence of texts and timings.
    RandPtr rand{g_rand_new_with_seed(HISTORY_SEED)};
    const auto& sentences = demo_sentences();
    const double step = HISTORY_SPAN_SECONDS / count;
    for (int index = 0; index < count; ++index) {
        DemoDictation entry;
        // Mostly short dictations, now and then a longer one.
        int sentence_count = 1 + (g_rand_double(rand.get()) < 0.7 ? 0 : g_rand_int_range(rand.get(), 1, 4));
        // Consecutive sentences of the list, so that none repeats within a dictation.
        auto first = static_cast<std::size_t>(g_rand_int_range(rand.get(), 0, static_cast<gint32>(sentences.size())));
        // The sentence count is 1 with chance 0.7, otherwise 1 plus a draw of 1 to 3, because
        // g_rand_int_range excludes its upper bound; the index wraps with %, so a start at the
        // last sentence continues with the first.
        for (int s = 0; s < sentence_count; ++s) {
            if (s > 0)
                entry.text += ' ';
            entry.text += sentences[(first + static_cast<std::size_t>(s)) % sentences.size()];
        }
        // The recording lasts 0.9 to 1.3 times the speaking time: 1.4 seconds of speech gives 1.26
        // to 1.82 seconds.
        entry.audio_seconds = round_to(speaking_seconds(entry.text) * g_rand_double_range(rand.get(), 0.9, 1.3), 0.01);
        // Model start-up plus a fraction of real time, as a small model on a CPU does.
        entry.processing_seconds = round_to(0.15 + entry.audio_seconds * g_rand_double_range(rand.get(), 0.06, 0.3), 0.01);
        // With chance one half the entry names a file numbered index + 1 and padded to four
        // digits, so the third entry gets dictation-0003.wav.
        if (g_rand_double(rand.get()) < 0.5) {
            CharPtr name{g_strdup_printf("dictation-%04d.wav", index + 1)};
            CharPtr path{g_build_filename(recording_directory.c_str(), name.get(), nullptr)};
            entry.audio_path = path.get();
        }
        // One dictation per slot of the span, placed early in its slot so that
        // the newest one still lies in the past.
        double jitter = g_rand_double_range(rand.get(), 0.0, 0.6) * step;
        // Slot index ends one step after it starts and jitter is at most 0.6 step, so the newest
        // entry lies at least 0.4 step before now; flooring to milliseconds only moves it earlier.
        entry.timestamp = std::floor((now - (count - index) * step + jitter) * 1000.0) / 1000.0;
        history.push_back(std::move(entry));
    }
    return history;
}

std::string demo_recording_directory()
{
    CharPtr path{g_build_filename(g_get_tmp_dir(), "murmel-demo", "recordings", nullptr)};
    return path.get();
}

int count_words(const std::string& text)
{
    int words = 0;
    bool in_word = false;
    for (char c : text) {
        // A word starts at each non-space byte that follows a space or the start, so "  a  b "
        // counts 2 and an empty text counts 0; bytes of non-ASCII characters count as non-space.
        bool space = g_ascii_isspace(c);
        if (!space && !in_word)
            ++words;
        in_word = !space;
    }
    return words;
}

double speaking_seconds(const std::string& text)
{
    return LEAD_IN_SECONDS + count_words(text) / WORDS_PER_SECOND;
}

}  // namespace murmel::demo
