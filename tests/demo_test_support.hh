// What the end-to-end tests share: the program's own window, activated as
// main activates it (with the real service link), the demo service on the
// private bus and its log of calls, and a meter of main-loop stalls.
#pragma once

#include "app_test_support.hh"
#include "dbus/dbus_names.hh"
#include "demo_service.hh"
#include "main_window.hh"
#include "pages/snippets_page.hh"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace murmel::testing_support {

// The main window, activating the application the first time.
inline std::shared_ptr<MainWindow> activated_window()
{
    GtkApplication* application = GTK_APPLICATION(ApplicationOnPrivateBus::application());
    if (gtk_application_get_windows(application) == nullptr)
        g_application_activate(G_APPLICATION(application));
    GList* windows = gtk_application_get_windows(application);
    return windows != nullptr ? main_window_of(GTK_WINDOW(windows->data)) : nullptr;
}

inline std::string visible_page(const MainWindow& main)
{
    const char* name = gtk_stack_get_visible_child_name(main.pages.get());
    return name != nullptr ? name : "";
}

inline bool shows_ready_service(const MainWindow& main, const char* model)
{
    return visible_page(main) == "overview" && std::string{gtk_label_get_text(main.overview->state_label.get())} == "Ready"
        && std::string{gtk_label_get_text(main.overview->model_label.get())} == model;
}

inline std::size_t count_calls(const demo::DemoService& service, const std::string& method)
{
    std::vector<std::string> calls = service.calls();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), method));
}

// Sends a command through the window's own sender and waits until the
// service has it: every command and refresh the link had queued before is
// then done.
inline void wait_until_link_is_idle(MainWindow& main, demo::DemoService& service)
{
    const std::size_t before = count_calls(service, "SetKeepRecordings");
    main.commands.send(command::SetKeepRecordings{true});
    ASSERT_TRUE(iterate_until([&] { return count_calls(service, "SetKeepRecordings") > before; }));
}

inline demo::DemoOptions demo_on_private_bus()
{
    return demo::DemoOptions{.bus_address = ApplicationOnPrivateBus::bus_address()};
}

// What a click on the sidebar row of `page_name` does.
inline void open_page(MainWindow& main, const char* page_name)
{
    for (GtkWidget* row : children_of(GTK_WIDGET(main.sidebar.get())))
        if (std::string{gtk_widget_get_name(row)} == page_name)
            g_signal_emit_by_name(main.sidebar.get(), "row-activated", row);
    ASSERT_EQ(visible_page(main), page_name);
}

// The window showing the demo service, ready, with everything fetched.
inline std::shared_ptr<MainWindow> window_on(demo::DemoService& service)
{
    std::shared_ptr<MainWindow> main = activated_window();
    EXPECT_NE(main, nullptr);
    if (main == nullptr)
        return nullptr;
    open_page(*main, "overview");
    EXPECT_TRUE(iterate_until([&] { return shows_ready_service(*main, "small.en"); }));
    wait_until_link_is_idle(*main, service);
    service.clear_calls();
    return main;
}

// The arguments of the last call of `method`, as GVariant text.
inline std::string last_arguments(const demo::DemoService& service, const std::string& method)
{
    std::string printed;
    for (const demo::ReceivedCall& call : service.calls_with_arguments())
        if (call.method == method)
            printed = CharPtr{g_variant_print(call.parameters.get(), FALSE)}.get();
    return printed;
}

// The Snippets page as a person reads it: each row's trigger and
// expansion, and its delete button.
struct ShownSnippet {
    std::string trigger;
    std::string expansion;
    GtkWidget* delete_button;
};

inline std::vector<ShownSnippet> shown_snippets(const SnippetsPage& page)
{
    std::vector<ShownSnippet> shown;
    for (GtkWidget* row : children_of(GTK_WIDGET(page.snippets_list.get()))) {
        std::vector<GtkWidget*> parts = children_of(gtk_list_box_row_get_child(GTK_LIST_BOX_ROW(row)));
        shown.push_back({label_text(GTK_LABEL(parts.at(0))), label_text(GTK_LABEL(parts.at(2))), parts.at(3)});
    }
    return shown;
}

inline std::vector<std::string> shown_triggers(const SnippetsPage& page)
{
    std::vector<std::string> triggers;
    for (const ShownSnippet& snippet : shown_snippets(page))
        triggers.push_back(snippet.trigger);
    return triggers;
}

// systemd's user manager, as far as the window uses it: "RestartUnit" on
// the private bus, recorded as it arrives and answered at once; the
// restart itself is `restart`, run on this thread's main loop just after.
class SystemdStandIn {
public:
    explicit SystemdStandIn(std::function<void()> restart) : restart_{std::move(restart)}
    {
        GError* raw_error = nullptr;
        connection_ = take_ref(g_dbus_connection_new_for_address_sync(
            ApplicationOnPrivateBus::bus_address().c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                 | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &raw_error));
        ErrorPtr error{raw_error};
        if (!connection_) {
            ADD_FAILURE() << "systemd stand-in: " << error->message;
            return;
        }
        interface_.reset(g_dbus_node_info_new_for_xml(R"(
            <node><interface name="org.freedesktop.systemd1.Manager">
              <method name="RestartUnit">
                <arg name="name" type="s" direction="in"/><arg name="mode" type="s" direction="in"/>
                <arg name="job" type="o" direction="out"/>
              </method>
            </interface></node>)", nullptr));
        static const GDBusInterfaceVTable vtable = {&SystemdStandIn::on_call, nullptr, nullptr, {}};
        registration_ = g_dbus_connection_register_object(connection_.get(), SYSTEMD_OBJECT_PATH,
                                                          interface_->interfaces[0], &vtable, this, nullptr, nullptr);
        EXPECT_NE(registration_, 0u);
        VariantPtr owned = take_variant(g_dbus_connection_call_sync(
            connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", SYSTEMD_BUS_NAME, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            nullptr));
        guint32 answer = 0;
        if (owned)
            g_variant_get(owned.get(), "(u)", &answer);
        EXPECT_EQ(answer, 1u) << "another connection plays systemd";
    }

    ~SystemdStandIn()
    {
        restarting_.remove();
        if (!connection_)
            return;
        if (registration_ != 0)
            g_dbus_connection_unregister_object(connection_.get(), registration_);
        g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
    }

    SystemdStandIn(const SystemdStandIn&) = delete;
    SystemdStandIn& operator=(const SystemdStandIn&) = delete;

    bool name_has_owner(const char* name) const
    {
        VariantPtr reply = take_variant(g_dbus_connection_call_sync(
            connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            nullptr));
        gboolean has_owner = FALSE;
        if (reply)
            g_variant_get(reply.get(), "(b)", &has_owner);
        return has_owner != FALSE;
    }

    // Each call as "RestartUnit('murmeld.service', 'replace')", and when it came.
    const std::vector<std::string>& calls() const { return calls_; }
    std::chrono::steady_clock::time_point last_call_time() const { return last_call_time_; }

private:
    static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) noexcept
    {
        auto* self = static_cast<SystemdStandIn*>(data);
        CharPtr arguments{g_variant_print(parameters, FALSE)};
        self->calls_.push_back(std::string{method} + arguments.get());
        self->last_call_time_ = std::chrono::steady_clock::now();
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", "/org/freedesktop/systemd1/job/1"));
        self->restarting_ = TimeoutSource{std::chrono::milliseconds{0}, [self] {
            self->restart_();
            return false;
        }};
    }

    std::function<void()> restart_;
    RefPtr<GDBusConnection> connection_;
    std::unique_ptr<GDBusNodeInfo, FreeWith<g_dbus_node_info_unref>> interface_;
    guint registration_ = 0;
    std::vector<std::string> calls_;
    std::chrono::steady_clock::time_point last_call_time_;
    TimeoutSource restarting_;
};

// The longest time the main loop went without running a 10 ms timer.
class StallMeter {
    using Clock = std::chrono::steady_clock;

public:
    StallMeter()
        : tick_{std::chrono::milliseconds{10}, [this] {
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

}  // namespace murmel::testing_support
