// What an idle main window costs, and how soon the service link's news is
// applied: the wake-ups of every thread of the process (the main loop, the
// service link's, GDBus's) over twenty quiet seconds with the real link
// connected to the demo service (in a process of its own), and the time
// from an event's send on another thread to its dispatch.
//
// Run in the build environment with a display:
//     tools/run xvfb-run -a build/bench/bench-idle
#include "demo_service.hh"
#include "glib_glue.hh"
#include "main_window.hh"

#include <glib-unix.h>

#include <adwaita.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace murmel;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<long> polls{0};

gint counting_poll(GPollFD* fds, guint count, gint timeout) noexcept
{
    ++polls;
    return g_poll(fds, count, timeout);
}

// Runs the default context for `duration`, blocking between events; the one
// timer that ends the wait is the only wake-up of our making.
long wake_ups_over(std::chrono::seconds duration)
{
    bool over = false;
    TimeoutSource end{duration, [&over] { over = true; return false; }};
    const long before = polls;
    while (!over)
        g_main_context_iteration(nullptr, TRUE);
    return polls - before - 1;
}

// Voluntary context switches of each thread of this process, by thread id:
// each is a sleep of that thread, so one wake-up. (Involuntary ones are the
// machine's other work putting it aside.)
std::map<std::string, std::pair<std::string, long>> thread_switches()
{
    std::map<std::string, std::pair<std::string, long>> threads;
    for (const auto& task : std::filesystem::directory_iterator{"/proc/self/task"}) {
        std::ifstream status{task.path() / "status"};
        std::string line;
        std::string name;
        long switches = 0;
        while (std::getline(status, line)) {
            if (line.starts_with("Name:"))
                name = line.substr(line.find_first_not_of(" \t", 5));
            else if (line.starts_with("voluntary_ctxt_switches:"))
                switches += std::stol(line.substr(line.find(':') + 1));
        }
        threads[task.path().filename().string()] = {name, switches};
    }
    return threads;
}

// The demo service until SIGTERM.
int serve()
{
    demo::DemoService service{demo::DemoOptions{.bus_address = to_string(g_getenv("DBUS_SESSION_BUS_ADDRESS"))}};
    std::printf("ready\n");
    std::fflush(stdout);
    MainLoopPtr loop{g_main_loop_new(nullptr, FALSE)};
    g_unix_signal_add(SIGTERM, [](gpointer data) noexcept -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
    }, loop.get());
    g_main_loop_run(loop.get());
    return 0;
}

// The application as main starts it, its link connected to the service;
// every thread's wake-ups over twenty idle seconds.
void measure_whole_process(AdwApplication* application, const char* program)
{
    RefPtr<GSubprocess> demo = take_ref(g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, nullptr, program, "--serve",
                                                         nullptr));
    RefPtr<GDataInputStream> output = take_ref(g_data_input_stream_new(g_subprocess_get_stdout_pipe(demo.get())));
    CharPtr ready{g_data_input_stream_read_line(output.get(), nullptr, nullptr, nullptr)};

    g_application_activate(G_APPLICATION(application));
    GList* windows = gtk_application_get_windows(GTK_APPLICATION(application));
    std::shared_ptr<MainWindow> main = main_window_of(GTK_WINDOW(windows->data));
    const auto give_up = Clock::now() + std::chrono::seconds{60};
    while (main->state->status.state != "ready" && Clock::now() < give_up)
        g_main_context_iteration(nullptr, TRUE);
    // Let the start-up work and the first fetches settle.
    wake_ups_over(std::chrono::seconds{3});

    const auto before = thread_switches();
    g_main_context_set_poll_func(nullptr, &counting_poll);
    const long idle = wake_ups_over(std::chrono::seconds{20});
    g_main_context_set_poll_func(nullptr, g_poll);
    const auto after = thread_switches();
    std::printf("Idle window with the service link, 20 s: %ld main-loop wake-ups\n", idle);
    long total = 0;
    for (const auto& [id, thread] : after) {
        auto earlier = before.find(id);
        const long switches = thread.second - (earlier != before.end() ? earlier->second.second : 0);
        total += switches;
        std::printf("  thread %s (%s): %ld wake-ups\n", id.c_str(), thread.first.c_str(), switches);
    }
    // The one timer that ends the measurement wakes the main thread itself.
    std::printf("All threads, 20 s: %ld wake-ups (%.1f a minute)\n", total, total * 3.0);

    gtk_window_destroy(GTK_WINDOW(main->window));
    main.reset();
    // The link ends once the window's commands are gone.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_subprocess_send_signal(demo.get(), SIGTERM);
    g_subprocess_wait(demo.get(), nullptr, nullptr);
}

double percentile(std::vector<double> values, double fraction)
{
    std::ranges::sort(values);
    return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string{argv[1]} == "--serve")
        return serve();
    g_setenv("GTK_A11Y", "none", FALSE);
    RefPtr<GTestDBus> bus = take_ref(g_test_dbus_new(G_TEST_DBUS_NONE));
    const std::string display = to_string(g_getenv("DISPLAY"));
    g_test_dbus_up(bus.get());
    g_setenv("DISPLAY", display.c_str(), TRUE);

    RefPtr<AdwApplication> application = create_application();
    g_application_register(G_APPLICATION(application.get()), nullptr, nullptr);
    g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
    measure_whole_process(application.get(), argv[0]);

    // The window alone, the link played over the real channel pair.
    auto [event_sender, event_receiver] = make_channel<ServiceEvent>();
    auto [command_sender, command_receiver] = make_channel<ServiceCommand>();
    std::shared_ptr<MainWindow> main =
        build_main_window(application.get(), std::move(command_sender), std::move(event_receiver));
    start_main_window(*main, nullptr);
    while (!gtk_widget_get_mapped(GTK_WIDGET(main->window)))
        g_main_context_iteration(nullptr, TRUE);
    // Let the first frames and the start-up work settle.
    wake_ups_over(std::chrono::seconds{2});

    g_main_context_set_poll_func(nullptr, &counting_poll);
    const long idle = wake_ups_over(std::chrono::seconds{10});
    std::printf("Idle window, 10 s: %ld main-loop wake-ups (%.1f a second)\n", idle, idle / 10.0);

    // Events one at a time from another thread, as the link sends them.
    std::vector<double> latencies;
    for (int round = 0; round < 200; ++round) {
        const std::string marker = "model-" + std::to_string(round);
        std::atomic<Clock::rep> sent_at{0};
        std::thread sender{[&event_sender, &sent_at, marker] {
            sent_at = Clock::now().time_since_epoch().count();
            event_sender.send(event::Models{{ModelInfo{marker, ""}}});
        }};
        while (main->state->models.empty() || main->state->models.front().name != marker)
            g_main_context_iteration(nullptr, TRUE);
        const Clock::time_point applied_at = Clock::now();
        sender.join();
        const Clock::time_point sent{Clock::duration{sent_at.load()}};
        latencies.push_back(std::chrono::duration<double, std::milli>(applied_at - sent).count());
    }
    std::printf("Event to dispatch, 200 events: median %.3f ms, p90 %.3f ms, max %.3f ms\n",
                percentile(latencies, 0.5), percentile(latencies, 0.9), percentile(latencies, 1.0));

    g_main_context_set_poll_func(nullptr, g_poll);
    gtk_window_destroy(GTK_WINDOW(main->window));
    main.reset();
    // The application keeps its bus connection until the process ends; stop
    // the daemon rather than wait for the connection to go.
    g_test_dbus_stop(bus.get());
    static_cast<void>(bus.release());
    return 0;
}
