// How long the History page takes to show large histories, and whether its
// memory comes back: what a user with that many dictations waits at
// start-up and at every full refresh.
//
//     tools/run xvfb-run -a build/bench/bench-history [rows...] [--quick]
//
// Prints the load average first (the machine is shared), then, per history
// size, the wall and CPU time of rebuild_history alone and up to the next
// frame drawn and the resident-memory growth; a dictation of a megabyte;
// then search and insertion with 10,000 and 100,000 dictations, and the
// resident memory across 20 rebuilds of 100,000. Memory is read from /proc
// after malloc_trim, so that freed heap is returned to the system before it
// is counted.
#include "bench_history_support.hh"
#include "history_page.hh"
#include "time_format.hh"

#include <adwaita.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using namespace murmel;
using namespace murmel::bench;

namespace {

// Resident memory in MiB, after handing freed heap back to the system.
double resident_mib()
{
    malloc_trim(0);
    std::ifstream statm{"/proc/self/statm"};
    long size = 0, resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Realistic dictations from a plain vocabulary.
std::vector<DictationEntry> make_history(std::size_t count, std::mt19937& random)
{
    static const char* const vocabulary[] = {
        "the", "meeting", "moved", "to", "Thursday", "please", "send", "me", "report", "before", "lunch",
        "and", "we", "should", "check", "whether", "numbers", "match", "last", "quarter", "café", "Grüße",
        "remember", "call", "back", "about", "invoice", "draft", "looks", "good", "but", "needs", "one",
        "more", "pass", "on", "summary", "I", "think", "that", "works", "for", "everyone", "tomorrow"};
    return bench::make_history(count, random, vocabulary);
}

}  // namespace

int main(int argc, char** argv)
{
    use_test_display_settings();
    adw_init();

    // Arguments: the history sizes to rebuild, and "--quick" to leave out
    // the search, insertion and repeated-rebuild rounds.
    std::vector<std::size_t> sizes;
    bool quick = false;
    for (int index = 1; index < argc; ++index) {
        if (std::string{argv[index]} == "--quick")
            quick = true;
        else
            sizes.push_back(std::strtoul(argv[index], nullptr, 10));
    }
    if (sizes.empty())
        sizes = {1000, 10000, 50000, 100000};
    print_load_average();

    auto [sender, receiver] = make_channel<ServiceCommand>();
    std::shared_ptr<HistoryPage> page = build_history_page();
    GtkWidget* window = gtk_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window), 880, 700);
    gtk_window_set_child(GTK_WINDOW(window), page->root.get());
    gtk_window_present(GTK_WINDOW(window));
    wait_for_frame(window);
    std::mt19937 random{20261212};

    std::printf("%-8s %12s %14s %14s %16s %14s\n", "rows", "rebuild ms", "rebuild CPU ms", "to frame ms",
                "to frame CPU ms", "RSS +MiB");
    rebuild_history(*page, {}, sender);
    wait_for_frame(window);
    const double empty_rss = resident_mib();
    for (std::size_t size : sizes) {
        std::vector<DictationEntry> entries = make_history(size, random);
        const Clock::time_point start = Clock::now();
        const double cpu_start = cpu_milliseconds();
        rebuild_history(*page, entries, sender);
        const double rebuild_ms = milliseconds_since(start);
        const double rebuild_cpu_ms = cpu_milliseconds() - cpu_start;
        wait_for_frame(window);
        const double frame_ms = milliseconds_since(start);
        const double frame_cpu_ms = cpu_milliseconds() - cpu_start;
        const double rss = resident_mib();
        std::printf("%-8zu %12.1f %14.1f %14.1f %16.1f %14.1f\n", size, rebuild_ms, rebuild_cpu_ms, frame_ms, frame_cpu_ms,
                    rss - empty_rss);
        const Clock::time_point clear_start = Clock::now();
        const double clear_cpu_start = cpu_milliseconds();
        rebuild_history(*page, {}, sender);
        const double clear_ms = milliseconds_since(clear_start);
        wait_for_frame(window);
        std::printf("%-8s %12.1f %14s %14.1f %16.1f   (emptied again)\n", "", clear_ms, "", milliseconds_since(clear_start),
                    cpu_milliseconds() - clear_cpu_start);
        std::fflush(stdout);
    }
    std::printf("RSS after an empty rebuild: %+.1f MiB against the start\n", resident_mib() - empty_rss);

    // One dictation of a megabyte: its row shows two lines of it.
    {
        std::string huge;
        while (huge.size() < 1024 * 1024)
            huge += "the meeting moved to Thursday café Grüße and the invoice draft looks good ";
        const Clock::time_point start = Clock::now();
        const double cpu_start = cpu_milliseconds();
        rebuild_history(*page, {DictationEntry{.timestamp = now_unix_seconds(), .text = huge, .audio_seconds = 60}},
                        sender);
        const double rebuild_ms = milliseconds_since(start);
        wait_for_frame(window);
        std::printf("one 1 MB dictation: rebuild %.1f ms, to frame %.1f ms (CPU %.1f ms)\n", rebuild_ms,
                    milliseconds_since(start), cpu_milliseconds() - cpu_start);
        rebuild_history(*page, {}, sender);
        wait_for_frame(window);
    }
    if (quick) {
        gtk_window_destroy(GTK_WINDOW(window));
        return 0;
    }

    // Search and insertion among 10,000 and 100,000 dictations.
    std::vector<DictationEntry> entries;
    for (std::size_t size : {std::size_t{10000}, std::size_t{100000}}) {
        entries = make_history(size, random);
        rebuild_history(*page, entries, sender);
        wait_for_frame(window);
        for (const char* search : {"café", "invoice draft", "zzz", ""}) {
            gtk_editable_set_text(GTK_EDITABLE(page->search_entry.get()), search);
            const Clock::time_point start = Clock::now();
            const double cpu_start = cpu_milliseconds();
            apply_search(*page);
            const double search_ms = milliseconds_since(start);
            const double search_cpu_ms = cpu_milliseconds() - cpu_start;
            wait_for_frame(window);
            std::printf("apply_search \"%s\" over %zu: %.1f ms (CPU %.1f ms), to frame %.1f ms (CPU %.1f ms)\n", search,
                        size, search_ms, search_cpu_ms, milliseconds_since(start), cpu_milliseconds() - cpu_start);
        }
        const Clock::time_point start = Clock::now();
        const double cpu_start = cpu_milliseconds();
        insert_new_dictation(*page, entries.front(), sender);
        const double insert_ms = milliseconds_since(start);
        wait_for_frame(window);
        std::printf("insert_new_dictation with %zu present: %.2f ms, to frame %.1f ms (CPU %.1f ms)\n", size, insert_ms,
                    milliseconds_since(start), cpu_milliseconds() - cpu_start);
        std::fflush(stdout);
    }

    // Memory across repeated rebuilds of the same 100,000 dictations.
    std::printf("RSS over 20 rebuilds of %zu (MiB above the empty page):", entries.size());
    double first = 0, last = 0, slowest = 0;
    for (int round = 1; round <= 20; ++round) {
        const Clock::time_point start = Clock::now();
        rebuild_history(*page, entries, sender);
        wait_for_frame(window);
        slowest = std::max(slowest, milliseconds_since(start));
        last = resident_mib() - empty_rss;
        if (round == 1)
            first = last;
        if (round == 1 || round % 5 == 0)
            std::printf(" #%d %.1f", round, last);
    }
    std::printf("\ngrowth from rebuild 1 to 20: %+.1f MiB; slowest rebuild to frame %.1f ms\n", last - first, slowest);
    entries = {};   // the bench's own copy
    rebuild_history(*page, {}, sender);
    wait_for_frame(window);
    std::printf("RSS after an empty rebuild: %+.1f MiB against the start\n", resident_mib() - empty_rss);

    gtk_window_destroy(GTK_WINDOW(window));
    return 0;
}
