// How long the History page takes to show large histories, and whether its
// memory comes back: what a user with that many dictations waits at
// start-up and at every full refresh.
//
//     tools/run xvfb-run -a build/bench/bench-history [rows...] [--quick]
//
// Prints the load average first (the machine is shared), then, per history
// size, the wall and CPU time of rebuild_history alone and up to the next
// frame drawn and the resident-memory growth; a dictation of a megabyte;
// then search (typed a key at a time, from the entry's "search-changed")
// and insertion with 10,000 and 100,000 dictations, and the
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
#include <optional>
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

struct SearchTimes {
    Clock::time_point changed;
    double changed_cpu = 0;
    std::optional<Clock::time_point> result;
    double result_cpu = 0;
};

gboolean note_search_changed(GSignalInvocationHint*, guint, const GValue*, gpointer data) noexcept
{
    auto* times = static_cast<SearchTimes*>(data);
    times->changed = Clock::now();
    times->changed_cpu = cpu_milliseconds();
    return TRUE;
}

// Changes the search as a person does: keys added at the end or taken
// back, or another word typed over it. gtk_editable_set_text would empty
// the entry first, and an empty search is applied at once.
void type_search(GtkEditable* entry, const std::string& target)
{
    const std::string current = gtk_editable_get_text(entry);
    const auto characters = [](const std::string& text) { return static_cast<int>(g_utf8_strlen(text.c_str(), -1)); };
    if (target.starts_with(current)) {
        int position = characters(current);
        gtk_editable_insert_text(entry, target.c_str() + current.size(), -1, &position);
    } else if (current.starts_with(target)) {
        gtk_editable_delete_text(entry, characters(target), -1);
    } else {
        int position = 0;
        gtk_editable_insert_text(entry, target.c_str(), -1, &position);
        gtk_editable_delete_text(entry, characters(target), -1);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    use_test_display_settings();
    adw_init();

    // Arguments: the history sizes to rebuild, and "--quick" to leave out
    // the search, insertion and repeated-rebuild rounds, or "--search" to
    // run only the search and insertion.
    std::vector<std::size_t> sizes;
    bool quick = false;
    bool search_only = false;
    for (int index = 1; index < argc; ++index) {
        if (std::string{argv[index]} == "--quick")
            quick = true;
        else if (std::string{argv[index]} == "--search")
            search_only = true;
        else
            sizes.push_back(std::strtoul(argv[index], nullptr, 10));
    }
    if (sizes.empty() && !search_only)
        sizes = {1000, 10000, 50000, 100000};
    const std::vector<std::size_t> rebuild_sizes = search_only ? std::vector<std::size_t>{} : sizes;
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
    for (std::size_t size : rebuild_sizes) {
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
    if (!search_only) {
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

    // Search and insertion among 10,000 and 100,000 dictations, timed from
    // the search entry's "search-changed" (an emission hook runs before the
    // page's handler) to the result (a handler after the page's) and to the
    // next frame.
    SearchTimes times;
    g_signal_add_emission_hook(g_signal_lookup("search-changed", GTK_TYPE_SEARCH_ENTRY), 0, &note_search_changed, &times,
                               nullptr);
    connect_signal<GtkSearchEntry*>(page->search_entry.get(), "search-changed", [&times](GtkSearchEntry*) {
        times.result = Clock::now();
        times.result_cpu = cpu_milliseconds();
    });
    std::vector<DictationEntry> entries;
    const std::vector<std::size_t> search_sizes =
        search_only && !sizes.empty() ? sizes : std::vector<std::size_t>{10000, 100000};
    for (std::size_t size : search_sizes) {
        entries = make_history(size, random);
        rebuild_history(*page, entries, sender);
        wait_for_frame(window);
        // Typed a key at a time, a key taken back, other words, the search
        // cleared: each from the entry's own "search-changed".
        std::printf("search over %zu: %-14s %10s %10s %12s %12s %8s\n", size, "text", "result ms", "CPU ms", "to frame ms",
                    "CPU ms", "listed");
        for (const char* search : {"i", "in", "inv", "invo", "invoice", "invoice d", "invoice dr", "invoice", "café",
                                   "Grüße", "zzz", ""}) {
            times.result.reset();
            type_search(GTK_EDITABLE(page->search_entry.get()), search);
            const auto give_up = Clock::now() + std::chrono::seconds{10};
            while (!times.result && Clock::now() < give_up)
                g_main_context_iteration(nullptr, TRUE);
            if (!times.result)
                continue;
            const double result_ms = std::chrono::duration<double, std::milli>(*times.result - times.changed).count();
            const double result_cpu_ms = times.result_cpu - times.changed_cpu;
            wait_for_frame(window);
            std::printf("search over %zu: %-14s %10.1f %10.1f %12.1f %12.1f %8u\n", size,
                        ("\"" + std::string{search} + "\"").c_str(), result_ms, result_cpu_ms,
                        milliseconds_since(times.changed), cpu_milliseconds() - times.changed_cpu,
                        g_list_model_get_n_items(G_LIST_MODEL(gtk_list_view_get_model(page->list_view.get()))));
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

    if (search_only) {
        gtk_window_destroy(GTK_WINDOW(window));
        return 0;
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
