// How long the Speed page's work takes on large performance logs: reading
// the log, the statistics and the chart data (against a plain version that
// sorts where the program selects), drawing the chart, and the main-loop
// stall that one new dictation causes.
//
// Run in the build environment with a display:
//     tools/run xvfb-run -a build/bench/bench-speed [analysis] [draw] [stall]
#include "chart.hh"
#include "glib_glue.hh"
#include "performance_log.hh"
#include "speed_page.hh"
#include "stats.hh"

#include <adwaita.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <format>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace murmel;
using Clock = std::chrono::steady_clock;

namespace {

struct Configuration {
    const char* model;
    const char* device;
    double start_s;
    double per_second;
};

constexpr Configuration CONFIGURATIONS[] = {
    {"large-v3", "cuda", 0.35, 0.06},
    {"distil-medium.en", "cuda", 0.2, 0.03},
    {"models/ggml-small.en.bin", "cpu", 0.4, 0.25},
    {"nvidia/parakeet-tdt-0.6b-v2", "cuda", 0.15, 0.02},
    {"tiny", "cpu", 0.1, 0.08},
    {"medium", "auto", 0.5, 0.4},
};

// A log as the service writes it: one object per line, six configurations
// in random order, clip lengths mostly short with a long tail.
std::uintmax_t write_log(const std::filesystem::path& path, std::size_t lines)
{
    std::filesystem::create_directories(path.parent_path());
    std::mt19937_64 random{42};
    std::lognormal_distribution<double> clip_length{1.5, 0.8};
    std::normal_distribution<double> noise{1.0, 0.15};
    std::uniform_int_distribution<std::size_t> which{0, std::size(CONFIGURATIONS) - 1};
    std::string text;
    text.reserve(lines * 120);
    for (std::size_t index = 0; index < lines; ++index) {
        const Configuration& configuration = CONFIGURATIONS[which(random)];
        const double audio = std::min(clip_length(random), 600.0);
        const double processing = std::max(0.01, (configuration.start_s + configuration.per_second * audio) * noise(random));
        text += std::format(R"({{"t":{:.3f},"model":"{}","device":"{}","proc_s":{:.4f},"audio_s":{:.4f},"words":{}}})",
                            1.7e9 + static_cast<double>(index), configuration.model, configuration.device, processing,
                            audio, static_cast<int>(audio * 2.5));
        text += '\n';
    }
    std::ofstream{path, std::ios::binary} << text;
    return std::filesystem::file_size(path);
}

double milliseconds_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double process_cpu_ms()
{
    return static_cast<double>(std::clock()) * 1000.0 / CLOCKS_PER_SEC;
}

// The fastest of `repeats` runs of `work` in wall-clock milliseconds (other
// builds on the machine only ever slow a run down), and the processor time
// of that run on all threads.
struct Timing {
    double wall = 0;
    double cpu = 0;
};

Timing time_ms(int repeats, const std::function<void()>& work)
{
    Timing best{1e300, 0};
    for (int run = 0; run < repeats; ++run) {
        const double cpu_start = process_cpu_ms();
        const auto start = Clock::now();
        work();
        const double wall = milliseconds_since(start);
        if (wall < best.wall)
            best = {wall, process_cpu_ms() - cpu_start};
    }
    return best;
}

// ---------------------------------------------------------------------------
// The same statistics written plainly: a label per row into a map, and a
// full sort wherever an order statistic is needed.

double sorted_median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::size_t rounded_index(std::size_t n, double fraction)
{
    return std::min(n - 1, static_cast<std::size_t>(std::round(fraction * static_cast<double>(n - 1))));
}

std::size_t plain_summaries(const std::vector<PerfRow>& rows)
{
    std::map<std::string, std::vector<double>> ratios;
    for (const PerfRow& row : rows)
        if (row.audio_s && *row.audio_s > 0)
            ratios[configuration_label(row)].push_back(row.proc_s / *row.audio_s);
    std::size_t made = 0;
    for (auto& [label, values] : ratios) {
        if (values.size() < 2)
            continue;
        std::sort(values.begin(), values.end());
        const double median = sorted_median(values);
        const double p10 = values[rounded_index(values.size(), 0.1)];
        const double p90 = values[rounded_index(values.size(), 0.9)];
        made += median + p10 + p90 > 0 ? 1 : 0;
    }
    return made;
}

double plain_fit(const std::vector<ChartPoint>& points)
{
    const std::size_t step = (points.size() + 1499) / 1500;
    std::vector<ChartPoint> kept;
    for (std::size_t index = 0; index < points.size(); index += step)
        kept.push_back(points[index]);
    std::vector<double> slopes;
    for (std::size_t i = 0; i < kept.size(); ++i)
        for (std::size_t j = i + 1; j < kept.size(); ++j)
            if (std::abs(kept[j].audio_s - kept[i].audio_s) > 1e-9)
                slopes.push_back((kept[j].proc_s - kept[i].proc_s) / (kept[j].audio_s - kept[i].audio_s));
    if (slopes.empty())
        return 0;
    const double slope = sorted_median(slopes);
    std::vector<double> residuals;
    for (const ChartPoint& point : kept)
        residuals.push_back(point.proc_s - slope * point.audio_s);
    return slope + sorted_median(residuals);
}

std::size_t plain_chart_data(const std::vector<PerfRow>& rows)
{
    std::vector<double> lengths;
    for (const PerfRow& row : rows)
        if (row.audio_s && *row.audio_s > 0)
            lengths.push_back(*row.audio_s);
    std::sort(lengths.begin(), lengths.end());
    const double cap = lengths.size() >= 100 ? lengths[rounded_index(lengths.size(), 0.99)] : 1e308;
    std::map<std::string, std::vector<ChartPoint>> points;
    for (const PerfRow& row : rows)
        if (row.audio_s && *row.audio_s > 0 && *row.audio_s <= cap)
            points[configuration_label(row)].push_back({*row.audio_s, row.proc_s});
    double sum = 0;
    for (const auto& [label, list] : points)
        if (list.size() >= 2)
            sum += plain_fit(list);
    return sum > 0 ? points.size() : 0;
}

// ---------------------------------------------------------------------------

void bench_analysis(const std::filesystem::path& directory)
{
    std::printf("Read + summarise + chart data: fastest run, wall-clock ms (processor ms on all threads)\n");
    std::printf("%9s %6s | %15s %15s %15s %6s %7s | %9s %9s %6s\n", "lines", "MB", "read", "statistics", "total",
                "MB/s", "vs peer", "plain", "stats", "ratio");
    for (std::size_t lines : {10'000u, 100'000u, 1'000'000u}) {
        const std::filesystem::path log = directory / std::format("log-{}.jsonl", lines);
        const double megabytes = static_cast<double>(write_log(log, lines)) / 1e6;
        const int repeats = lines >= 1'000'000 ? 5 : 15;
        std::vector<PerfRow> rows = read_performance_log_at(log, 0);
        if (rows.size() != lines)
            std::printf("  read %zu rows of %zu!\n", rows.size(), lines);

        const Timing read = time_ms(repeats, [&] { rows = read_performance_log_at(log, 0); });
        const Timing stats = time_ms(repeats, [&] {
            std::vector<SpeedSummary> summaries = summarise_speeds(rows);
            ChartData data = build_chart_data(rows);
        });
        const Timing total = time_ms(repeats, [&] {
            std::vector<PerfRow> fresh = read_performance_log_at(log, 0);
            std::vector<SpeedSummary> summaries = summarise_speeds(fresh);
            ChartData data = build_chart_data(fresh);
        });
        const Timing plain_stats = time_ms(repeats, [&] {
            plain_summaries(rows);
            plain_chart_data(rows);
        });
        const double plain_total = read.wall + plain_stats.wall;
        const double peer_ms = lines == 1'000'000 ? 7000 : lines == 100'000 ? 1000 : NAN;
        auto both = [](Timing timing) { return std::format("{:.1f} ({:.1f})", timing.wall, timing.cpu); };
        const std::string versus_peer = std::isnan(peer_ms) ? "—" : std::format("{:.1f}x", peer_ms / total.wall);
        std::printf("%9zu %6.1f | %15s %15s %15s %6.0f %7s | %9.1f %9.1f %5.2fx\n", lines, megabytes,
                    both(read).c_str(), both(stats).c_str(), both(total).c_str(), megabytes / (total.wall / 1000),
                    versus_peer.c_str(), plain_total, plain_stats.wall, plain_total / total.wall);
    }
}

void bench_drawing()
{
    std::printf("\nOne draw of the chart into an 800 x 280 image surface\n");
    RefPtr<GtkWidget> widget = make_ref_sink(gtk_drawing_area_new());
    for (std::size_t count : {10'000u, 100'000u, 1'000'000u}) {
        std::vector<PerfRow> rows;
        std::mt19937_64 random{7};
        std::lognormal_distribution<double> clip_length{1.5, 0.8};
        for (std::size_t index = 0; index < count; ++index) {
            const Configuration& configuration = CONFIGURATIONS[index % std::size(CONFIGURATIONS)];
            PerfRow row;
            row.model = configuration.model;
            row.device = configuration.device;
            row.audio_s = std::min(clip_length(random), 600.0);
            row.proc_s = configuration.start_s + configuration.per_second * *row.audio_s;
            rows.push_back(row);
        }
        const ChartData data = build_chart_data(rows);
        std::size_t drawn = 0;
        for (const auto& [label, points] : data.points)
            drawn += points.size();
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
    while (!done() && Clock::now() - start < std::chrono::seconds{10})
        g_main_context_iteration(nullptr, FALSE);
}

void bench_stall(const std::filesystem::path& directory)
{
    std::printf("\nOne new dictation with a 1,000,000-line log (page shown in a window)\n");
    const std::filesystem::path state = directory / "state";
    write_log(state / "murmel" / "performance.jsonl", 1'000'000);
    g_setenv("XDG_STATE_HOME", state.c_str(), TRUE);

    std::shared_ptr<SpeedPage> page = build_speed_page();
    GtkWidget* window = gtk_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window), 880, 700);
    gtk_window_set_child(GTK_WINDOW(window), page->root.get());
    gtk_window_present(GTK_WINDOW(window));
    iterate_until([window] { return gtk_widget_get_mapped(window); });

    GdkFrameClock* clock = gtk_widget_get_frame_clock(window);
    Clock::time_point paint_start;
    double longest_paint = 0;
    bool painted = false;
    connect_signal<GdkFrameClock*>(clock, "before-paint", [&](GdkFrameClock*) { paint_start = Clock::now(); });
    connect_signal<GdkFrameClock*>(clock, "after-paint", [&](GdkFrameClock*) {
        longest_paint = std::max(longest_paint, milliseconds_since(paint_start));
        painted = true;
    });
    for (int dictation = 0; dictation < 3; ++dictation) {
        painted = false;
        longest_paint = 0;
        std::ofstream{state / "murmel" / "performance.jsonl", std::ios::app}
            << R"({"t":1800000000,"model":"tiny","device":"cpu","proc_s":0.5,"audio_s":3.2,"words":8})" << '\n';
        const auto start = Clock::now();
        refresh_speed_page_if_shown(*page);
        const double refresh = milliseconds_since(start);
        iterate_until([&painted] { return painted; });
        std::printf("  refresh %.1f ms, then the frame that draws it %.1f ms; %.1f ms from news to screen\n", refresh,
                    longest_paint, milliseconds_since(start));
    }
    // The page not on screen: the news only marks it stale.
    gtk_widget_set_visible(window, FALSE);
    for (int dictation = 0; dictation < 3; ++dictation) {
        std::ofstream{state / "murmel" / "performance.jsonl", std::ios::app}
            << R"({"t":1800000000,"model":"tiny","device":"cpu","proc_s":0.5,"audio_s":3.2,"words":8})" << '\n';
        const auto start = Clock::now();
        refresh_speed_page_if_shown(*page);
        std::printf("  page hidden: %.3f ms\n", milliseconds_since(start));
    }
    gtk_window_destroy(GTK_WINDOW(window));
    page.reset();
}

}  // namespace

// Arguments choose parts: "analysis", "draw", "stall"; all without any.
int main(int argc, char** argv)
{
    adw_init();
    const std::vector<std::string> parts(argv + 1, argv + argc);
    auto wanted = [&parts](const char* part) { return parts.empty() || std::ranges::find(parts, part) != parts.end(); };
    CharPtr made{g_dir_make_tmp("murmel-bench-XXXXXX", nullptr)};
    const std::filesystem::path directory = made.get();
    if (wanted("analysis"))
        bench_analysis(directory);
    if (wanted("draw"))
        bench_drawing();
    if (wanted("stall"))
        bench_stall(directory);
    std::filesystem::remove_all(directory);
    return 0;
}
