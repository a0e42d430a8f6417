// How long the History page takes to show large histories, and whether its
// memory comes back: what a user with that many dictations waits at
// start-up and at every full refresh.
//
//     tools/run xvfb-run -a build/bench/bench-history [rows...] [--quick]
//
// Prints the load average first and last (the machine is shared), then,
// per history size, the wall and CPU time of rebuild_history alone and up
// to the next frame drawn and the resident-memory growth, each measure
// taken several times (median and worst); a dictation of a megabyte;
// then search (typed a key at a time, from the entry's "search-changed")
// and insertion with 10,000 and 100,000 dictations, and the
// resident memory across 20 rebuilds of 100,000. Memory is read from /proc
// after malloc_trim, so that freed heap is returned to the system before it
// is counted.
#include "bench_history_support.hh"
#include "history_page.hh"
#include "huge_pages.hh"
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
    // Memory handed out as the program has it: a rebuild's cost depends on it.
    hand_out_memory_for_long_sessions();
    use_test_display_settings();
    adw_init();

    // Arguments: the history sizes to rebuild, and "--quick" to leave out
    // the search, insertion and repeated-rebuild rounds, or "--search" to
    // run only the search and insertion; "--runs=N" times each measure N
    // times (5 by default).
    std::vector<std::size_t> sizes;
    bool quick = false;
    bool search_only = false;
    int runs = 5;
    for (int index = 1; index < argc; ++index) {
        if (std::string{argv[index]}.starts_with("--runs="))
            runs = std::max(1, std::atoi(argv[index] + 7));
        else if (std::string{argv[index]} == "--quick")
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

    std::printf("rebuild, median / worst of %d runs each\n", runs);
    std::printf("%-8s %16s %14s %18s %16s %10s %14s\n", "rows", "rebuild ms", "rebuild CPU ms", "to frame ms",
                "to frame CPU ms", "RSS +MiB", "emptied ms");
    rebuild_history(*page, {}, sender);
    wait_for_frame(window);
    const double empty_rss = resident_mib();
    for (std::size_t size : rebuild_sizes) {
        const std::vector<DictationEntry> entries = make_history(size, random);
        std::vector<double> rebuild, rebuild_cpu, frame, frame_cpu, emptied;
        double rss = 0;
        for (int run = 0; run < runs; ++run) {
            const Clock::time_point start = Clock::now();
            const double cpu_start = cpu_milliseconds();
            rebuild_history(*page, entries, sender);
            rebuild.push_back(milliseconds_since(start));
            rebuild_cpu.push_back(cpu_milliseconds() - cpu_start);
            wait_for_frame(window);
            frame.push_back(milliseconds_since(start));
            frame_cpu.push_back(cpu_milliseconds() - cpu_start);
            rss = resident_mib();
            const Clock::time_point clear_start = Clock::now();
            rebuild_history(*page, {}, sender);
            wait_for_frame(window);
            emptied.push_back(milliseconds_since(clear_start));
        }
        const Spread rebuild_ms = spread_of(rebuild), frame_ms = spread_of(frame), emptied_ms = spread_of(emptied);
        std::printf("%-8zu %7.1f / %6.1f %14.1f %8.1f / %7.1f %16.1f %10.1f %6.1f / %5.1f\n", size, rebuild_ms.median,
                    rebuild_ms.worst, spread_of(rebuild_cpu).median, frame_ms.median, frame_ms.worst,
                    spread_of(frame_cpu).median, rss - empty_rss, emptied_ms.median, emptied_ms.worst);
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
        print_load_average();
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
    const std::vector<const char*> keys = {"i", "in", "inv", "invo", "invoice", "invoice d", "invoice dr", "invoice",
                                           "café", "Grüße", "zzz", ""};
    for (std::size_t size : search_sizes) {
        entries = make_history(size, random);
        rebuild_history(*page, entries, sender);
        wait_for_frame(window);
        // Typed a key at a time, a key taken back, other words, the search
        // cleared: each from the entry's own "search-changed", the whole
        // sequence several times over.
        std::vector<std::vector<double>> result_ms(keys.size()), frame_ms(keys.size()), frame_cpu_ms(keys.size());
        std::vector<double> worst_result, worst_frame, insert, insert_frame;
        std::vector<guint> listed(keys.size());
        for (int run = 0; run < runs; ++run) {
            double round_result = 0, round_frame = 0;
            for (std::size_t key = 0; key < keys.size(); ++key) {
                times.result.reset();
                type_search(GTK_EDITABLE(page->search_entry.get()), keys[key]);
                const auto give_up = Clock::now() + std::chrono::seconds{10};
                while (!times.result && Clock::now() < give_up)
                    g_main_context_iteration(nullptr, TRUE);
                if (!times.result)
                    continue;
                const double result = std::chrono::duration<double, std::milli>(*times.result - times.changed).count();
                wait_for_frame(window);
                const double to_frame = milliseconds_since(times.changed);
                result_ms[key].push_back(result);
                frame_ms[key].push_back(to_frame);
                frame_cpu_ms[key].push_back(cpu_milliseconds() - times.changed_cpu);
                listed[key] = g_list_model_get_n_items(G_LIST_MODEL(gtk_list_view_get_model(page->list_view.get())));
                round_result = std::max(round_result, result);
                round_frame = std::max(round_frame, to_frame);
            }
            worst_result.push_back(round_result);
            worst_frame.push_back(round_frame);

            const Clock::time_point start = Clock::now();
            insert_new_dictation(*page, entries.front(), sender);
            insert.push_back(milliseconds_since(start));
            wait_for_frame(window);
            insert_frame.push_back(milliseconds_since(start));
        }
        std::printf("search over %zu, median / worst of %d rounds:\n", size, runs);
        std::printf("  %-14s %16s %18s %14s %8s\n", "text", "result ms", "to frame ms", "frame CPU ms", "listed");
        for (std::size_t key = 0; key < keys.size(); ++key) {
            const Spread result = spread_of(result_ms[key]), frame = spread_of(frame_ms[key]);
            std::printf("  %-14s %7.1f / %6.1f %8.1f / %7.1f %14.1f %8u\n",
                        ("\"" + std::string{keys[key]} + "\"").c_str(), result.median, result.worst, frame.median,
                        frame.worst, spread_of(frame_cpu_ms[key]).median, listed[key]);
        }
        const Spread result = spread_of(worst_result), frame = spread_of(worst_frame);
        std::printf("  worst key of a round: result %.1f / %.1f ms, to frame %.1f / %.1f ms\n", result.median,
                    result.worst, frame.median, frame.worst);
        const Spread inserted = spread_of(insert), inserted_frame = spread_of(insert_frame);
        std::printf("insert_new_dictation with %zu present: %.2f / %.2f ms, to frame %.1f / %.1f ms\n", size,
                    inserted.median, inserted.worst, inserted_frame.median, inserted_frame.worst);
        std::fflush(stdout);
    }

    if (search_only) {
        print_load_average();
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

    print_load_average();
    gtk_window_destroy(GTK_WINDOW(window));
    return 0;
}
