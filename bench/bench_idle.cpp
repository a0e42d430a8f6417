// What an idle main window costs, and how soon the service link's news is
// applied: the main loop's wake-ups over ten quiet seconds, and the time from
// an event's send on another thread to its dispatch.
//
// The benchmark plays the service link over the real channel pair, as the
// widget tests do; the link's own thread is not the window's cost.
//
// Run in the build environment with a display:
//     tools/run xvfb-run -a build/bench/bench-idle
#include "glib_glue.hh"
#include "main_window.hh"

#include <adwaita.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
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

double percentile(std::vector<double> values, double fraction)
{
    std::ranges::sort(values);
    return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main()
{
    g_setenv("GTK_A11Y", "none", FALSE);
    RefPtr<GTestDBus> bus = take_ref(g_test_dbus_new(G_TEST_DBUS_NONE));
    const std::string display = to_string(g_getenv("DISPLAY"));
    g_test_dbus_up(bus.get());
    g_setenv("DISPLAY", display.c_str(), TRUE);
    g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);

    RefPtr<AdwApplication> application = create_application();
    g_application_register(G_APPLICATION(application.get()), nullptr, nullptr);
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
