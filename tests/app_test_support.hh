// What the widget and end-to-end tests share: the application registered
// on a private session bus of the test's own, the real main window with the
// test playing the service link, and screenshots rendered by GTK.
#pragma once

#include "glib_glue.hh"
#include "main_window.hh"
#include "test_support.hh"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace murmel::testing_support {

// A private session bus and the program's application registered on it
// once per process, as GTK needs before any application window exists.
class ApplicationOnPrivateBus : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Starting the private bus also unsets DISPLAY; the tests need both.
        const std::string display = to_string(g_getenv("DISPLAY"));
        bus_ = take_ref(g_test_dbus_new(G_TEST_DBUS_NONE));
        g_test_dbus_up(bus_.get());
        if (!display.empty())
            g_setenv("DISPLAY", display.c_str(), TRUE);
        bus_address_ = g_test_dbus_get_bus_address(bus_.get());

        application_ = create_application();
        GError* raw_error = nullptr;
        bool registered = g_application_register(G_APPLICATION(application_.get()), nullptr, &raw_error);
        ErrorPtr error{raw_error};
        ASSERT_TRUE(registered) << error->message;
        ASSERT_FALSE(g_application_get_is_remote(G_APPLICATION(application_.get())));
        // Toasts and page changes land at once.
        g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
    }

    void TearDown() override
    {
        while (GList* windows = gtk_application_get_windows(GTK_APPLICATION(application_.get())))
            gtk_window_destroy(GTK_WINDOW(windows->data));
        application_.reset();
        // GTK (and a running service link) keep their bus connections until
        // the process ends, and finalizing the GTestDBus would wait half a
        // minute for them: stop the daemon and let the object go with the
        // process.
        g_test_dbus_stop(bus_.get());
        static_cast<void>(bus_.release());
    }

    static AdwApplication* application() { return application_.get(); }
    static const std::string& bus_address() { return bus_address_; }

private:
    RefPtr<GTestDBus> bus_;
    static inline RefPtr<AdwApplication> application_;
    static inline std::string bus_address_;
};

// The real main window; the test plays the service link.
class Shell {
public:
    Shell()
    {
        auto [event_sender, event_receiver] = make_channel<ServiceEvent>();
        auto [command_sender, command_receiver] = make_channel<ServiceCommand>();
        link_events_.emplace(std::move(event_sender));
        link_commands_.emplace(std::move(command_receiver));
        main = build_main_window(ApplicationOnPrivateBus::application(), std::move(command_sender), std::move(event_receiver));
        window = GTK_WINDOW(main->window);
        window_watch_ = std::make_unique<WeakWatch>(window);
    }

    // Shows the window and installs the drain, as the program does.
    Shell& start()
    {
        start_main_window(*main, nullptr);
        return *this;
    }

    ~Shell()
    {
        gtk_window_destroy(window);
        main.reset();
        EXPECT_TRUE(iterate_until([this] { return window_watch_->finalized(); }, std::chrono::seconds{2})) << "the window leaked";
    }

    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    void send(ServiceEvent event) { link_events_->send(std::move(event)); }

    // Sends `events` and waits until the drain has applied them: a marker
    // model list goes last, and events are applied in arrival order.
    void deliver(std::vector<ServiceEvent> events)
    {
        for (ServiceEvent& event : events)
            send(std::move(event));
        const std::string marker = "applied-" + std::to_string(++deliveries_);
        send(event::Models{{ModelInfo{marker, ""}}});
        ASSERT_TRUE(iterate_until([&] {
            return main->state->models.size() == 1 && main->state->models.front().name == marker;
        })) << "the drain did not apply the events";
    }

    std::vector<ServiceCommand> take_commands()
    {
        std::vector<ServiceCommand> commands;
        while (std::optional<ServiceCommand> command = link_commands_->try_receive())
            commands.push_back(std::move(*command));
        return commands;
    }

    // What a click on a sidebar row does: select it, activate it.
    void click_sidebar_row(const char* page_name)
    {
        GtkListBoxRow* row = sidebar_row(page_name);
        ASSERT_NE(row, nullptr) << page_name;
        gtk_list_box_select_row(main->sidebar.get(), row);
        g_signal_emit_by_name(main->sidebar.get(), "row-activated", row);
    }

    GtkListBoxRow* sidebar_row(const char* page_name) const
    {
        for (int index = 0; GtkListBoxRow* row = gtk_list_box_get_row_at_index(main->sidebar.get(), index); ++index)
            if (std::string{gtk_widget_get_name(GTK_WIDGET(row))} == page_name)
                return row;
        return nullptr;
    }

    std::string visible_page() const { return gtk_stack_get_visible_child_name(main->pages.get()); }
    std::string header_title() const { return adw_window_title_get_title(main->content_title.get()); }
    std::string content_page_title() const { return adw_navigation_page_get_title(main->content_page.get()); }
    std::string selected_row() const
    {
        GtkListBoxRow* row = gtk_list_box_get_selected_row(main->sidebar.get());
        return row != nullptr ? gtk_widget_get_name(GTK_WIDGET(row)) : "";
    }

    std::shared_ptr<MainWindow> main;
    GtkWindow* window = nullptr;

private:
    std::optional<EventSender> link_events_;
    std::optional<CommandReceiver> link_commands_;
    std::unique_ptr<WeakWatch> window_watch_;
    int deliveries_ = 0;
};

// Screenshots: the window rendered by GTK itself, written as PNG files
// when MURMEL_SCREENSHOT_DIR names a directory.

using RenderNodePtr = std::unique_ptr<GskRenderNode, FreeWith<gsk_render_node_unref>>;

// Waits until the window has painted a frame after now.
inline bool wait_for_paint(GtkWindow* window)
{
    GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window));
    if (clock == nullptr)
        return false;
    bool painted = false;
    gulong handler = connect_signal<GdkFrameClock*>(clock, "after-paint", [&painted](GdkFrameClock*) { painted = true; });
    gtk_widget_queue_draw(GTK_WIDGET(window));
    bool done = iterate_until([&painted] { return painted; });
    g_signal_handler_disconnect(clock, handler);
    return done;
}

inline RefPtr<GdkTexture> render_window(GtkWindow* window)
{
    const int width = gtk_widget_get_width(GTK_WIDGET(window));
    const int height = gtk_widget_get_height(GTK_WIDGET(window));
    RefPtr<GdkPaintable> paintable = take_ref(gtk_widget_paintable_new(GTK_WIDGET(window)));
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable.get(), snapshot, width, height);
    RenderNodePtr node{gtk_snapshot_free_to_node(snapshot)};
    if (!node)
        return nullptr;
    GskRenderer* renderer = gtk_native_get_renderer(GTK_NATIVE(window));
    if (renderer == nullptr)
        return nullptr;
    graphene_rect_t viewport = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
    return take_ref(gsk_renderer_render_texture(renderer, node.get(), &viewport));
}

inline void capture(GtkWindow* window, const char* file_name)
{
    ASSERT_TRUE(wait_for_paint(window));
    RefPtr<GdkTexture> texture = render_window(window);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(gdk_texture_get_width(texture.get()), gtk_widget_get_width(GTK_WIDGET(window)));
    EXPECT_EQ(gdk_texture_get_height(texture.get()), gtk_widget_get_height(GTK_WIDGET(window)));
    if (const char* directory = g_getenv("MURMEL_SCREENSHOT_DIR")) {
        std::filesystem::create_directories(directory);
        std::string path = (std::filesystem::path{directory} / file_name).string();
        EXPECT_TRUE(gdk_texture_save_to_png(texture.get(), path.c_str())) << path;
    }
}

}  // namespace murmel::testing_support
