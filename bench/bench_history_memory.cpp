// What a long history costs in memory: the whole program (the service link
// thread decoding the reply, the dispatcher, the History page with its list
// shown) against the demo service in a process of its own, once with no
// dictations and once with many, each window in a fresh process.
//
//     tools/run xvfb-run -a build/bench/bench-history-memory [dictations...]
//
// Per window it prints the resident size once the History page is drawn,
// then what malloc holds from the system and what of that is in use, and
// the resident size after malloc_trim: the gap between the two resident
// sizes is freed memory the allocator kept (mostly in the arena of the
// thread that freed or allocated it), the rest is live. The last lines give
// each figure above the empty window's.
#include "bench_history_support.hh"
#include "demo_service.hh"
#include "main_window.hh"
#include "pages/snippets_page.hh"

#include <adwaita.h>
#include <glib-unix.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace murmel;
using namespace murmel::bench;

namespace {

constexpr double MIB = 1024.0 * 1024.0;

// A line of /proc/self/status, in MiB ("VmRSS", "RssAnon").
double status_mib(const std::string& field)
{
    std::ifstream status{"/proc/self/status"};
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field + ":")) {
            std::istringstream value{line.substr(field.size() + 1)};
            double kilobytes = 0;
            value >> kilobytes;
            return kilobytes / 1024.0;
        }
    }
    return 0;
}

// The demo service with `count` dictations until SIGTERM or SIGINT.
int serve(int count)
{
    demo::DemoService service{demo::DemoOptions{.bus_address = to_string(g_getenv("DBUS_SESSION_BUS_ADDRESS")),
                                                .history_size = count}};
    std::printf("ready\n");
    std::fflush(stdout);
    MainLoopPtr loop{g_main_loop_new(nullptr, FALSE)};
    auto quit = [](gpointer data) noexcept -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
    };
    g_unix_signal_add(SIGTERM, quit, loop.get());
    g_unix_signal_add(SIGINT, quit, loop.get());
    g_main_loop_run(loop.get());
    return 0;
}

bool iterate_until(const std::function<bool()>& done)
{
    const auto give_up = Clock::now() + std::chrono::minutes{3};
    while (!done()) {
        if (Clock::now() > give_up)
            return false;
        g_main_context_iteration(nullptr, TRUE);
    }
    return true;
}

// The program's own window against the service on the session bus, until
// the history of `count` dictations and the snippets after it have arrived
// and the History page is drawn; then the figures, one "name value" a line.
int measure_window(int count)
{
    use_test_display_settings();
    RefPtr<AdwApplication> application = create_application();
    if (!g_application_register(G_APPLICATION(application.get()), nullptr, nullptr))
        return 1;
    g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
    g_application_activate(G_APPLICATION(application.get()));
    GList* windows = gtk_application_get_windows(GTK_APPLICATION(application.get()));
    std::shared_ptr<MainWindow> main = windows != nullptr ? main_window_of(GTK_WINDOW(windows->data)) : nullptr;
    if (main == nullptr)
        return 1;

    // Snippets come after the history: once they are shown, so is the history.
    GListModel* items = G_LIST_MODEL(main->history()->items.get());
    const bool arrived = iterate_until([&] {
        return gtk_widget_get_first_child(GTK_WIDGET(main->snippets()->snippets_list.get())) != nullptr
            && g_list_model_get_n_items(items) >= static_cast<guint>(count);
    });
    if (!arrived) {
        std::fprintf(stderr, "the history of %d did not arrive\n", count);
        return 1;
    }
    // The link may fetch the history twice at start (its own first refresh
    // and the window's): measure once it has been quiet for two seconds.
    Clock::time_point last_change = Clock::now();
    connect_signal<GListModel*, guint, guint, guint>(items, "items-changed",
        [&last_change](GListModel*, guint, guint, guint) { last_change = Clock::now(); });
    {
        TimeoutSource tick{std::chrono::milliseconds{100}, [] { return true; }};
        iterate_until([&] { return Clock::now() - last_change > std::chrono::seconds{2}; });
    }
    for (GtkWidget* row = gtk_widget_get_first_child(GTK_WIDGET(main->sidebar.get())); row != nullptr;
         row = gtk_widget_get_next_sibling(row))
        if (std::string{gtk_widget_get_name(row)} == "history")
            g_signal_emit_by_name(main->sidebar.get(), "row-activated", row);
    for (int frame = 0; frame < 3; ++frame)
        wait_for_frame(GTK_WIDGET(main->window));

    const struct mallinfo2 held = mallinfo2();
    std::printf("rss %.1f\n", status_mib("VmRSS"));
    std::printf("rss_anon %.1f\n", status_mib("RssAnon"));
    std::printf("malloc_held %.1f\n", static_cast<double>(held.arena + held.hblkhd) / MIB);
    std::printf("malloc_in_use %.1f\n", static_cast<double>(held.uordblks + held.hblkhd) / MIB);
    malloc_trim(0);
    std::printf("rss_trimmed %.1f\n", status_mib("VmRSS"));
    std::fflush(stdout);
    gtk_window_destroy(GTK_WINDOW(main->window));
    return 0;
}

// Runs `argv` and returns its standard output; the child inherits the
// environment (the private bus).
std::map<std::string, double> run_window(const std::string& self, int count)
{
    std::vector<std::string> arguments{self, "--window", std::to_string(count)};
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    char* out = nullptr;
    gint status = 0;
    GError* raw_error = nullptr;
    g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_CHILD_INHERITS_STDIN, nullptr, nullptr, &out, nullptr,
                 &status, &raw_error);
    ErrorPtr error{raw_error};
    CharPtr output{out};
    std::map<std::string, double> figures;
    if (error || !g_spawn_check_wait_status(status, nullptr)) {
        std::fprintf(stderr, "the window with %d dictations failed\n", count);
        return figures;
    }
    std::istringstream lines{output.get()};
    std::string name;
    double value = 0;
    while (lines >> name >> value)
        figures[name] = value;
    return figures;
}

// The service in a process of its own, so that its memory is not counted.
class ServiceProcess {
public:
    ServiceProcess(const std::string& self, int count)
    {
        std::vector<std::string> arguments{self, "--serve", std::to_string(count)};
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        gint out = -1;
        g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid_,
                                 nullptr, &out, nullptr, nullptr);
        // Its first line says it owns its name.
        char ready[16] = {};
        if (out >= 0) {
            if (read(out, ready, sizeof ready - 1) <= 0)
                std::fprintf(stderr, "the service did not start\n");
            close(out);
        }
    }
    ~ServiceProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            g_spawn_close_pid(pid_);
        }
    }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

private:
    GPid pid_ = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string{argv[1]} == "--serve")
        return serve(std::atoi(argv[2]));
    if (argc == 3 && std::string{argv[1]} == "--window")
        return measure_window(std::atoi(argv[2]));

    std::vector<int> counts{0};
    for (int index = 1; index < argc; ++index)
        counts.push_back(std::atoi(argv[index]));
    if (counts.size() == 1)
        counts.push_back(100000);
    print_load_average();

    // A private bus, and no performance log: only the history differs.
    const std::string display = to_string(g_getenv("DISPLAY"));
    RefPtr<GTestDBus> bus = take_ref(g_test_dbus_new(G_TEST_DBUS_NONE));
    g_test_dbus_up(bus.get());
    g_setenv("DISPLAY", display.c_str(), TRUE);
    CharPtr state_directory{g_dir_make_tmp("murmel-bench-XXXXXX", nullptr)};
    g_setenv("XDG_STATE_HOME", state_directory.get(), TRUE);
    const std::string self = CharPtr{g_file_read_link("/proc/self/exe", nullptr)}.get();

    std::printf("%-12s %10s %10s %14s %14s %14s\n", "dictations", "RSS MiB", "anon MiB", "malloc held", "malloc in use",
                "RSS trimmed");
    std::map<std::string, double> empty;
    for (int count : counts) {
        std::map<std::string, double> figures;
        {
            ServiceProcess service{self, count};
            figures = run_window(self, count);
        }
        if (figures.empty())
            return 1;
        if (count == 0)
            empty = figures;
        std::printf("%-12d %10.1f %10.1f %14.1f %14.1f %14.1f\n", count, figures["rss"], figures["rss_anon"],
                    figures["malloc_held"], figures["malloc_in_use"], figures["rss_trimmed"]);
        if (count != 0 && !empty.empty())
            std::printf("%-12s %+10.1f %+10.1f %+14.1f %+14.1f %+14.1f   (%.0f bytes a dictation above the empty window)\n",
                        "  above 0", figures["rss"] - empty["rss"], figures["rss_anon"] - empty["rss_anon"],
                        figures["malloc_held"] - empty["malloc_held"], figures["malloc_in_use"] - empty["malloc_in_use"],
                        figures["rss_trimmed"] - empty["rss_trimmed"], (figures["rss"] - empty["rss"]) * MIB / count);
        std::fflush(stdout);
    }
    g_test_dbus_down(bus.get());
    g_rmdir(state_directory.get());
    return 0;
}
