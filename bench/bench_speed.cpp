// How long the Speed page's work takes on large performance logs: a whole
// refresh (reading the log, the statistics and the chart data) against the
// same analysis in pandas + scipy, one dictation more, drawing the chart,
// the time from one new dictation to the frame that shows it, and the memory
// the rank answers and the chart's kept layers hold.
//
// Run in the build environment with a display:
//     tools/run xvfb-run -a build/bench/bench-speed [analysis] [draw] [stall] [memory]
#include "chart/chart.hh"
#include "glib_glue.hh"
#include "huge_pages.hh"
#include "performance_log.hh"
#include "speed_figures.hh"
#include "speed_page.hh"
#include "stats/ranked_values.hh"
#include "stats/speed_analysis.hh"
#include "stats/stats.hh"

#include <adwaita.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <format>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace murmel;
using Clock = std::chrono::steady_clock;

namespace {

// A model and device pair with a straight-line cost: processing seconds are `start_s + per_second
// * audio seconds`, so `large-v3` on 10 s of audio costs 0.35 + 0.06 × 10 = 0.95 s before any
// noise.
struct Configuration {
    const char* model;
    const char* device;
    double start_s;
    double per_second;
};

// `log_lines` picks among these six uniformly at random, `bench_drawing` cycles through them by
// index modulo six, and `bench_memory` gives the first the large count and the other five the
// small one.
constexpr Configuration CONFIGURATIONS[] = {
    {"large-v3", "cuda", 0.35, 0.06},
    {"distil-medium.en", "cuda", 0.2, 0.03},
    {"models/ggml-small.en.bin", "cpu", 0.4, 0.25},
    {"nvidia/parakeet-tdt-0.6b-v2", "cuda", 0.15, 0.02},
    {"tiny", "cpu", 0.1, 0.08},
    {"medium", "auto", 0.5, 0.4},
};

// Lines as the service writes them: one object per line, six
// configurations in random order, clip lengths mostly short with a long
// tail.
std::string log_lines(std::size_t lines, std::mt19937_64& random)
{
    // Log-normal with μ 1.5 and σ 0.8, so the median clip is e^1.5 ≈ 4.5 s; the rare very long
    // draws are capped at 600 s below.
    std::lognormal_distribution<double> clip_length{1.5, 0.8};
    // Multiplies each processing time by a factor near 1 with a spread of 0.15.
    std::normal_distribution<double> noise{1.0, 0.15};
    // Both bounds are inclusive, so the last index is `size - 1` = 5.
    std::uniform_int_distribution<std::size_t> which{0, std::size(CONFIGURATIONS) - 1};
    std::string text;
    // Roughly 120 bytes per line is reserved up front; longer lines only make the string grow
    // again.
    text.reserve(lines * 120);
    for (std::size_t index = 0; index < lines; ++index) {
        const Configuration& configuration = CONFIGURATIONS[which(random)];
        const double audio = std::min(clip_length(random), 600.0);
        // The floor of 0.01 s keeps processing positive even when the noise draw is zero or
        // negative.
        const double processing = std::max(0.01, (configuration.start_s + configuration.per_second * audio) * noise(random));
        // Doubled braces are literal braces in `std::format`. `t` starts at 1.7e9 and rises by one
        // per line, so timestamps strictly increase. `words` is audio × 2.5 truncated, so 4.5 s
        // gives 11.
        text += std::format(R"({{"t":{:.3f},"model":"{}","device":"{}","proc_s":{:.4f},"audio_s":{:.4f},"words":{}}})",
                            1.7e9 + static_cast<double>(index), configuration.model, configuration.device, processing,
                            audio, static_cast<int>(audio * 2.5));
        text += '\n';
    }
    return text;
}

// The fixed seed means the same line count always writes the same file, and the default open mode
// truncates any earlier file. The size in bytes returned here becomes the MB column.
std::uintmax_t write_log(const std::filesystem::path& path, std::size_t lines)
{
    std::filesystem::create_directories(path.parent_path());
    std::mt19937_64 random{42};
    std::ofstream{path, std::ios::binary} << log_lines(lines, random);
    return std::filesystem::file_size(path);
}

// Takes the caller's generator so that successive appends differ, and opens in append mode so the
// lines already there are kept.
void append_lines(const std::filesystem::path& path, std::size_t lines, std::mt19937_64& random)
{
    std::ofstream{path, std::ios::binary | std::ios::app} << log_lines(lines, random);
}

double milliseconds_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// `std::clock` counts processor time for the whole process across all threads, so it can exceed
// wall time when work runs in parallel.
double process_cpu_ms()
{
    return static_cast<double>(std::clock()) * 1000.0 / CLOCKS_PER_SEC;
}

// The fastest and the median of `repeats` runs of `work` in wall-clock
// milliseconds (other builds on the machine only ever slow a run down), and
// the processor time of the fastest run on all threads.
struct Timing {
    double wall = 0;
    double cpu = 0;
    double median = 0;
    double worst = 0;
};

// `repeats` must be at least one, or `walls` stays empty when indexed; every caller here passes 3
// or more. `cpu` belongs to the fastest run only.
Timing time_ms(int repeats, const std::function<void()>& work)
{
    // A huge starting wall time makes the first run always become the best.
    Timing best{1e300, 0, 0};
    std::vector<double> walls;
    for (int run = 0; run < repeats; ++run) {
        const double cpu_start = process_cpu_ms();
        const auto start = Clock::now();
        work();
        const double wall = milliseconds_since(start);
        walls.push_back(wall);
        // A strict comparison, so on a tie the earlier run stays the best.
        if (wall < best.wall)
            best = {wall, process_cpu_ms() - cpu_start, 0};
    }
    std::ranges::sort(walls);
    // Index `size / 2` is the true middle for the odd counts used here (2 of 5, 7 of 15) and the
    // upper middle for an even count.
    best.median = walls[walls.size() / 2];
    best.worst = walls.back();
    return best;
}

// The machine is shared: figures mean little without its load.
void print_load_average()
{
    double load[3] = {};
    // Prints only when all three averages were obtained; otherwise nothing is printed.
    if (getloadavg(load, 3) == 3)
        std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
}

// The fastest of `repeats` runs of the pandas + scipy version on `log`, in
// wall-clock milliseconds; NaN when Python, pandas or scipy is missing.
double peer_ms(const std::filesystem::path& log, int repeats)
{
    const std::string script = std::filesystem::path{BENCH_SOURCE_DIR} / "peer_speed_analysis.py";
    // Slot 3 is filled below with the repeat count and slot 4 stays the null terminator. `count`
    // must outlive the spawn because `argv` points into it.
    const char* argv[] = {"python3", script.c_str(), log.c_str(), nullptr, nullptr};
    const std::string count = std::to_string(repeats);
    argv[3] = count.c_str();
    char* printed = nullptr;
    gint status = 0;
    // Searching PATH finds `python3`. Only standard output is captured, and the call blocks until
    // the script exits.
    const bool ran = g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                  &printed, nullptr, &status, nullptr);
    const CharPtr output{printed};
    // A failed start or a non-zero exit gives NaN, which the ratio column shows as a dash.
    if (!ran || !g_spawn_check_wait_status(status, nullptr))
        return NAN;
    // Only the leading number of the output is parsed; any text after it is ignored.
    return std::strtod(output.get(), nullptr);
}

void bench_analysis(const std::filesystem::path& directory)
{
    std::printf("Whole refresh (read + summaries + chart data) and one dictation more: fastest run, wall-clock ms\n"
                "(processor ms on all threads); the same analysis in pandas + scipy, reading included\n");
    print_load_average();
    std::printf("%9s %6s | %15s %15s %15s %15s %6s | %16s | %9s %7s\n", "lines", "MB", "read", "statistics",
                "refresh", "median / worst", "MB/s", "one more line", "peer", "ratio");
    for (std::size_t lines : {10'000u, 100'000u, 1'000'000u}) {
        const std::filesystem::path log = directory / std::format("log-{}.jsonl", lines);
        const double megabytes = static_cast<double>(write_log(log, lines)) / 1e6;
        // A million-line log gets 5 repeats instead of 15 to bound the total run time.
        const int repeats = lines >= 1'000'000 ? 5 : 15;
        PerfRows rows = read_performance_log_rows_at(log, 0);
        // A short read is reported, but the sizes are still timed.
        if (rows.size() != lines)
            std::printf("  read %zu rows of %zu!\n", rows.size(), lines);

        const Timing read = time_ms(repeats, [&] { rows = read_performance_log_rows_at(log, 0); });
        // Each run makes a fresh helper and analysis, so no run benefits from state left by an
        // earlier one.
        const Timing stats = time_ms(repeats, [&] {
            HelperThread helper;
            SpeedAnalysis analysis{helper};
            analysis.restart(0);
            analysis.add(rows);
            SpeedFigures figures = analysis.figures();
        });
        // Frees the rows so the refresh timings below run without them still held in memory.
        rows = {};
        // A new `FollowedSpeedFigures` in every run means each run starts with nothing already
        // read.
        auto whole_refresh = [&] {
            FollowedSpeedFigures followed;
            SpeedFigures figures = followed.update(log, 0);
        };
        const Timing refresh = time_ms(repeats, whole_refresh);
        // A dictation at a time, as the service appends them.
        FollowedSpeedFigures followed;
        // The first, untimed update takes in the whole log, so each timed update after an append
        // starts from a follower that has already seen every earlier line.
        followed.update(log, 0);
        // Seeding by the line count gives each size different but repeatable appended lines.
        std::mt19937_64 random{lines};
        std::vector<double> each;
        for (int dictation = 0; dictation < 50; ++dictation) {
            append_lines(log, 1, random);
            const auto start = Clock::now();
            SpeedFigures figures = followed.update(log, 0);
            each.push_back(milliseconds_since(start));
        }
        // After sorting, `each[25]` is the upper-middle of the 50 times and `back()` is the
        // longest.
        std::sort(each.begin(), each.end());
        // The peer runs on the log after the 50 appends, so it reads 50 more lines than the timed
        // refreshes did.
        const double peer = peer_ms(log, lines >= 1'000'000 ? 1 : 3);
        auto both = [](Timing timing) { return std::format("{:.1f} ({:.1f})", timing.wall, timing.cpu); };
        const std::string one_more = std::format("{:.2f} / {:.2f}", each[each.size() / 2], each.back());
        // A ratio above one means pandas is slower; for example, 900 ms against 300 ms prints
        // `3.0x`.
        const std::string ratio = std::isnan(peer) ? "—" : std::format("{:.1f}x", peer / refresh.wall);
        const std::string spread = std::format("{:.1f} / {:.1f}", refresh.median, refresh.worst);
        // MB/s divides the file's size as written by the fastest whole refresh in seconds; for
        // example, 120 MB in 400 ms gives 300.
        std::printf("%9zu %6.1f | %15s %15s %15s %15s %6.0f | %16s | %9.1f %7s\n", lines, megabytes,
                    both(read).c_str(), both(stats).c_str(), both(refresh).c_str(), spread.c_str(),
                    megabytes / (refresh.wall / 1000), one_more.c_str(), peer, ratio.c_str());
    }
    std::printf("(median / worst: of the whole refreshes; one more line: median / longest of 50)\n");
    print_load_average();
}

void bench_drawing()
{
    std::printf("\nOne draw of the chart into an 800 x 280 image surface\n");
    // A drawing area handed to the chart code but never shown.
    RefPtr<GtkWidget> widget = make_ref_sink(gtk_drawing_area_new());
    for (std::size_t count : {10'000u, 100'000u, 1'000'000u}) {
        std::vector<PerfRow> rows;
        // The same seed for every count makes the first 10,000 rows identical across the three
        // sizes.
        std::mt19937_64 random{7};
        std::lognormal_distribution<double> clip_length{1.5, 0.8};
        for (std::size_t index = 0; index < count; ++index) {
            const Configuration& configuration = CONFIGURATIONS[index % std::size(CONFIGURATIONS)];
            PerfRow row;
            row.model = configuration.model;
            row.device = configuration.device;
            row.audio_s = std::min(clip_length(random), 600.0);
            // No noise is added here, so every point lies exactly on its configuration's cost
            // line.
            row.proc_s = configuration.start_s + configuration.per_second * *row.audio_s;
            rows.push_back(row);
        }
        const ChartData data = build_chart_data(rows);
        std::size_t drawn = 0;
        // Counts the points the chart data kept, which the printout reports as possibly fewer than
        // the rows.
        for (const auto& [label, points] : data.points)
            drawn += points.size();
        // One surface serves all three draws; each draw makes and frees its own context.
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 800, 280);
        const Timing draw = time_ms(3, [&] {
            cairo_t* cr = cairo_create(surface);
            draw_speed_chart(cr, widget.get(), data, 800, 280);
            cairo_destroy(cr);
        });
        cairo_surface_destroy(surface);
        std::printf("%10zu points (%zu after the cap): %8.1f ms\n", count, drawn, draw.wall);
    }
}

// Runs the main loop until `done` or ten seconds.
void iterate_until(const std::function<bool()>& done)
{
    const auto start = Clock::now();
    // The iteration does not block, so the loop polls. The ten-second limit keeps a frame that
    // never comes from hanging the run, and the caller then goes on regardless.
    while (!done() && Clock::now() - start < std::chrono::seconds{10})
        g_main_context_iteration(nullptr, FALSE);
}

void bench_stall(const std::filesystem::path& directory)
{
    std::printf("\nOne new dictation with a 1,000,000-line log (page shown in a window)\n");
    const std::filesystem::path state = directory / "state";
    // The log goes where the page reads it, under `XDG_STATE_HOME`; the variable is set before
    // `build_speed_page` runs.
    write_log(state / "murmel" / "performance.jsonl", 1'000'000);
    g_setenv("XDG_STATE_HOME", state.c_str(), TRUE);

    std::shared_ptr<SpeedPage> page = build_speed_page();
    GtkWidget* window = gtk_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window), 880, 700);
    gtk_window_set_child(GTK_WINDOW(window), page->root.get());
    gtk_window_present(GTK_WINDOW(window));
    // The wait until mapped comes first because an unrealized widget has no frame clock to connect
    // to.
    iterate_until([window] { return gtk_widget_get_mapped(window); });

    GdkFrameClock* clock = gtk_widget_get_frame_clock(window);
    Clock::time_point paint_start;
    double longest_paint = 0;
    bool painted = false;
    // The two handlers time only the paint phase, keeping the longest since the last reset. They
    // capture locals by reference, and the window is destroyed before those locals go out of
    // scope.
    connect_signal<GdkFrameClock*>(clock, "before-paint", [&](GdkFrameClock*) { paint_start = Clock::now(); });
    connect_signal<GdkFrameClock*>(clock, "after-paint", [&](GdkFrameClock*) {
        longest_paint = std::max(longest_paint, milliseconds_since(paint_start));
        painted = true;
    });
    // The page's first frame, which draws the whole log, is not a dictation's.
    gtk_widget_queue_draw(window);
    iterate_until([&painted] { return painted; });
    std::vector<double> to_screen;
    for (int dictation = 0; dictation < 10; ++dictation) {
        // Both values are reset before each append so that each printed figure belongs to one
        // dictation alone.
        painted = false;
        longest_paint = 0;
        // The temporary stream is closed at the end of this statement, so the line is in the file
        // before the refresh reads it.
        std::ofstream{state / "murmel" / "performance.jsonl", std::ios::app}
            << R"({"t":1800000000,"model":"tiny","device":"cpu","proc_s":0.5,"audio_s":3.2,"words":8})" << '\n';
        const auto start = Clock::now();
        refresh_speed_page_if_shown(*page);
        const double refresh = milliseconds_since(start);
        iterate_until([&painted] { return painted; });
        // Measured from before the refresh, so this total covers the refresh, the wait for the
        // frame and its paint.
        to_screen.push_back(milliseconds_since(start));
        std::printf("  refresh %.1f ms, then the frame that draws it %.1f ms; %.1f ms from news to screen\n", refresh,
                    longest_paint, to_screen.back());
    }
    // With ten entries, index 5 is the upper-middle time.
    std::sort(to_screen.begin(), to_screen.end());
    std::printf("  news to screen: median %.1f ms, longest %.1f ms\n", to_screen[to_screen.size() / 2],
                to_screen.back());
    // The page not on screen: the news only marks it stale.
    gtk_widget_set_visible(window, FALSE);
    for (int dictation = 0; dictation < 3; ++dictation) {
        std::ofstream{state / "murmel" / "performance.jsonl", std::ios::app}
            << R"({"t":1800000000,"model":"tiny","device":"cpu","proc_s":0.5,"audio_s":3.2,"words":8})" << '\n';
        const auto start = Clock::now();
        refresh_speed_page_if_shown(*page);
        std::printf("  page hidden: %.3f ms\n", milliseconds_since(start));
    }
    // The window goes before the page's last reference is dropped.
    gtk_window_destroy(GTK_WINDOW(window));
    page.reset();
}

// What the Speed page keeps beside the log's rows, by the number of points:
// the values the rank answers hold for a configuration that grows from
// nothing, and the chart's kept layers for one large configuration and
// five small ones, at scale 1 and 2.
void bench_memory()
{
    std::printf("\nRanked values: one configuration growing from nothing, the table's ranks asked after each"
                " dictation\n");
    std::printf("%9s | %14s %14s | %12s\n", "values", "kept beside", "per value", "ms in all");
    for (std::size_t count : {1'000u, 10'000u, 50'000u}) {
        // A fresh set for each count, so `kept_values` reflects only this count's growth.
        RankedValues ratios;
        std::mt19937_64 random{count};
        // Ratios centre on e^−2 ≈ 0.135.
        std::lognormal_distribution<double> ratio{-2, 0.5};
        const auto start = Clock::now();
        for (std::size_t added = 1; added <= count; ++added) {
            ratios.add(ratio(random));
            // Asks for four ranks after each addition. With 4 values the middle ranks are 1 and 2;
            // with 5 both are 2.
            ratios.at_ranks({quantile_index(added, 0.1), (added - 1) / 2, added / 2, quantile_index(added, 0.9)});
        }
        // "per value" is kept values over values added; below 1 means fewer are kept than were
        // added.
        std::printf("%9zu | %14zu %14.2f | %12.1f\n", count, ratios.kept_values(),
                    static_cast<double>(ratios.kept_values()) / static_cast<double>(count), milliseconds_since(start));
    }

    std::printf("\nThe chart's kept layers (800 x 280), and one draw after one dictation more\n");
    std::printf("%-34s %5s | %10s | %10s\n", "points", "scale", "kept MB", "one more ms");
    RefPtr<GtkWidget> widget = make_ref_sink(gtk_drawing_area_new());
    struct Mix {
        const char* name;
        std::size_t large;
        std::size_t small;
    };
    // The first mix is one large configuration and five tiny ones; the second spreads the same
    // kind of load evenly.
    for (const Mix& mix : {Mix{"one of 100,000 and five of 50", 100'000, 50},
                           Mix{"six of 20,000", 20'000, 20'000}}) {
        std::vector<PerfRow> rows;
        std::mt19937_64 random{9};
        std::lognormal_distribution<double> clip_length{1.5, 0.8};
        // `add` shares `rows` and `random` with the whole mix, so each call continues the same
        // random sequence.
        auto add = [&](const Configuration& configuration, std::size_t count) {
            for (std::size_t index = 0; index < count; ++index) {
                PerfRow row;
                row.model = configuration.model;
                row.device = configuration.device;
                row.audio_s = std::min(clip_length(random), 600.0);
                row.proc_s = configuration.start_s + configuration.per_second * *row.audio_s;
                rows.push_back(row);
            }
        };
        add(CONFIGURATIONS[0], mix.large);
        for (std::size_t index = 1; index < std::size(CONFIGURATIONS); ++index)
            add(CONFIGURATIONS[index], mix.small);
        // Fresh layers and chart data at each scale, so scale 2 reuses nothing drawn at scale 1.
        for (int scale : {1, 2}) {
            PointLayers layers;
            ChartData shown = build_chart_data(rows);
            // The surface has `scale` times the pixels, and the device scale lets drawing still
            // use 800 × 280 logical units.
            cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 800 * scale, 280 * scale);
            cairo_surface_set_device_scale(surface, scale, scale);
            auto draw = [&] {
                cairo_t* cr = cairo_create(surface);
                draw_speed_chart(cr, widget.get(), shown, 800, 280, scale, layers);
                cairo_destroy(cr);
            };
            // The first draw fills the layers and is not timed.
            draw();
            // `more` is a copy of the rows plus one new row for the second configuration. `add`
            // puts the row on `rows`, it is copied across, and `pop_back` removes it again, so
            // `rows` is unchanged for the next scale.
            std::vector<PerfRow> more = rows;
            add(CONFIGURATIONS[1], 1);
            more.push_back(rows.back());
            rows.pop_back();
            ChartData next = build_chart_data(more);
            // The layers are given the old and new chart data before the timed draw, which then
            // draws with one row more.
            layers.data_changing(shown, next);
            shown = std::move(next);
            const auto start = Clock::now();
            draw();
            const double one_more = milliseconds_since(start);
            cairo_surface_destroy(surface);
            // Divides by 2^20, so the "MB" column is in mebibytes.
            std::printf("%-34s %5d | %10.1f | %10.1f\n", mix.name, scale,
                        static_cast<double>(layers.kept_bytes()) / (1 << 20), one_more);
        }
    }
}

}  // namespace

// Arguments choose parts: "analysis", "draw", "stall", "memory"; all without
// any.
int main(int argc, char** argv)
{
    // Memory handed out as the program has it: what a refresh costs depends on it.
    hand_out_memory_for_long_sessions();
    // Initialized before any widget is made.
    adw_init();
    const std::vector<std::string> parts(argv + 1, argv + argc);
    // With no arguments every part is wanted.
    auto wanted = [&parts](const char* part) { return parts.empty() || std::ranges::find(parts, part) != parts.end(); };
    // The six X's are replaced to make a new directory; it is removed with all its logs at the
    // end.
    CharPtr made{g_dir_make_tmp("murmel-bench-XXXXXX", nullptr)};
    const std::filesystem::path directory = made.get();
    if (wanted("analysis"))
        bench_analysis(directory);
    if (wanted("draw"))
        bench_drawing();
    if (wanted("stall"))
        bench_stall(directory);
    if (wanted("memory"))
        bench_memory();
    std::filesystem::remove_all(directory);
    return 0;
}
