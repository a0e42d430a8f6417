// Closing the window while commands wait: the window goes at once, the
// application runs on until each is delivered or given up (half a minute
// at most), and what did not reach the service is told in a desktop
// notification. The application runs as main runs it, on a private bus
// with the demo service in a process of its own and a stand-in for the
// desktop's notification server.
#include "app_test_support.hh"
#include "dbus/dbus_names.hh"
#include "main_window.hh"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace murmel;
using namespace murmel::testing_support;
using namespace std::chrono_literals;

namespace {

std::string bus_address;

// org.freedesktop.Notifications as far as GApplication uses it: each
// notification's summary and body, recorded as it comes.
class NotificationStandIn {
public:
    NotificationStandIn()
    {
        GError* raw_error = nullptr;
        connection_ = take_ref(g_dbus_connection_new_for_address_sync(
            bus_address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                 | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &raw_error));
        ErrorPtr error{raw_error};
        if (!connection_) {
            ADD_FAILURE() << "notification stand-in: " << error->message;
            return;
        }
        interface_.reset(g_dbus_node_info_new_for_xml(R"(
            <node><interface name="org.freedesktop.Notifications">
              <method name="Notify">
                <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
                <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
                <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
                <arg type="u" direction="out"/>
              </method>
              <method name="CloseNotification"><arg type="u" direction="in"/></method>
              <method name="GetCapabilities"><arg type="as" direction="out"/></method>
            </interface></node>)", nullptr));
        static const GDBusInterfaceVTable vtable = {&NotificationStandIn::on_call, nullptr, nullptr, {}};
        registration_ = g_dbus_connection_register_object(connection_.get(), "/org/freedesktop/Notifications",
                                                          interface_->interfaces[0], &vtable, this, nullptr, nullptr);
        VariantPtr owned = take_variant(g_dbus_connection_call_sync(
            connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
            -1, nullptr, nullptr));
        guint32 answer = 0;
        if (owned)
            g_variant_get(owned.get(), "(u)", &answer);
        EXPECT_EQ(answer, 1u);
    }

    ~NotificationStandIn()
    {
        if (!connection_)
            return;
        g_dbus_connection_unregister_object(connection_.get(), registration_);
        g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
    }

    NotificationStandIn(const NotificationStandIn&) = delete;
    NotificationStandIn& operator=(const NotificationStandIn&) = delete;

    // "summary\nbody" of each notification.
    const std::vector<std::string>& shown() const { return shown_; }

private:
    static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) noexcept
    {
        auto* self = static_cast<NotificationStandIn*>(data);
        if (std::string{method} == "Notify") {
            const char* summary = nullptr;
            const char* body = nullptr;
            g_variant_get_child(parameters, 3, "&s", &summary);
            g_variant_get_child(parameters, 4, "&s", &body);
            self->shown_.push_back(std::string{summary} + "\n" + body);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
        } else if (std::string{method} == "GetCapabilities") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new_parsed("(@as ['body'],)"));
        } else {
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    RefPtr<GDBusConnection> connection_;
    std::unique_ptr<GDBusNodeInfo, FreeWith<g_dbus_node_info_unref>> interface_;
    guint registration_ = 0;
    std::vector<std::string> shown_;
};

std::size_t calls_logged(const ChildProcess& demo, const std::string& method)
{
    const std::string line = "murmel-demo-service: call " + method;
    std::size_t count = 0;
    for (const std::string& each : demo.stdout_lines())
        count += each == line;
    return count;
}

struct QuitRun {
    bool closed = false;
    std::chrono::steady_clock::duration after_close{};   // until the application returned
};

// Runs the application as main does; once the service is shown ready,
// `before_close` sends what it will, then the window closes once
// `ready_to_close` says so. Gives up after two minutes.
QuitRun run_and_close(const std::function<void(MainWindow&)>& before_close,
                      const std::function<bool()>& ready_to_close)
{
    QuitRun run;
    RefPtr<AdwApplication> application = create_application();
    std::optional<TimeoutSource> steps;
    std::optional<TimeoutSource> give_up;
    std::chrono::steady_clock::time_point closed_at;
    connect_signal<GApplication*>(application.get(), "activate", [&](GApplication* activated) {
        GList* windows = gtk_application_get_windows(GTK_APPLICATION(activated));
        ASSERT_NE(windows, nullptr);
        std::weak_ptr<MainWindow> weak_main = main_window_of(GTK_WINDOW(windows->data));
        bool sent = false;
        steps.emplace(50ms, [&, weak_main, sent]() mutable {
            auto main = weak_main.lock();
            if (!main)
                return false;
            if (!sent) {
                if (main->state->status.state != "ready")
                    return true;
                before_close(*main);
                sent = true;
            }
            if (!ready_to_close())
                return true;
            closed_at = std::chrono::steady_clock::now();
            run.closed = true;
            gtk_window_close(GTK_WINDOW(main->window));
            return false;
        });
    });
    give_up.emplace(120s, [&] {
        ADD_FAILURE() << "the application did not end";
        g_application_quit(G_APPLICATION(application.get()));
        return false;
    });
    g_application_run(G_APPLICATION(application.get()), 0, nullptr);
    if (run.closed)
        run.after_close = std::chrono::steady_clock::now() - closed_at;
    return run;
}

TEST(Quit, CommandQueuedBehindALongModelLoadIsDeliveredAfterTheWindowHasGone)
{
    NotificationStandIn notifications;
    ChildProcess demo{{MURMEL_DEMO_SERVICE_BINARY, "--address", bus_address, "--log-calls", "--set-model-time", "20"},
                      ChildOptions{.read_stdout_lines = true}};
    ASSERT_TRUE(demo.started());
    QuitRun run = run_and_close(
        [](MainWindow& main) {
            main.commands.send(command::SetModel{"tiny.en"});
            main.commands.send(command::SetKeepRecordings{false});
        },
        [&] { return calls_logged(demo, "SetModel") == 1; });
    ASSERT_TRUE(run.closed);
    // The load takes 20 s: the application waited for it, and for the
    // setting behind it, and then ended.
    EXPECT_EQ(calls_logged(demo, "SetKeepRecordings"), 1u);
    EXPECT_GE(run.after_close, 15s);
    EXPECT_LT(run.after_close, 31s);
    EXPECT_EQ(notifications.shown(), std::vector<std::string>{});
}

TEST(Quit, WhatAFrozenServiceDidNotGetIsNotifiedAndTheApplicationEndsInTime)
{
    NotificationStandIn notifications;
    ChildProcess demo{{MURMEL_DEMO_SERVICE_BINARY, "--address", bus_address, "--log-calls", "--set-model-time", "20"},
                      ChildOptions{.read_stdout_lines = true}};
    ASSERT_TRUE(demo.started());
    QuitRun run = run_and_close(
        [](MainWindow& main) {
            main.commands.send(command::SetModel{"tiny.en"});
            main.commands.send(command::SetKeepRecordings{false});
        },
        [&] {
            if (calls_logged(demo, "SetModel") != 1)
                return false;
            demo.send_signal(SIGSTOP);
            return true;
        });
    ASSERT_TRUE(run.closed);
    EXPECT_LT(run.after_close, 31s);
    EXPECT_GE(run.after_close, 29s);
    // The stand-in hears the notification on this thread's main loop.
    iterate_until([&] { return !notifications.shown().empty(); }, scaled_limit(5s));
    ASSERT_EQ(notifications.shown().size(), 1u);
    EXPECT_EQ(notifications.shown()[0],
              "Changes not saved\n"
              "These changes did not reach the dictation service:\n"
              "SetModel: no reply within 30 s, timed out\n"
              "SetKeepRecordings: no reply within 30 s, timed out");
    demo.send_signal(SIGCONT);
    EXPECT_EQ(calls_logged(demo, "SetKeepRecordings"), 0u);
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Starting the private bus unsets DISPLAY and XDG_RUNTIME_DIR, which
    // the window needs.
    std::vector<std::pair<const char*, std::string>> display_variables;
    for (const char* name : {"DISPLAY", "XDG_RUNTIME_DIR"})
        if (const char* value = g_getenv(name))
            display_variables.emplace_back(name, value);
    // Static: the stopped bus's object stays reachable until the process
    // ends (finalizing it would wait for GTK's connection to go).
    static GTestDBus* const bus = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus);
    for (const auto& [name, value] : display_variables)
        g_setenv(name, value.c_str(), TRUE);
    bus_address = g_test_dbus_get_bus_address(bus);
    const int result = RUN_ALL_TESTS();
    // GTK keeps its bus connection until the process ends: stop the daemon
    // rather than wait for the connection to go.
    g_test_dbus_stop(bus);
    return result;
}
