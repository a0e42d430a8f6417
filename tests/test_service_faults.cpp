// The whole program against a dictation service that misbehaves: the
// application activated in this process with its real service link thread,
// the demo service as a process of its own that the test freezes, or kills
// and starts again.
#include "demo_test_support.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

using namespace murmel;
using namespace murmel::testing_support;
using namespace std::chrono_literals;

namespace {

// The service methods called so far, in order, as the demo service logs them.
std::vector<std::string> calls_logged(const ChildProcess& demo)
{
    constexpr std::string_view prefix = "murmel-demo-service: call ";
    std::vector<std::string> calls;
    for (const std::string& line : demo.stdout_lines())
        if (line.starts_with(prefix))
            calls.push_back(line.substr(prefix.size()));
    return calls;
}

// Waits until the link has done every fetch and command it had queued: a
// second refresh (the window's own at its start, or the one after the
// service's name appeared) may still be running once the card shows the
// service. A command goes in behind them all, and its answer is the only
// one that can clear the flag, since a service keeps recordings until told
// otherwise.
bool link_caught_up(MainWindow& main)
{
    main.state->keep_recordings = true;
    main.commands.send(command::SetKeepRecordings{false});
    return iterate_until([&] { return !main.state->keep_recordings; }, scaled_limit(20s));
}

std::size_t count_of(const std::vector<std::string>& calls, const std::string& method)
{
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), method));
}

// Every toast the window shows, in order: each is read and dismissed as it
// appears, so that the next one in the queue shows at once.
class ToastReader {
public:
    explicit ToastReader(AdwToastOverlay* overlay)
        : tick_{10ms, [this, overlay] {
              if (AdwToast* toast = shown_toast(overlay)) {
                  texts_.emplace_back(adw_toast_get_title(toast));
                  adw_toast_dismiss(toast);
              }
              return true;
          }}
    {
    }
    bool saw_one_starting_with(const std::string& prefix) const
    {
        return std::any_of(texts_.begin(), texts_.end(), [&](const std::string& text) { return text.starts_with(prefix); });
    }
    std::size_t count_containing(const std::string& part) const
    {
        return static_cast<std::size_t>(std::count_if(texts_.begin(), texts_.end(),
                                                      [&](const std::string& text) { return text.find(part) != std::string::npos; }));
    }
    const std::vector<std::string>& texts() const { return texts_; }
    void clear() { texts_.clear(); }

private:
    std::vector<std::string> texts_;
    TimeoutSource tick_;
};

std::string state_text(const MainWindow& main)
{
    return gtk_label_get_text(main.overview->state_label.get());
}

std::string model_line(const MainWindow& main)
{
    return gtk_label_get_text(main.overview->model_label.get());
}

// The card as it reads while the service does not answer: the state, the
// dot in the error style, and the line naming what waits.
bool shows_not_responding(const MainWindow& main, const std::string& method)
{
    return state_text(main) == "Not responding"
        && gtk_widget_has_css_class(GTK_WIDGET(main.overview->dot.get()), "error")
        && model_line(main).starts_with(method + " has not answered for ");
}

// The alarm comes 5 s into a silence. The wait grows with the sanitizers'
// slowdown, but stays short of the stuck call's own end (25 s at the
// least), so that only the alarm can pass it.
const std::chrono::milliseconds ALARM_DEADLINE = std::min<std::chrono::milliseconds>(scaled_limit(15s), 22s);

// Waits until the card says `method` has not answered, and prints, after
// `what`, how long that took from `stopped`.
::testing::AssertionResult alarm_shown(const MainWindow& main, const std::string& method, const char* what,
                                       std::chrono::steady_clock::time_point stopped)
{
    if (!iterate_until([&] { return shows_not_responding(main, method); }, ALARM_DEADLINE))
        return ::testing::AssertionFailure()
            << "the card reads \"" << state_text(main) << "\", \"" << model_line(main) << "\"";
    std::printf("%s: \"%s\" and \"%s\" after %lld ms\n", what, state_text(main).c_str(), model_line(main).c_str(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - stopped).count()));
    return ::testing::AssertionSuccess();
}

TEST(ServiceFaults, FrozenServiceHoldsCommandsWithoutFreezingTheWindow)
{
    std::shared_ptr<MainWindow> main = activated_window();
    ASSERT_NE(main, nullptr);
    ChildProcess demo{{MURMEL_DEMO_SERVICE_BINARY, "--address", ApplicationOnPrivateBus::bus_address(), "--log-calls"},
                      ChildOptions{.read_stdout_lines = true}};
    ASSERT_TRUE(demo.started());
    ASSERT_TRUE(iterate_until([&] { return shows_ready_service(*main, "small.en"); }));
    ASSERT_TRUE(link_caught_up(*main));
    // Its log line too: the lines are read as they come.
    ASSERT_TRUE(iterate_until([&] { return count_of(calls_logged(demo), "SetKeepRecordings") == 1; }));
    const std::size_t calls_before = calls_logged(demo).size();

    // A command in flight when the service stops answering, and more behind it.
    ToastReader toasts{main->toasts.get()};
    demo.send_signal(SIGSTOP);
    ASSERT_TRUE(iterate_until([&] { return demo.stopped(); })) << "the service did not stop";
    main->commands.send(command::SetKeepRecordings{false});
    const std::vector<std::string> triggers{"brb", "omw", "ty", "sig", "addr"};
    for (const std::string& trigger : triggers)
        main->commands.send(command::SetSnippet{trigger, "expansion of " + trigger});

    {
        StallMeter meter;
        const auto stopped = std::chrono::steady_clock::now();
        EXPECT_TRUE(alarm_shown(*main, "SetKeepRecordings", "service frozen", stopped));
        iterate_until([] { return false; }, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                60s - (std::chrono::steady_clock::now() - stopped)));
        std::printf("service frozen for 60 s: longest main-loop stall %lld ms\n",
                    static_cast<long long>(meter.longest().count()));
        // A window waiting on the bus would have stalled for the whole minute.
        EXPECT_LT(meter.longest(), 10s);
    }
    EXPECT_TRUE(shows_not_responding(*main, "SetSnippet")) << "the card reads \"" << model_line(*main) << "\"";
    // Drawn after the measurement: rendering a whole window is a stall of its own.
    capture(GTK_WINDOW(main->window), "not-responding.png");

    demo.send_signal(SIGCONT);
    auto after_freeze = [&] {
        std::vector<std::string> calls = calls_logged(demo);
        return std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(calls_before), calls.end());
    };
    // The last snippet is sent after the service is back, and its list follows it.
    ASSERT_TRUE(iterate_until([&] {
        std::vector<std::string> calls = after_freeze();
        return count_of(calls, "SetSnippet") == triggers.size() && calls.back() == "ListSnippets";
    }, scaled_limit(30s))) << "commands held during the freeze were lost";
    EXPECT_TRUE(iterate_until([&] { return shows_ready_service(*main, "small.en"); }))
        << "the card reads \"" << state_text(*main) << "\", \"" << model_line(*main) << "\"";

    // Each command reached the service, in order; those that gave up on
    // the way said so in their toast, the others fetched the new list.
    std::vector<std::string> commands_arrived;
    for (const std::string& call : after_freeze())
        if (call != "ListSnippets")
            commands_arrived.push_back(call);
    std::vector<std::string> expected{"SetKeepRecordings"};
    expected.insert(expected.end(), triggers.size(), "SetSnippet");
    EXPECT_EQ(commands_arrived, expected);
    EXPECT_TRUE(toasts.saw_one_starting_with("SetKeepRecordings: no reply within 25 s, timed out"));
    const std::size_t snippets_given_up = toasts.count_containing("timed out") - 1;
    EXPECT_EQ(count_of(after_freeze(), "ListSnippets") + snippets_given_up, triggers.size());
    for (const std::string& text : toasts.texts())
        std::printf("toast: %s\n", text.c_str());
}

TEST(ServiceFaults, SlowModelLoadIsNoHangButAStopDuringItIs)
{
    std::shared_ptr<MainWindow> main = activated_window();
    ASSERT_NE(main, nullptr);
    // No service from an earlier test is left.
    ASSERT_TRUE(iterate_until([&] { return visible_page(*main) == "no-service"; }, scaled_limit(20s)));
    ChildProcess demo{{MURMEL_DEMO_SERVICE_BINARY, "--address", ApplicationOnPrivateBus::bus_address(), "--log-calls",
                       "--set-model-time", "20"},
                      ChildOptions{.read_stdout_lines = true}};
    ASSERT_TRUE(demo.started());
    ASSERT_TRUE(iterate_until([&] { return shows_ready_service(*main, "small.en"); }, scaled_limit(20s)));
    ASSERT_TRUE(link_caught_up(*main));

    // Twenty seconds of loading from a service that answers pings meanwhile.
    bool alarmed = false;
    TimeoutSource watch{20ms, [&] {
        alarmed = alarmed || state_text(*main) == "Not responding";
        return true;
    }};
    const auto asked = std::chrono::steady_clock::now();
    main->commands.send(command::SetModel{"tiny.en"});
    // The service's own news of the load shows at once; the command behind
    // the load is answered once it is over.
    main->state->keep_recordings = true;
    main->commands.send(command::SetKeepRecordings{false});
    ASSERT_TRUE(iterate_until([&] { return !main->state->keep_recordings; }, scaled_limit(40s)));
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 20s);
    EXPECT_EQ(model_line(*main), "tiny.en");
    EXPECT_FALSE(alarmed) << "a slow but live service raised the alarm";

    // The same load, with the service stopped two seconds into it.
    main->commands.send(command::SetModel{"base.en"});
    ASSERT_TRUE(iterate_until([&] { return count_of(calls_logged(demo), "SetModel") == 2; }));
    iterate_until([] { return false; }, 2s);
    demo.send_signal(SIGSTOP);
    EXPECT_TRUE(alarm_shown(*main, "SetModel", "stopped during a model load", std::chrono::steady_clock::now()));
    demo.send_signal(SIGCONT);
    EXPECT_TRUE(iterate_until([&] { return state_text(*main) != "Not responding"; }))
        << "the card did not show the service's status again";
    EXPECT_TRUE(iterate_until([&] { return shows_ready_service(*main, "base.en"); }, scaled_limit(40s)));
}

TEST(ServiceFaults, RestartReachesTheServiceManagerAtOnceWhileTheServiceIsStopped)
{
    std::shared_ptr<MainWindow> main = activated_window();
    ASSERT_NE(main, nullptr);
    // No service from an earlier test is left.
    ASSERT_TRUE(iterate_until([&] { return visible_page(*main) == "no-service"; }, scaled_limit(20s)));
    ToastReader toasts{main->toasts.get()};
    std::optional<ChildProcess> demo;
    int started = 0;
    auto start_demo = [&] {
        demo.emplace(std::vector<std::string>{MURMEL_DEMO_SERVICE_BINARY, "--address",
                                              ApplicationOnPrivateBus::bus_address(), "--log-calls"},
                     ChildOptions{.read_stdout_lines = true});
        ++started;
    };
    SystemdStandIn systemd{[&] {
        demo.reset();   // killed, stopped as it is
        // The bus frees the name once it sees the connection go.
        EXPECT_TRUE(iterate_until([&] { return !systemd.name_has_owner(SERVICE_BUS_NAME); }));
        start_demo();
    }};
    start_demo();
    ASSERT_TRUE(iterate_until([&] { return shows_ready_service(*main, "small.en"); }, scaled_limit(20s)));
    // The link waits for nothing when the service stops, so the call named
    // hanging is the test's own.
    ASSERT_TRUE(link_caught_up(*main));

    demo->send_signal(SIGSTOP);
    ASSERT_TRUE(iterate_until([&] { return demo->stopped(); })) << "the service did not stop";
    main->commands.send(command::SetKeepRecordings{false});
    ASSERT_TRUE(alarm_shown(*main, "SetKeepRecordings", "stopped before SetKeepRecordings",
                            std::chrono::steady_clock::now()));

    const auto asked = std::chrono::steady_clock::now();
    main->commands.send(command::RestartService{});
    // Far sooner than the stuck call's 25 s: the restart did not wait behind it.
    ASSERT_TRUE(iterate_until([&] { return !systemd.calls().empty(); }, scaled_limit(10s)));
    std::printf("RestartUnit reached the service manager %lld ms after the request\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           systemd.last_call_time() - asked).count()));
    EXPECT_EQ(systemd.calls(), std::vector<std::string>{"RestartUnit('murmeld.service', 'replace')"});
    // Dropped by the link, or failed by the bus when the stopped service
    // was killed before the link let go: either way, with its toast.
    EXPECT_TRUE(iterate_until([&] { return toasts.saw_one_starting_with("SetKeepRecordings: "); }))
        << "the dropped command failed silently";

    EXPECT_TRUE(iterate_until([&] { return started == 2 && shows_ready_service(*main, "small.en"); }, scaled_limit(30s)))
        << "the card reads \"" << state_text(*main) << "\"";
    EXPECT_TRUE(toasts.saw_one_starting_with("Restarting service…"));
    demo.reset();
    ASSERT_TRUE(iterate_until([&] { return visible_page(*main) == "no-service"; }, scaled_limit(20s)));
}

std::size_t open_files()
{
    const auto entries = std::filesystem::directory_iterator{"/proc/self/fd"};
    return static_cast<std::size_t>(std::distance(std::filesystem::begin(entries), std::filesystem::end(entries)));
}

// The threads that talk to the bus: the service link's own and GDBus's
// worker. GLib's thread pools come and go on their own, so the process's
// whole thread count says nothing about growth.
std::size_t bus_threads()
{
    std::size_t count = 0;
    for (const auto& task : std::filesystem::directory_iterator{"/proc/self/task"}) {
        std::ifstream comm{task.path() / "comm"};
        std::string name;
        std::getline(comm, name);
        if (name == "dbus-worker" || name == "gdbus")
            ++count;
    }
    return count;
}

TEST(ServiceFaults, ServiceKilledAndStartedAgainFiftyTimes)
{
    std::shared_ptr<MainWindow> main = activated_window();
    ASSERT_NE(main, nullptr);
    ToastReader toasts{main->toasts.get()};
    // No service from an earlier test is left.
    ASSERT_TRUE(iterate_until([&] { return visible_page(*main) == "no-service"; }, scaled_limit(20s)));
    // While it pretends dictations, the card shows "Listening…" now and then;
    // the model line stays.
    auto service_shown = [&] {
        return visible_page(*main) == "overview"
            && std::string{gtk_label_get_text(main->overview->model_label.get())} == "small.en";
    };
    std::size_t threads_before = 0;
    std::size_t descriptors_before = 0;

    for (int round = 1; round <= 50; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Signals flow: the service pretends a dictation every 50 ms.
        ChildProcess demo{{MURMEL_DEMO_SERVICE_BINARY, "--address", ApplicationOnPrivateBus::bus_address(),
                           "--log-calls", "--dictate-every", "0.05"},
                          ChildOptions{.read_stdout_lines = true}};
        ASSERT_TRUE(demo.started());
        ASSERT_TRUE(iterate_until(service_shown, scaled_limit(20s)));

        // A command sent while the service is here reaches it.
        const std::string trigger = "round " + std::to_string(round);
        main->commands.send(command::SetSnippet{trigger, "expansion"});
        ASSERT_TRUE(iterate_until([&] { return count_of(calls_logged(demo), "SetSnippet") == 1; }, scaled_limit(20s)));
        // The card shows the service's status again.
        EXPECT_TRUE(iterate_until([&] {
            const std::string state = gtk_label_get_text(main->overview->state_label.get());
            return state == "Ready" || state == "Listening…";
        }));
        if (round == 2) {
            // The link's own threads and connections are set up by now.
            threads_before = bus_threads();
            descriptors_before = open_files();
        }

        demo.send_signal(SIGKILL);
        ASSERT_TRUE(demo.wait_for_exit(scaled_limit(10s)));
        ASSERT_TRUE(iterate_until([&] { return visible_page(*main) == "no-service"; }, scaled_limit(20s)));

        // One sent while it is away fails with its toast, never silently.
        toasts.clear();
        main->commands.send(command::SetKeepRecordings{false});
        ASSERT_TRUE(iterate_until([&] { return toasts.saw_one_starting_with("SetKeepRecordings: "); }, scaled_limit(20s)));
    }
    EXPECT_EQ(threads_before, 2u) << "the service link's thread and GDBus's";
    EXPECT_EQ(bus_threads(), threads_before) << "bus threads grew";
    EXPECT_LE(open_files(), descriptors_before) << "open files grew";
    std::printf("after 50 restarts: %zu bus threads (%zu before), %zu open files (%zu before)\n", bus_threads(),
                threads_before, open_files(), descriptors_before);
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new ApplicationOnPrivateBus);
    return RUN_ALL_TESTS();
}
