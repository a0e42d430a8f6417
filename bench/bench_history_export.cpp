// How long exporting the History takes, and whether the window stalls
// meanwhile: what a user with that many dictations waits after "Export…".
//
//     tools/run xvfb-run -a build/bench/bench-history-export [rows...]
//
// Prints the load average first (the machine is shared), then per history
// size (10,000 and 100,000 unless given): the time export_history takes to
// write each format (wall and CPU time, the file's size), which is the
// worker's share; then the whole export as a user starts it from the page,
// with the time until the save dialog would be asked (the page gathers
// what it lists in slices) and the longest gap between two ticks of a 5 ms
// main-loop timer meanwhile, which is the longest the window could not
// react.
#include "bench_history_support.hh"
#include "history_export.hh"
#include "history_page.hh"
#include "time_format.hh"

#include <adwaita.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

using namespace murmel;
using namespace murmel::bench;

namespace {

// Dictations with some of what the formats must escape.
std::vector<DictationEntry> make_history(std::size_t count, std::mt19937& random)
{
    static const char* const vocabulary[] = {
        "the", "meeting", "moved", "to", "Thursday,", "please", "send", "me", "\"report\"", "before", "lunch.",
        "and", "we", "should", "check", "whether", "numbers", "match", "last", "quarter", "café", "Grüße",
        "remember", "call", "back", "about", "invoice", "draft", "looks", "good", "but", "needs", "one",
        "more", "pass", "on", "*summary*", "I", "think", "that", "works", "for", "everyone", "tomorrow\n"};
    return bench::make_history(count, random, vocabulary);
}

struct NamedFormat {
    const char* extension;
    ExportFormat format;
};
constexpr NamedFormat FORMATS[] = {{"md", ExportFormat::markdown}, {"csv", ExportFormat::csv}, {"json", ExportFormat::json}};

}  // namespace

int main(int argc, char** argv)
{
    use_test_display_settings();
    adw_init();

    std::vector<std::size_t> sizes;
    for (int index = 1; index < argc; ++index)
        sizes.push_back(std::strtoul(argv[index], nullptr, 10));
    if (sizes.empty())
        sizes = {10000, 100000};
    print_load_average();

    CharPtr made{g_dir_make_tmp("murmel-bench-XXXXXX", nullptr)};
    const std::filesystem::path directory = made.get();

    auto [sender, receiver] = make_channel<ServiceCommand>();
    std::shared_ptr<HistoryPage> page = build_history_page();
    GtkWidget* window = gtk_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window), 880, 700);
    gtk_window_set_child(GTK_WINDOW(window), page->root.get());
    gtk_window_present(GTK_WINDOW(window));
    wait_for_frame(window);
    std::mt19937 random{20261213};

    for (std::size_t size : sizes) {
        std::vector<DictationEntry> entries = make_history(size, random);
        std::printf("\n%zu dictations\n%-10s %10s %12s %10s\n", size, "format", "write ms", "write CPU ms", "MiB");
        for (const NamedFormat& named : FORMATS) {
            const std::filesystem::path path = directory / (std::string{"dictations."} + named.extension);
            RefPtr<GFile> file = take_ref(g_file_new_for_path(path.c_str()));
            const Clock::time_point start = Clock::now();
            const double cpu_start = cpu_milliseconds();
            ErrorPtr failure = export_history(entries, named.format, file.get());
            const double write_ms = milliseconds_since(start);
            const double write_cpu_ms = cpu_milliseconds() - cpu_start;
            if (failure) {
                std::printf("%-10s failed: %s\n", named.extension, failure->message);
                continue;
            }
            std::printf("%-10s %10.1f %12.1f %10.1f\n", named.extension, write_ms, write_cpu_ms,
                        static_cast<double>(std::filesystem::file_size(path)) / (1024.0 * 1024.0));
            std::filesystem::remove(path);
            std::fflush(stdout);
        }

        // The same from the page, as a user starts it.
        rebuild_history(*page, entries, sender);
        wait_for_frame(window);
        for (const NamedFormat& named : FORMATS) {
            const std::filesystem::path path = directory / (std::string{"from-page."} + named.extension);
            std::function<void(ExportChoice)> chosen;
            page->choose_export_file = [&chosen](GtkWindow*, const ExportRequest&,
                                                 std::function<void(ExportChoice)> answer) {
                chosen = std::move(answer);
            };
            double longest_gap = 0;
            Clock::time_point last_tick = Clock::now();
            TimeoutSource ticks{std::chrono::milliseconds{5}, [&] {
                longest_gap = std::max(longest_gap, milliseconds_since(last_tick));
                last_tick = Clock::now();
                return true;
            }};
            const Clock::time_point start = Clock::now();
            g_action_activate(G_ACTION(page->export_action.get()), nullptr);
            // The page gathers what it lists in slices, then asks.
            const auto no_answer = Clock::now() + std::chrono::minutes{1};
            while (!chosen && Clock::now() < no_answer)
                g_main_context_iteration(nullptr, TRUE);
            const double gather_ms = milliseconds_since(start);
            RefPtr<GFile> file = take_ref(g_file_new_for_path(path.c_str()));
            if (chosen)
                chosen(ExportChoice{.file = make_ref(file.get())});
            const double started_ms = milliseconds_since(start);
            // Done once the renamed file is in place with its content, and
            // the page offers export again.
            const auto give_up = Clock::now() + std::chrono::minutes{2};
            std::error_code error;
            while ((!std::filesystem::exists(path, error) || std::filesystem::file_size(path, error) == 0
                    || !g_action_get_enabled(G_ACTION(page->export_action.get())))
                   && Clock::now() < give_up)
                g_main_context_iteration(nullptr, TRUE);
            const double total_ms = milliseconds_since(start);
            std::printf("%-10s from the page: asked after %.1f ms, writing from %.1f ms, written after %.1f ms, "
                        "longest main-loop gap %.1f ms\n",
                        named.extension, gather_ms, started_ms, total_ms, longest_gap);
            std::filesystem::remove(path);
            std::fflush(stdout);
        }
    }

    rebuild_history(*page, {}, sender);
    gtk_window_destroy(GTK_WINDOW(window));
    std::filesystem::remove_all(directory);
    return 0;
}
