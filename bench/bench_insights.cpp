// How long the Insights page's work takes with 100,000 dictations over three
// years: the tallies and figures from a full history, a change of period to
// the frame that shows it, and one new dictation to its frame with the page
// shown, and without a frame while it is hidden; with the memory the
// tallies take.
//
// Run in the build environment with a display, on a quiet machine:
//     tools/run xvfb-run -a build/bench/bench-insights
#include "dictation_logic.hh"
#include "glib_glue.hh"
#include "insights_page.hh"

#include <adwaita.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace murmel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t DICTATIONS = 100'000;
constexpr double YEARS = 3;

double milliseconds_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void iterate_until(const std::function<bool()>& done)
{
    const auto deadline = Clock::now() + std::chrono::seconds{10};
    while (!done() && Clock::now() < deadline)
        g_main_context_iteration(nullptr, FALSE);
}

// Dictations of a few to a hundred words, newest last, as the service
// sends its history.
std::vector<DictationEntry> history(double now, std::mt19937_64& random)
{
    const std::vector<std::string> sentences{
        "Please send the report by Friday.", "Call the bakery about the order for Saturday morning.",
        "The meeting moves to three o'clock, and the agenda stays as it was.",
        "Remind me to water the plants and to book the train tickets for the trip to the coast next month."};
    std::uniform_int_distribution<std::size_t> sentence{0, sentences.size() - 1};
    std::uniform_int_distribution<int> sentence_count{1, 4};
    std::vector<DictationEntry> entries(DICTATIONS);
    const double span = YEARS * 365 * 86400;
    for (std::size_t index = 0; index < DICTATIONS; ++index) {
        DictationEntry& entry = entries[index];
        for (int count = sentence_count(random); count > 0; --count)
            entry.text += (entry.text.empty() ? "" : " ") + sentences[sentence(random)];
        entry.timestamp = now - span + span * static_cast<double>(index) / DICTATIONS;
        entry.audio_seconds = 2.0 + static_cast<double>(entry.text.size()) / 15;
    }
    return entries;
}

void report(const char* what, std::vector<double> times)
{
    std::ranges::sort(times);
    std::printf("  %s: median %.2f ms, longest %.2f ms (%zu runs)\n", what, times[times.size() / 2], times.back(),
                times.size());
}

}  // namespace

int main()
{
    adw_init();
    std::mt19937_64 random{42};
    const double now = static_cast<double>(g_get_real_time()) / 1e6;
    const std::vector<DictationEntry> entries = history(now, random);
    std::printf("Insights with %zu dictations over %.0f years\n", DICTATIONS, YEARS);

    std::shared_ptr<InsightsPage> page = build_insights_page();
    GtkWidget* window = gtk_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window), 880, 700);
    gtk_window_set_child(GTK_WINDOW(window), page->root.get());
    gtk_window_present(GTK_WINDOW(window));
    iterate_until([window] { return gtk_widget_get_mapped(window); });

    GdkFrameClock* clock = gtk_widget_get_frame_clock(window);
    bool painted = false;
    connect_signal<GdkFrameClock*>(clock, "after-paint", [&](GdkFrameClock*) { painted = true; });
    auto to_frame = [&](const std::function<void()>& change) {
        painted = false;
        const auto start = Clock::now();
        change();
        iterate_until([&painted] { return painted; });
        return milliseconds_since(start);
    };

    std::vector<double> history_times;
    std::vector<double> history_frames;
    for (int run = 0; run < 5; ++run) {
        double figures = 0;
        history_frames.push_back(to_frame([&] {
            const auto start = Clock::now();
            update_insights_from_history(*page, entries);
            figures = milliseconds_since(start);
        }));
        history_times.push_back(figures);
    }
    report("a full history to its figures (on the main thread)", history_times);
    report("a full history to its frame", history_frames);

    std::vector<double> idle_frames;
    for (int run = 0; run < 12; ++run)
        idle_frames.push_back(to_frame([&] { gtk_widget_queue_draw(window); }));
    report("for comparison, a frame of the same window with nothing changed", idle_frames);

    for (auto [what, widget] : {std::pair{"the calendar redrawn", page->calendar.get()},
                                std::pair{"the hour grid redrawn", page->hour_grid.get()}}) {
        std::vector<double> frames;
        for (int run = 0; run < 12; ++run)
            frames.push_back(to_frame([widget] { gtk_widget_queue_draw(widget); }));
        report(what, frames);
    }
    std::vector<double> layout_frames;
    for (int run = 0; run < 12; ++run)
        layout_frames.push_back(to_frame([&] { gtk_widget_queue_resize(page->root.get()); }));
    report("the page laid out again", layout_frames);

    std::vector<double> word_counts;
    for (int run = 0; run < 5; ++run) {
        const auto start = Clock::now();
        std::uint64_t words = 0;
        for (const DictationEntry& entry : entries)
            words += count_words(entry.text);
        word_counts.push_back(milliseconds_since(start));
        if (words == 0)
            std::printf("no words\n");
    }
    report("of the full history's figures, counting the words alone", word_counts);

    std::vector<double> period_frames;
    std::vector<double> period_figures;
    for (int run = 0; run < 12; ++run)
        period_frames.push_back(to_frame([&] {
            const auto start = Clock::now();
            show_insights_period(*page, PERIODS[static_cast<std::size_t>(run) % 4]);
            period_figures.push_back(milliseconds_since(start));
        }));
    report("a change of period to its figures and texts", period_figures);
    report("a change of period to its frame", period_frames);

    std::vector<double> dictation_frames;
    std::vector<double> dictation_figures;
    for (int run = 0; run < 20; ++run)
        dictation_frames.push_back(to_frame([&] {
            const auto start = Clock::now();
            update_insights_from_transcript(*page, DictationEntry{.timestamp = now, .text = "One more dictation.",
                                                                  .audio_seconds = 2});
            dictation_figures.push_back(milliseconds_since(start));
        }));
    report("a new dictation to its figures and texts, page shown", dictation_figures);
    report("a new dictation to its frame, page shown", dictation_frames);

    gtk_widget_set_visible(window, FALSE);
    std::vector<double> hidden;
    for (int run = 0; run < 20; ++run) {
        const auto start = Clock::now();
        update_insights_from_transcript(*page, DictationEntry{.timestamp = now, .text = "One more dictation.",
                                                              .audio_seconds = 2});
        hidden.push_back(milliseconds_since(start));
    }
    report("a new dictation, page hidden", hidden);

    const std::size_t days = page->tally.days().size();
    std::printf("  memory of the tallies: %zu days of %zu bytes, %.1f KiB (the view %zu bytes)\n", days,
                sizeof(DayTally), static_cast<double>(page->tally.days().capacity() * sizeof(DayTally)) / 1024,
                sizeof(InsightsView));
    gtk_window_destroy(GTK_WINDOW(window));
    page.reset();
    return 0;
}
