// How long the Insights page's work takes with 100,000 dictations over three
// years: a full history handed to the page's worker and to its figures
// ready, with the main thread's share; a change of period and one new
// dictation to the frame that shows them with the page shown, and a new
// dictation without a frame while it is hidden; with the memory the tallies
// take. Each part in three rounds, with the load average beside it.
//
// Run in the build environment with a display, on a quiet machine:
//     tools/run xvfb-run -a build/bench/bench-insights
#include "dictation_logic.hh"
#include "glib_glue.hh"
#include "insights_page.hh"

#include <adwaita.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <span>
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

// The machine's load over the last minute, printed beside each figure: the
// same work takes longer while other builds run.
double load_average()
{
    double load[1]{};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

void print_load(const char* when)
{
    std::printf("load average %s: %.2f\n", when, load_average());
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
    // The page is hidden as in the window, by showing another page of a
    // stack. Unmapping the whole window would hide it too, but under Xvfb
    // the software GL renderer then repaints the whole window on every
    // later frame, which would be measured in the rounds after the first.
    GtkWidget* pages = gtk_stack_new();
    gtk_stack_add_named(GTK_STACK(pages), page->root.get(), "insights");
    gtk_stack_add_named(GTK_STACK(pages), gtk_label_new("Another page"), "other");
    gtk_stack_set_visible_child_name(GTK_STACK(pages), "insights");
    gtk_window_set_child(GTK_WINDOW(window), pages);
    gtk_window_present(GTK_WINDOW(window));
    iterate_until([window] { return gtk_widget_get_mapped(window); });

    GskRenderer* renderer = gtk_native_get_renderer(GTK_NATIVE(window));
    std::printf("renderer %s\n", renderer != nullptr ? G_OBJECT_TYPE_NAME(renderer) : "none");
    print_load("at the start");

    // A frame's own work runs from the frame clock's before-paint to its
    // after-paint; before it the clock waits for the display's next frame.
    GdkFrameClock* clock = gtk_widget_get_frame_clock(window);
    bool painted = false;
    Clock::time_point frame_start;
    double frame_work = 0;
    // GTK's own handlers of "layout" and "paint" were connected first, when
    // the window was realized: these run when its layout and its drawing are
    // done.
    Clock::time_point laid_out;
    Clock::time_point drawn;
    double layout_work = 0;
    double drawing_work = 0;
    connect_signal<GdkFrameClock*>(clock, "before-paint", [&](GdkFrameClock*) {
        frame_start = laid_out = drawn = Clock::now();
    });
    connect_signal<GdkFrameClock*>(clock, "layout", [&](GdkFrameClock*) { laid_out = Clock::now(); });
    connect_signal<GdkFrameClock*>(clock, "paint", [&](GdkFrameClock*) { drawn = Clock::now(); });
    connect_signal<GdkFrameClock*>(clock, "after-paint", [&](GdkFrameClock*) {
        painted = true;
        frame_work = milliseconds_since(frame_start);
        layout_work = std::chrono::duration<double, std::milli>(laid_out - frame_start).count();
        drawing_work = std::chrono::duration<double, std::milli>(drawn - laid_out).count();
    });
    // The change's own work, then the frame that shows it: the time a
    // person waits, less the wait for the display.
    struct FrameTimes {
        std::vector<double> change, frame, layout, drawing, both, to_paint;
    };
    auto to_frame = [&](FrameTimes& times, const std::function<void()>& change) {
        painted = false;
        const auto start = Clock::now();
        change();
        const double changed = milliseconds_since(start);
        iterate_until([&painted] { return painted; });
        times.change.push_back(changed);
        times.frame.push_back(frame_work);
        times.layout.push_back(layout_work);
        times.drawing.push_back(drawing_work);
        times.both.push_back(changed + frame_work);
        times.to_paint.push_back(milliseconds_since(start));
    };
    auto report_frames = [](const char* what, const FrameTimes& times) {
        std::printf(" %s\n", what);
        report("the change itself", times.change);
        report("its frame's work (before-paint to after-paint)", times.frame);
        report("  of which layout (to the end of \"layout\")", times.layout);
        report("  of which drawing (to the end of \"paint\")", times.drawing);
        report("change and frame, without the wait for the display", times.both);
        report("change to painted, with that wait", times.to_paint);
    };

    constexpr int ROUNDS = 3;
    for (int round = 1; round <= ROUNDS; ++round) {
        std::printf("round %d of %d\n", round, ROUNDS);
        print_load("before the full history");
        // The history goes to the worker; the main thread packs it, and
        // takes the result when it is done.
        std::vector<double> hand_over;
        std::vector<double> ready;
        std::vector<double> longest_iteration;
        std::vector<double> taking;
        for (int run = 0; run < 5; ++run) {
            const auto start = Clock::now();
            update_insights_from_history(*page, entries);
            hand_over.push_back(milliseconds_since(start));
            // Without blocking, so that each iteration's time is work.
            double longest = 0;
            const auto deadline = Clock::now() + std::chrono::seconds{10};
            while (page->tallying && Clock::now() < deadline) {
                const auto iteration = Clock::now();
                g_main_context_iteration(nullptr, FALSE);
                const double took = milliseconds_since(iteration);
                longest = std::max(longest, took);
                if (!page->tallying)
                    taking.push_back(took);
            }
            ready.push_back(milliseconds_since(start));
            longest_iteration.push_back(longest);
        }
        report("a full history handed to the worker (main thread)", hand_over);
        report("a full history to its figures ready", ready);
        report("taking the worker's result (main thread)", taking);
        report("the longest main-loop iteration until then", longest_iteration);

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
        report("counting the full history's words alone, on one thread", word_counts);
        std::vector<double> tallies;
        std::vector<double> joins;
        for (int run = 0; run < 5; ++run) {
            // As the two threads share it: every other slice each.
            constexpr std::size_t SLICE = 4096;
            std::array<InsightsTally, 2> parts;
            const auto start = Clock::now();
            const std::span<const DictationEntry> all{entries};
            for (std::size_t first = 0, index = 0; first < all.size(); first += SLICE, ++index)
                parts[index % 2].add(all.subspan(first, std::min(SLICE, all.size() - first)));
            tallies.push_back(milliseconds_since(start));
            const auto join_start = Clock::now();
            parts[0].merge(parts[1]);
            joins.push_back(milliseconds_since(join_start));
        }
        report("counting the words and putting the dictations on their days, on one thread", tallies);
        report("joining the two threads' tallies (on the worker)", joins);
        // Let the frames of the history pass.
        iterate_until([&] { return !g_main_context_pending(nullptr); });

        print_load("before the frames");
        FrameTimes idle;
        for (int run = 0; run < 12; ++run)
            to_frame(idle, [&] { gtk_widget_queue_draw(window); });
        report_frames("for comparison, a frame of the same window with nothing changed", idle);
        for (auto [what, widget] : {std::pair{"the calendar redrawn", page->calendar.get()},
                                    std::pair{"the hour grid redrawn", page->hour_grid.get()}}) {
            FrameTimes frames;
            for (int run = 0; run < 12; ++run)
                to_frame(frames, [widget] { gtk_widget_queue_draw(widget); });
            report_frames(what, frames);
        }
        // The least a frame that changes anything costs: one short label,
        // the same every other time. Under Xvfb most of it is the software
        // renderer's handing over of the whole window.
        FrameTimes one_label;
        const std::string streak = gtk_label_get_text(page->current_streak.get());
        for (int run = 0; run < 12; ++run)
            to_frame(one_label, [&] {
                gtk_label_set_text(page->current_streak.get(), run % 2 == 0 ? "x" : streak.c_str());
            });
        report_frames("for comparison, one short label changed", one_label);
        FrameTimes layout;
        for (int run = 0; run < 12; ++run)
            to_frame(layout, [&] { gtk_widget_queue_resize(page->root.get()); });
        report_frames("the page laid out again", layout);

        print_load("before the changes of period");
        FrameTimes period;
        for (int run = 0; run < 12; ++run)
            to_frame(period, [&] { show_insights_period(*page, PERIODS[static_cast<std::size_t>(run) % 4]); });
        report_frames("a change of period", period);

        print_load("before the new dictations");
        FrameTimes dictation;
        for (int run = 0; run < 20; ++run)
            to_frame(dictation, [&] {
                update_insights_from_transcript(*page, DictationEntry{.timestamp = now, .text = "One more dictation.",
                                                                      .audio_seconds = 2});
            });
        report_frames("a new dictation, page shown", dictation);

        gtk_stack_set_visible_child_name(GTK_STACK(pages), "other");
        iterate_until([&] { return !gtk_widget_get_mapped(page->root.get()); });
        std::vector<double> hidden;
        for (int run = 0; run < 20; ++run) {
            const auto start = Clock::now();
            update_insights_from_transcript(*page, DictationEntry{.timestamp = now, .text = "One more dictation.",
                                                                  .audio_seconds = 2});
            hidden.push_back(milliseconds_since(start));
        }
        report("a new dictation, page hidden", hidden);
        gtk_stack_set_visible_child_name(GTK_STACK(pages), "insights");
        iterate_until([&] { return gtk_widget_get_mapped(page->root.get()); });
        // Let the frame that shows the page again pass.
        iterate_until([&] { return !g_main_context_pending(nullptr); });
        print_load("at the round's end");
    }

    const std::size_t days = page->tally.days().size();
    std::printf("  memory of the tallies: %zu days of %zu bytes, %.1f KiB (the view %zu bytes)\n", days,
                sizeof(DayTally), static_cast<double>(page->tally.days().capacity() * sizeof(DayTally)) / 1024,
                sizeof(InsightsView));
    gtk_window_destroy(GTK_WINDOW(window));
    page.reset();
    return 0;
}
