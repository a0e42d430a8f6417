// What the History benchmarks share: timing, the next frame drawn, and a
// generated history of realistic dictations.
#pragma once

#include "dbus/dbus_records.hh"
#include "glib_glue.hh"
#include "time_format.hh"

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace murmel::bench {

using Clock = std::chrono::steady_clock;

// The tests' display settings, unless the caller chose others; no
// accessibility bus inside xvfb-run. Before adw_init.
inline void use_test_display_settings()
{
    g_setenv("GDK_BACKEND", "x11", FALSE);
    g_setenv("GSK_RENDERER", "cairo", FALSE);
    g_setenv("GTK_A11Y", "none", FALSE);
    g_setenv("NO_AT_BRIDGE", "1", FALSE);
}

// The machine is shared: figures mean little without its load.
inline void print_load_average()
{
    double load[3] = {};
    if (getloadavg(load, 3) == 3)
        std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
}

inline double milliseconds_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of this process: on a shared machine the wall time also holds
// the time other programs had the processor.
inline double cpu_milliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// A measure taken several times: one run says little on a shared machine.
struct Spread {
    double median = 0;
    double worst = 0;
};

inline Spread spread_of(std::vector<double> runs)
{
    if (runs.empty())
        return {};
    std::ranges::sort(runs);
    const std::size_t middle = runs.size() / 2;
    const double median = runs.size() % 2 != 0 ? runs[middle] : (runs[middle - 1] + runs[middle]) / 2;
    return {.median = median, .worst = runs.back()};
}

// Runs the main loop until the window has drawn a frame that started after now.
inline bool wait_for_frame(GtkWidget* window)
{
    GdkFrameClock* clock = gtk_widget_get_frame_clock(window);
    if (clock == nullptr)
        return false;
    bool painted = false;
    gulong handler = connect_signal<GdkFrameClock*>(clock, "after-paint", [&painted](GdkFrameClock*) { painted = true; });
    gtk_widget_queue_draw(window);
    const auto give_up = Clock::now() + std::chrono::minutes{2};
    while (!painted && Clock::now() < give_up)
        g_main_context_iteration(nullptr, TRUE);
    g_signal_handler_disconnect(clock, handler);
    return painted;
}

// Dictations of 5 to 60 words from `vocabulary`, a few a day, newest now,
// each with a recording path.
inline std::vector<DictationEntry> make_history(std::size_t count, std::mt19937& random,
                                                std::span<const char* const> vocabulary)
{
    std::uniform_int_distribution<int> word_count{5, 60};
    std::uniform_int_distribution<std::size_t> pick{0, vocabulary.size() - 1};
    std::uniform_real_distribution<double> gap{60, 6 * 3600};
    std::uniform_real_distribution<double> length{1, 40};

    std::vector<DictationEntry> entries;
    entries.reserve(count);
    double timestamp = now_unix_seconds();
    for (std::size_t index = 0; index < count; ++index) {
        std::string text;
        for (int word = word_count(random); word > 0; --word) {
            text += vocabulary[pick(random)];
            if (word > 1)
                text += ' ';
        }
        const double seconds = length(random);
        entries.push_back({.timestamp = timestamp, .text = std::move(text), .processing_seconds = seconds / 5,
                           .audio_seconds = seconds,
                           .audio_path = "/home/user/.local/share/murmel/recordings/" + std::to_string(index) + ".wav"});
        timestamp -= gap(random);
    }
    return entries;
}

}  // namespace murmel::bench
