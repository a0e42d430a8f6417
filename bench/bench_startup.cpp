// How soon the window appears with a long history and a long performance
// log, against a bare libadwaita window in the same run: each is started
// as a process of its own, five times in turn, and timed from its start to
// its first painted frame.
//
// Run in the build environment with a display:
//     tools/run xvfb-run -a build/bench/bench-startup
#include "demo_service.hh"
#include "glib_glue.hh"
#include "main_window.hh"

#include <adwaita.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <format>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using namespace murmel;

namespace {

constexpr int HISTORY_SIZE = 10'000;
constexpr std::size_t LOG_LINES = 1'000'000;
constexpr int RUNS = 5;

std::int64_t monotonic_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Prints the time of the window's first painted frame and ends the process.
// The surface renders and presents its frame in its own "paint" handler,
// connected when the surface was made: a handler connected now runs right
// after it, before any "after-paint" work of the program's own.
void report_first_frame(GtkWindow* window)
{
    auto on_mapped = [](GtkWidget* mapped) {
        connect_signal<GdkFrameClock*>(gtk_widget_get_frame_clock(mapped), "paint", [](GdkFrameClock*) {
            std::printf("%lld\n", static_cast<long long>(monotonic_ns()));
            std::fflush(stdout);
            _exit(0);
        });
    };
    if (gtk_widget_get_mapped(GTK_WIDGET(window)))
        on_mapped(GTK_WIDGET(window));
    else
        connect_signal<GtkWidget*>(window, "map", on_mapped);
}

int run_bare_window()
{
    RefPtr<AdwApplication> application = take_ref(adw_application_new("org.murmel.BareWindow", G_APPLICATION_NON_UNIQUE));
    connect_signal<GApplication*>(application.get(), "activate", [](GApplication* activated) {
        GtkWidget* window = adw_application_window_new(GTK_APPLICATION(activated));
        gtk_window_set_default_size(GTK_WINDOW(window), 900, 640);
        GtkWidget* view = adw_toolbar_view_new();
        adw_toolbar_view_add_top_bar(ADW_TOOLBAR_VIEW(view), adw_header_bar_new());
        adw_toolbar_view_set_content(ADW_TOOLBAR_VIEW(view), adw_status_page_new());
        adw_application_window_set_content(ADW_APPLICATION_WINDOW(window), view);
        report_first_frame(GTK_WINDOW(window));
        gtk_window_present(GTK_WINDOW(window));
    });
    return g_application_run(G_APPLICATION(application.get()), 0, nullptr);
}

int run_program_window()
{
    RefPtr<AdwApplication> application = create_application();
    // After the program's own handler, which builds and presents the window.
    g_signal_connect_after(application.get(), "activate", G_CALLBACK(+[](GApplication* activated, gpointer) {
        if (GList* windows = gtk_application_get_windows(GTK_APPLICATION(activated)))
            report_first_frame(GTK_WINDOW(windows->data));
    }), nullptr);
    return g_application_run(G_APPLICATION(application.get()), 0, nullptr);
}

void write_long_log(const std::filesystem::path& path)
{
    std::mt19937_64 random{1};
    std::lognormal_distribution<double> clip{1.5, 0.8};
    std::string text;
    for (std::size_t line = 0; line < LOG_LINES; ++line) {
        const double audio = std::min(clip(random), 600.0);
        text += std::format(R"({{"t":{:.3f},"model":"large-v3","device":"{}","proc_s":{:.4f},"audio_s":{:.4f},"words":{}}})",
                            1.7e9 + static_cast<double>(line), line % 2 ? "cuda" : "cpu", 0.2 + 0.1 * audio, audio,
                            static_cast<int>(audio * 2.5));
        text += '\n';
    }
    std::filesystem::create_directories(path.parent_path());
    std::ofstream{path, std::ios::binary | std::ios::trunc} << text;
}

// Milliseconds from the start of `self kind` to its first frame.
double time_to_first_frame(const char* self, const char* kind)
{
    const char* argv[] = {self, kind, nullptr};
    const std::int64_t started = monotonic_ns();
    char* printed = nullptr;
    gint status = 0;
    const bool ran = g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                                  &printed, nullptr, &status, nullptr);
    const CharPtr output{printed};
    if (!ran || !g_spawn_check_wait_status(status, nullptr))
        return NAN;
    return static_cast<double>(std::strtoll(output.get(), nullptr, 10) - started) / 1e6;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string{argv[1]} == "bare")
        return run_bare_window();
    if (argc > 1 && std::string{argv[1]} == "program")
        return run_program_window();

    g_setenv("GTK_A11Y", "none", FALSE);
    const std::string display = to_string(g_getenv("DISPLAY"));
    RefPtr<GTestDBus> bus = take_ref(g_test_dbus_new(G_TEST_DBUS_NONE));
    g_test_dbus_up(bus.get());
    g_setenv("DISPLAY", display.c_str(), TRUE);
    CharPtr made{g_dir_make_tmp("murmel-startup-XXXXXX", nullptr)};
    const std::filesystem::path state = made.get();
    g_setenv("XDG_STATE_HOME", state.c_str(), TRUE);
    std::vector<double> bare;
    std::vector<double> long_history;
    std::vector<double> short_history;
    for (bool long_one : {true, false}) {
        std::filesystem::remove_all(state / "murmel");
        demo::DemoService service{demo::DemoOptions{
            .bus_address = g_test_dbus_get_bus_address(bus.get()),
            .history_size = long_one ? HISTORY_SIZE : 0,
            .state_directory = long_one ? state.string() : std::string{},
        }};
        if (long_one)
            write_long_log(state / "murmel" / "performance.jsonl");
        for (int run = 0; run < RUNS; ++run) {
            bare.push_back(time_to_first_frame(argv[0], "bare"));
            (long_one ? long_history : short_history).push_back(time_to_first_frame(argv[0], "program"));
        }
    }
    std::printf("Start to first frame, median of %d runs (bare and program in turn)\n", RUNS);
    std::printf("  bare libadwaita window: %.1f ms\n", median(bare));
    std::printf("  murmel-gui, %d dictations, %zu-line log: %.1f ms (%.2fx)\n", HISTORY_SIZE, LOG_LINES,
                median(long_history), median(long_history) / median(bare));
    std::printf("  murmel-gui, no dictations, no log: %.1f ms (%.2fx)\n", median(short_history),
                median(short_history) / median(bare));

    std::filesystem::remove_all(state);
    g_test_dbus_stop(bus.get());
    static_cast<void>(bus.release());
    return 0;
}
