// The whole program against a dictation service that misbehaves: the
// application activated in this process with its real service link thread,
// the demo service as a process of its own that the test freezes.
#include "demo_test_support.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

using namespace murmel;
using namespace murmel::testing_support;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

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

// The longest time the main loop went without running a 10 ms timer.
class StallMeter {
public:
    StallMeter()
        : tick_{10ms, [this] {
              const Clock::time_point now = Clock::now();
              longest_ = std::max(longest_, now - last_);
              last_ = now;
              return true;
          }}
    {
    }
    std::chrono::milliseconds longest() const { return std::chrono::duration_cast<std::chrono::milliseconds>(longest_); }

private:
    Clock::time_point last_ = Clock::now();
    Clock::duration longest_{};
    TimeoutSource tick_;
};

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

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new ApplicationOnPrivateBus);
    return RUN_ALL_TESTS();
}
