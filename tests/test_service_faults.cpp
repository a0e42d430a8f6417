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

std::size_t count_of(const std::vector<std::string>& calls, const std::string& method)
{
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), method));
}

TEST(ServiceFaults, FrozenServiceHoldsCommandsWithoutFreezingTheWindow)
{
    std::shared_ptr<MainWindow> main = activated_window();
    ASSERT_NE(main, nullptr);
    ChildProcess demo{{MURMEL_DEMO_SERVICE_BINARY, "--address", ApplicationOnPrivateBus::bus_address(), "--log-calls"},
                      ChildOptions{.read_stdout_lines = true}};
    ASSERT_TRUE(demo.started());
    ASSERT_TRUE(iterate_until([&] { return shows_ready_service(*main, "small.en"); }));
    ASSERT_TRUE(iterate_until([&] { return count_of(calls_logged(demo), "GetKeepRecordings") >= 1; }));
    const std::size_t calls_before = calls_logged(demo).size();

    // A command in flight when the service stops answering, and more behind it.
    demo.send_signal(SIGSTOP);
    main->commands.send(command::SetKeepRecordings{false});
    const std::vector<std::string> triggers{"brb", "omw", "ty", "sig", "addr"};
    for (const std::string& trigger : triggers)
        main->commands.send(command::SetSnippet{trigger, "expansion of " + trigger});

    {
        StallMeter meter;
        iterate_until([] { return false; }, 60s);
        std::printf("service frozen for 60 s: longest main-loop stall %lld ms\n",
                    static_cast<long long>(meter.longest().count()));
        // A window waiting on the bus would have stalled for the whole minute.
        EXPECT_LT(meter.longest(), 10s);
    }
    EXPECT_TRUE(shows_ready_service(*main, "small.en")) << "the window lost the service's state meanwhile";

    demo.send_signal(SIGCONT);
    const std::size_t expected_calls = 1 + 2 * triggers.size();   // each snippet is followed by a fresh list
    ASSERT_TRUE(iterate_until([&] { return calls_logged(demo).size() >= calls_before + expected_calls; }, 20s))
        << "commands held during the freeze were lost";
    std::vector<std::string> calls = calls_logged(demo);
    std::vector<std::string> after_freeze(calls.begin() + static_cast<std::ptrdiff_t>(calls_before), calls.end());
    std::vector<std::string> expected{"SetKeepRecordings"};
    for (std::size_t i = 0; i < triggers.size(); ++i) {
        expected.push_back("SetSnippet");
        expected.push_back("ListSnippets");
    }
    after_freeze.resize(expected.size());
    EXPECT_EQ(after_freeze, expected);
    EXPECT_TRUE(shows_ready_service(*main, "small.en"));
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
    void clear() { texts_.clear(); }

private:
    std::vector<std::string> texts_;
    TimeoutSource tick_;
};

TEST(ServiceFaults, ServiceKilledAndStartedAgainFiftyTimes)
{
    std::shared_ptr<MainWindow> main = activated_window();
    ASSERT_NE(main, nullptr);
    ToastReader toasts{main->toasts.get()};
    // No service from an earlier test is left.
    ASSERT_TRUE(iterate_until([&] { return visible_page(*main) == "no-service"; }, 20s));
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
        ASSERT_TRUE(iterate_until(service_shown, 20s));

        // A command sent while the service is here reaches it.
        const std::string trigger = "round " + std::to_string(round);
        main->commands.send(command::SetSnippet{trigger, "expansion"});
        ASSERT_TRUE(iterate_until([&] { return count_of(calls_logged(demo), "SetSnippet") == 1; }, 20s));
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
        ASSERT_TRUE(demo.wait_for_exit(10s));
        ASSERT_TRUE(iterate_until([&] { return visible_page(*main) == "no-service"; }, 20s));

        // One sent while it is away fails with its toast, never silently.
        toasts.clear();
        main->commands.send(command::SetKeepRecordings{false});
        ASSERT_TRUE(iterate_until([&] { return toasts.saw_one_starting_with("SetKeepRecordings: "); }, 20s));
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
