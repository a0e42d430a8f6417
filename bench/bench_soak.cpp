// A heavy user's day in minutes: dictations arriving one after another from
// the demo service on a private bus (each a Transcript and a new line in the
// performance log) while the window shows the Speed page over a long log.
// Prints how far behind the window is at the end (from a status change sent
// after the last dictation to its display) and the resident memory before
// and after.
//
// Run in the build environment with a display:
//     tools/run xvfb-run -a build/bench/bench-soak [DICTATIONS] [PER_SECOND] [hidden]
// (defaults 1000 and 10; "hidden" keeps the Overview shown instead).
#include "demo_service.hh"
#include "glib_glue.hh"
#include "main_window.hh"
#include "pages/history_page.hh"
#include "pages/overview_page.hh"
#include "pages/speed_page.hh"

#include <adwaita.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>

using namespace murmel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t LOG_LINES = 100'000;

double resident_mib()
{
    std::ifstream statm{"/proc/self/statm"};
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Runs the main loop until `done`, or gives up after `limit`.
bool iterate_until(const std::function<bool()>& done, std::chrono::seconds limit)
{
    const auto give_up = Clock::now() + limit;
    // Wakes the loop now and then, so that a condition set on another
    // thread is seen.
    TimeoutSource tick{std::chrono::milliseconds{20}, [] { return true; }};
    while (!done()) {
        if (Clock::now() > give_up)
            return false;
        g_main_context_iteration(nullptr, TRUE);
    }
    return true;
}

// A long log of six configurations from a year ago, older than anything
// the demo service adds.
void write_long_log(const std::filesystem::path& path)
{
    static constexpr const char* CONFIGURATIONS[][2] = {
        {"large-v3", "cuda"}, {"distil-medium.en", "cuda"}, {"models/ggml-small.en.bin", "cpu"},
        {"nvidia/parakeet-tdt-0.6b-v2", "cuda"}, {"tiny", "cpu"}, {"small.en", "auto"},
    };
    std::mt19937_64 random{1};
    std::lognormal_distribution<double> clip{1.5, 0.8};
    std::string text;
    const double start = static_cast<double>(std::time(nullptr)) - 365.0 * 86400;
    for (std::size_t line = 0; line < LOG_LINES; ++line) {
        const auto& [model, device] = CONFIGURATIONS[line % 6];
        const double audio = std::min(clip(random), 600.0);
        text += std::format(R"({{"t":{:.3f},"model":"{}","device":"{}","proc_s":{:.4f},"audio_s":{:.4f},"words":{}}})",
                            start + static_cast<double>(line) * 60, model, device, 0.2 + 0.1 * audio, audio,
                            static_cast<int>(audio * 2.5));
        text += '\n';
    }
    std::filesystem::create_directories(path.parent_path());
    std::ofstream{path, std::ios::binary | std::ios::trunc} << text;
}

}  // namespace

int main(int argc, char** argv)
{
    const int dictations = argc > 1 ? std::atoi(argv[1]) : 1000;
    const double per_second = argc > 2 ? std::atof(argv[2]) : 10.0;
    const bool speed_shown = !(argc > 3 && std::string{argv[3]} == "hidden");
    if (dictations <= 0 || !(per_second > 0)) {
        std::fprintf(stderr, "usage: bench-soak [DICTATIONS] [PER_SECOND] [hidden]\n");
        return 2;
    }
    g_setenv("GTK_A11Y", "none", FALSE);

    // The private bus unsets DISPLAY; the window needs it.
    const std::string display = to_string(g_getenv("DISPLAY"));
    RefPtr<GTestDBus> bus = take_ref(g_test_dbus_new(G_TEST_DBUS_NONE));
    g_test_dbus_up(bus.get());
    g_setenv("DISPLAY", display.c_str(), TRUE);
    CharPtr made{g_dir_make_tmp("murmel-soak-XXXXXX", nullptr)};
    const std::filesystem::path state = made.get();
    g_setenv("XDG_STATE_HOME", state.c_str(), TRUE);

    demo::DemoService service{demo::DemoOptions{
        .bus_address = g_test_dbus_get_bus_address(bus.get()),
        .state_directory = state.string(),
    }};
    write_long_log(state / "murmel" / "performance.jsonl");

    RefPtr<AdwApplication> application = create_application();
    g_application_register(G_APPLICATION(application.get()), nullptr, nullptr);
    g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
    g_application_activate(G_APPLICATION(application.get()));
    GList* windows = gtk_application_get_windows(GTK_APPLICATION(application.get()));
    std::shared_ptr<MainWindow> main = windows ? main_window_of(GTK_WINDOW(windows->data)) : nullptr;
    auto ready = [&main] { return std::string{gtk_label_get_text(main->overview->state_label.get())} == "Ready"; };
    if (main == nullptr || !iterate_until(ready, std::chrono::seconds{60})) {
        std::fprintf(stderr, "the window did not show a ready service\n");
        return 1;
    }
    if (speed_shown) {
        for (GtkWidget* row = gtk_widget_get_first_child(GTK_WIDGET(main->sidebar.get())); row != nullptr;
             row = gtk_widget_get_next_sibling(row))
            if (std::string{gtk_widget_get_name(row)} == "speed")
                g_signal_emit_by_name(main->sidebar.get(), "row-activated", row);
        iterate_until([&main] { return gtk_widget_get_mapped(main->speed()->root.get()) && !main->speed()->stale; },
                      std::chrono::seconds{60});
    }
    // Let the first frames settle.
    iterate_until([start = Clock::now()] { return Clock::now() - start > std::chrono::seconds{2}; },
                  std::chrono::seconds{10});
    const std::size_t listed_before = listed_dictations(*main->history()).size();
    const double memory_before = resident_mib();

    std::atomic<bool> burst_over{false};
    const auto burst_start = Clock::now();
    std::thread speaker{[&] {
        std::mt19937_64 random{2};
        std::lognormal_distribution<double> clip{1.2, 0.6};
        for (int index = 0; index < dictations; ++index) {
            std::this_thread::sleep_until(burst_start + std::chrono::duration<double>(index / per_second));
            const double audio = clip(random);
            service.dictate(std::format("Dictation number {} of the soak.", index + 1), audio, 0.1 + 0.05 * audio);
        }
        burst_over = true;
    }};
    iterate_until([&burst_over] { return burst_over.load(); }, std::chrono::seconds{3600});
    speaker.join();
    const double burst_seconds = std::chrono::duration<double>(Clock::now() - burst_start).count();

    const auto sent = Clock::now();
    service.set_recording(true);
    const bool shown = iterate_until([&main] { return gtk_widget_get_visible(GTK_WIDGET(main->overview->recording_label.get())); },
                                     std::chrono::seconds{600});
    const double behind = std::chrono::duration<double>(Clock::now() - sent).count();
    const std::size_t listed_after = listed_dictations(*main->history()).size();
    const double memory_after = resident_mib();
    malloc_trim(0);
    const double memory_trimmed = resident_mib();

    std::printf("%d dictations at %.1f a second (%.1f s), Speed page %s over a %zu-line log\n", dictations, per_second,
                burst_seconds, speed_shown ? "shown" : "hidden", LOG_LINES);
    std::printf("  behind at the end: %s\n",
                shown ? std::format("{:.3f} s", behind).c_str() : "the status change never showed (> 600 s)");
    std::printf("  History lists %zu dictations more (of %d)\n", listed_after - listed_before, dictations);
    std::printf("  resident memory: %.1f MiB before, %.1f MiB after (%+.1f MiB); %.1f MiB after malloc_trim\n",
                memory_before, memory_after, memory_after - memory_before, memory_trimmed);

    gtk_window_destroy(GTK_WINDOW(main->window));
    main.reset();
    std::filesystem::remove_all(state);
    g_test_dbus_stop(bus.get());
    static_cast<void>(bus.release());
    return shown ? 0 : 1;
}
