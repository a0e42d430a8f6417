// The whole program against a dictation service on a private session bus:
// the application as main runs it (activated in this process, with the real
// service link thread) in a real X server, the demo service as a process of
// its own that comes and goes, and a second launch of the real binary.
#include "demo_test_support.hh"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace murmel;
using namespace murmel::testing_support;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

long milliseconds_since(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::unique_ptr<ChildProcess> start_demo_service()
{
    auto demo = std::make_unique<ChildProcess>(
        std::vector<std::string>{MURMEL_DEMO_SERVICE_BINARY, "--address", ApplicationOnPrivateBus::bus_address()});
    EXPECT_TRUE(demo->started());
    return demo;
}

// ---------------------------------------------------------------------------

// First in this file: it needs the application's first activation. The
// service link starts with the window's first frame, so that connecting and
// the first fetch do not compete with building and drawing the window.
TEST(EndToEnd, TheServiceIsAskedOnlyOnceTheWindowIsDrawn)
{
    demo::DemoService service{demo::DemoOptions{.bus_address = ApplicationOnPrivateBus::bus_address()}};
    const Clock::time_point activated = Clock::now();
    std::shared_ptr<MainWindow> main = activated_window();
    ASSERT_NE(main, nullptr);
    GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(main->window));
    ASSERT_NE(clock, nullptr) << "a presented window has its frame clock";

    // Painting comes before "after-paint", where the window lets the link
    // start. Without a frame within half a second the link would start
    // anyway, and a slow first frame (a busy machine, a sanitizer) would
    // leave nothing to check: the test waits for the frame alone.
    ASSERT_TRUE(main->first_frame_deadline.active());
    main->first_frame_deadline.remove();
    bool painted = false;
    std::vector<std::string> calls_before_paint;
    bool link_waited = false;
    bool other_pages_waited = false;
    gulong handler = connect_signal<GdkFrameClock*>(clock, "paint", [&](GdkFrameClock*) {
        if (std::exchange(painted, true))
            return;
        link_waited = !main->news_flowing;
        other_pages_waited = !main->other_pages_are_built();
        calls_before_paint = service.calls();
    });
    ASSERT_TRUE(iterate_until([&] { return painted; }, scaled_limit(20s)));
    g_signal_handler_disconnect(clock, handler);
    EXPECT_TRUE(link_waited) << "news flowed before the first frame";
    EXPECT_TRUE(other_pages_waited) << "pages the first frame does not show were built before it";
    EXPECT_EQ(calls_before_paint, std::vector<std::string>{}) << "the service was asked before the first frame";

    EXPECT_TRUE(iterate_until([&] { return shows_ready_service(*main, "small.en"); }, scaled_limit(20s)));
    std::printf("service shown ready %ld ms after activation\n", milliseconds_since(activated));
    EXPECT_GE(count_calls(service, "GetStatus"), 1u);
}

TEST(EndToEnd, FollowsTheServiceComingAndGoing)
{
    const Clock::time_point activated = Clock::now();
    std::shared_ptr<MainWindow> main = activated_window();
    ASSERT_NE(main, nullptr);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(main->window)));

    // No service on the bus yet.
    ASSERT_TRUE(iterate_until([&] { return visible_page(*main) == "no-service"; }))
        << "still showing " << visible_page(*main);
    std::printf("no-service page shown %ld ms after activation\n", milliseconds_since(activated));

    struct Step {
        const char* what;
        int stop_signal;
    };
    for (const Step& step : {Step{"stopped", SIGTERM}, Step{"killed", SIGKILL}}) {
        SCOPED_TRACE(step.what);
        const Clock::time_point started = Clock::now();
        std::unique_ptr<ChildProcess> demo = start_demo_service();
        EXPECT_TRUE(iterate_until([&] { return shows_ready_service(*main, "small.en"); }))
            << "showing " << visible_page(*main) << ", state \"" << gtk_label_get_text(main->overview->state_label.get())
            << "\", model \"" << gtk_label_get_text(main->overview->model_label.get()) << "\"";
        std::printf("service shown ready %ld ms after its start\n", milliseconds_since(started));

        const Clock::time_point stopped = Clock::now();
        demo->send_signal(step.stop_signal);
        EXPECT_TRUE(demo->wait_for_exit(scaled_limit(10s)));
        EXPECT_TRUE(iterate_until([&] { return visible_page(*main) == "no-service"; }))
            << "still showing " << visible_page(*main);
        std::printf("service %s: no-service page shown %ld ms later\n", step.what, milliseconds_since(stopped));
    }

    // And back once more.
    std::unique_ptr<ChildProcess> demo = start_demo_service();
    EXPECT_TRUE(iterate_until([&] { return shows_ready_service(*main, "small.en"); }));
    demo->send_signal(SIGTERM);
    EXPECT_TRUE(demo->wait_for_exit(scaled_limit(10s)));
    EXPECT_TRUE(iterate_until([&] { return visible_page(*main) == "no-service"; }));
}

TEST(EndToEnd, SecondLaunchPresentsTheRunningWindow)
{
    demo::DemoService service{demo::DemoOptions{.bus_address = ApplicationOnPrivateBus::bus_address()}};
    std::shared_ptr<MainWindow> main = activated_window();
    ASSERT_NE(main, nullptr);
    ASSERT_TRUE(iterate_until([&] { return shows_ready_service(*main, "small.en"); }));
    wait_until_link_is_idle(*main, service);
    service.clear_calls();

    GtkApplication* application = GTK_APPLICATION(ApplicationOnPrivateBus::application());
    GtkWindow* first_window = GTK_WINDOW(main->window);
    int activations = 0;
    gulong counter = connect_signal<GApplication*>(application, "activate",
        [&activations](GApplication*) { ++activations; }, G_CONNECT_AFTER);

    const Clock::time_point launched = Clock::now();
    ChildProcess second{{MURMEL_GUI_BINARY}};
    ASSERT_TRUE(second.started());
    EXPECT_TRUE(second.wait_for_exit(scaled_limit(10s))) << "the second launch kept running";
    EXPECT_TRUE(second.exited_cleanly());
    std::printf("second launch exited after %ld ms\n", milliseconds_since(launched));
    EXPECT_TRUE(iterate_until([&] { return activations == 1; })) << "the running instance was not activated";
    g_signal_handler_disconnect(application, counter);

    GList* windows = gtk_application_get_windows(application);
    ASSERT_EQ(g_list_length(windows), 1u);
    EXPECT_EQ(windows->data, first_window);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(first_window)));

    // One service link only: when the service comes back, exactly one
    // refresh asks for its status.
    service.release_name();
    service.own_name();
    ASSERT_TRUE(iterate_until([&] { return count_calls(service, "GetKeepRecordings") >= 1; }));
    wait_until_link_is_idle(*main, service);
    EXPECT_EQ(count_calls(service, "GetStatus"), 1u);
    // The link is done, but its news may still wait for the window's drain.
    EXPECT_TRUE(iterate_until([&] { return shows_ready_service(*main, "small.en"); }));
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new ApplicationOnPrivateBus);
    return RUN_ALL_TESTS();
}
