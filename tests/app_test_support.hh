// What the widget and end-to-end tests share: the application registered
// on a private session bus of the test's own, the real main window driven
// as the service link would drive it, widget look-ups, screenshots and
// child processes.
#pragma once

#include "glib_glue.hh"
#include "main_window.hh"
#include "snapshot.hh"
#include "test_support.hh"

#include <gdk/wayland/gdkwayland.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <format>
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
        // Starting the private bus also unsets DISPLAY, and XDG_RUNTIME_DIR,
        // where a Wayland display has its socket; the tests need both the
        // bus and the display.
        std::vector<std::pair<const char*, std::string>> display_variables;
        for (const char* name : {"DISPLAY", "XDG_RUNTIME_DIR"})
            if (const char* value = g_getenv(name))
                display_variables.emplace_back(name, value);
        bus_ = take_ref(g_test_dbus_new(G_TEST_DBUS_NONE));
        g_test_dbus_up(bus_.get());
        for (const auto& [name, value] : display_variables)
            g_setenv(name, value.c_str(), TRUE);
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
        // A window's service link ends once it has delivered what the window
        // queued, and its thread is joined on this loop: a thread must not
        // end the process finished but unjoined.
        iterate_until([] { return !runs_thread_named("dbus-worker"); }, scaled_limit(std::chrono::seconds{40}));
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        // GTK (and a running service link) keep their bus connections until
        // the process ends, and finalizing the GTestDBus would wait half a
        // minute for them: stop the daemon and keep the object until the
        // process ends.
        g_test_dbus_stop(bus_.get());
        stopped_bus_ = bus_.release();
    }

    static AdwApplication* application() { return application_.get(); }
    static const std::string& bus_address() { return bus_address_; }

private:
    RefPtr<GTestDBus> bus_;
    static inline RefPtr<AdwApplication> application_;
    // Kept, unfinalized, for the rest of the process (see TearDown).
    static inline GTestDBus* stopped_bus_ = nullptr;
    static inline std::string bus_address_;
};

// ---------------------------------------------------------------------------
// The main window, with the test as its service link

template<typename T>
inline bool holds(const ServiceCommand& command)
{
    return std::holds_alternative<T>(command);
}

// A command as one line of text, for comparing what was sent.
inline std::string describe(const ServiceCommand& command)
{
    auto flag = [](bool value) { return std::string{value ? "true" : "false"}; };
    return std::visit(overloaded{
        [](const command::SetModel& c) { return "SetModel " + c.model; },
        [](const command::SetDevice& c) { return "SetDevice " + c.device; },
        [](const command::SetComputeType& c) { return "SetComputeType " + c.compute_type; },
        [](const command::SetBeamSize& c) { return "SetBeamSize " + std::to_string(c.beam_size); },
        [](const command::SetLanguage& c) { return "SetLanguage \"" + c.language + "\""; },
        [&](const command::SetFillerWordRemoval& c) { return "SetFillerWordRemoval " + flag(c.enabled); },
        [](const command::SetSnippet& c) { return "SetSnippet \"" + c.trigger + "\" \"" + c.expansion + "\""; },
        [](const command::DeleteSnippet& c) { return "DeleteSnippet \"" + c.trigger + "\""; },
        [&](const command::SignIn& c) {
            return "SignIn \"" + c.email + "\" \"" + c.password + "\" " + flag(c.create_account);
        },
        [](const command::SignOut&) { return std::string{"SignOut"}; },
        [&](const command::SetSync& c) { return "SetSync " + flag(c.enabled); },
        [](const command::CorrectTranscript& c) { return "CorrectTranscript " + c.text; },
        [&](const command::SetKeepRecordings& c) { return "SetKeepRecordings " + flag(c.keep); },
        [](const command::DeleteRecordings&) { return std::string{"DeleteRecordings"}; },
        [](const command::RestartService&) { return std::string{"RestartService"}; },
        [](const command::RefreshAll&) { return std::string{"RefreshAll"}; },
    }, command);
}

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
        EXPECT_TRUE(iterate_until([this] { return window_watch_->finalized(); }, scaled_limit(std::chrono::seconds{2}))) << "the window leaked";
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

    // The commands sent since the last look, one line each.
    std::vector<std::string> sent()
    {
        std::vector<std::string> lines;
        for (const ServiceCommand& command : take_commands())
            lines.push_back(describe(command));
        return lines;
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

// ---------------------------------------------------------------------------
// Widget helpers

inline GtkWidget* find_widget(GtkWidget* root, const std::function<bool(GtkWidget*)>& matches)
{
    if (matches(root))
        return root;
    for (GtkWidget* child = gtk_widget_get_first_child(root); child != nullptr; child = gtk_widget_get_next_sibling(child))
        if (GtkWidget* found = find_widget(child, matches))
            return found;
    return nullptr;
}

inline GtkWidget* find_of_type(GtkWidget* root, GType type)
{
    return find_widget(root, [type](GtkWidget* widget) { return G_TYPE_CHECK_INSTANCE_TYPE(widget, type); });
}

inline std::vector<GtkWidget*> children_of(GtkWidget* parent)
{
    std::vector<GtkWidget*> children;
    for (GtkWidget* child = gtk_widget_get_first_child(parent); child != nullptr; child = gtk_widget_get_next_sibling(child))
        children.push_back(child);
    return children;
}

inline std::string label_text(GtkLabel* label)
{
    return gtk_label_get_text(label);
}

// The preferences row (combo, entry, switch, spin or action row) titled
// `title`.
inline GtkWidget* find_row(GtkWidget* root, const char* title)
{
    return find_widget(root, [title](GtkWidget* widget) {
        return ADW_IS_PREFERENCES_ROW(widget) && std::string{adw_preferences_row_get_title(ADW_PREFERENCES_ROW(widget))} == title;
    });
}

inline GtkWidget* find_button(GtkWidget* root, const char* label)
{
    return find_widget(root, [label](GtkWidget* widget) {
        const char* text = GTK_IS_BUTTON(widget) ? gtk_button_get_label(GTK_BUTTON(widget)) : nullptr;
        return text != nullptr && std::string{text} == label;
    });
}

// The toplevel windows of `type` that GTK holds now.
inline std::vector<GtkWindow*> toplevels_of_type(GType type)
{
    std::vector<GtkWindow*> found;
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint index = 0; index < g_list_model_get_n_items(toplevels); ++index) {
        RefPtr<GObject> item = take_ref(G_OBJECT(g_list_model_get_item(toplevels, index)));
        if (G_TYPE_CHECK_INSTANCE_TYPE(item.get(), type))
            found.push_back(GTK_WINDOW(item.get()));
    }
    return found;
}

// What the Escape key does to `widget`: runs the shortcut its controllers
// bind to Escape. False when there is none.
inline bool press_escape(GtkWidget* widget)
{
    RefPtr<GListModel> controllers = take_ref(gtk_widget_observe_controllers(widget));
    for (guint index = 0; index < g_list_model_get_n_items(controllers.get()); ++index) {
        RefPtr<GObject> controller = take_ref(G_OBJECT(g_list_model_get_item(controllers.get(), index)));
        if (!GTK_IS_SHORTCUT_CONTROLLER(controller.get()))
            continue;
        GListModel* shortcuts = G_LIST_MODEL(controller.get());
        for (guint position = 0; position < g_list_model_get_n_items(shortcuts); ++position) {
            RefPtr<GtkShortcut> shortcut = take_ref(GTK_SHORTCUT(g_list_model_get_item(shortcuts, position)));
            GtkShortcutTrigger* trigger = gtk_shortcut_get_trigger(shortcut.get());
            if (GTK_IS_KEYVAL_TRIGGER(trigger) && gtk_keyval_trigger_get_keyval(GTK_KEYVAL_TRIGGER(trigger)) == GDK_KEY_Escape
                && gtk_keyval_trigger_get_modifiers(GTK_KEYVAL_TRIGGER(trigger)) == 0)
                return gtk_shortcut_action_activate(gtk_shortcut_get_action(shortcut.get()), GTK_SHORTCUT_ACTION_EXCLUSIVE,
                                                    widget, gtk_shortcut_get_arguments(shortcut.get()));
        }
    }
    return false;
}

// Opens a menu button's popover, as a click on the button does, and returns
// it. Wayland gives the input grab of a popover that hides on an outside
// click only for a real click, which a test cannot make; without it the
// compositor never shows the popover. There it opens without the grab.
inline GtkPopover* open_popover(GtkMenuButton* button)
{
    gtk_menu_button_popup(button);   // builds the popover on first use
    GtkPopover* popover = gtk_menu_button_get_popover(button);
    if (popover != nullptr && GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(GTK_WIDGET(button)))
        && gtk_popover_get_autohide(popover)) {
        gtk_popover_popdown(popover);
        gtk_popover_set_autohide(popover, FALSE);
        gtk_popover_popup(popover);
    }
    return popover;
}

// Destroys a window the test opened and tells whether it was finalized.
inline bool destroy_window(GtkWindow* window)
{
    WeakWatch watch{window};
    gtk_window_destroy(window);
    return iterate_until([&watch] { return watch.finalized(); }, scaled_limit(std::chrono::seconds{2}));
}

struct Margins {
    int start, end, top, bottom;
    bool operator==(const Margins&) const = default;
};

inline Margins margins_of(GtkWidget* widget)
{
    return {gtk_widget_get_margin_start(widget), gtk_widget_get_margin_end(widget),
            gtk_widget_get_margin_top(widget), gtk_widget_get_margin_bottom(widget)};
}

// The toast the overlay shows now, or nullptr.
inline AdwToast* shown_toast(AdwToastOverlay* overlay)
{
    GtkWidget* toast_widget = find_widget(GTK_WIDGET(overlay), [](GtkWidget* widget) {
        return std::string{G_OBJECT_TYPE_NAME(widget)} == "AdwToastWidget" && gtk_widget_get_mapped(widget);
    });
    if (toast_widget == nullptr)
        return nullptr;
    AdwToast* toast = nullptr;
    g_object_get(toast_widget, "toast", &toast, nullptr);
    RefPtr<AdwToast> our_reference = take_ref(toast);   // the overlay keeps its own
    return toast;
}

// The text a person reads in the toast now shown.
inline std::string shown_toast_text(AdwToastOverlay* overlay)
{
    GtkWidget* toast_widget = find_widget(GTK_WIDGET(overlay), [](GtkWidget* widget) {
        return std::string{G_OBJECT_TYPE_NAME(widget)} == "AdwToastWidget" && gtk_widget_get_mapped(widget);
    });
    if (toast_widget == nullptr)
        return {};
    GtkWidget* label = find_of_type(toast_widget, GTK_TYPE_LABEL);
    return label != nullptr ? label_text(GTK_LABEL(label)) : std::string{};
}

// ---------------------------------------------------------------------------
// Screenshots: a window rendered by GTK itself, read pixel by pixel, and
// written as a PNG file when MURMEL_SCREENSHOT_DIR names a directory.

// The scale a window must get on this run's screen: GDK_SCALE when the run
// sets it (the scale-2 tests), else 1. A backend that ignores GDK_SCALE
// would otherwise pass those tests at scale 1.
inline int expected_screen_scale()
{
    const char* setting = g_getenv("GDK_SCALE");
    return setting != nullptr ? static_cast<int>(g_ascii_strtoll(setting, nullptr, 10)) : 1;
}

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
    std::string error;
    RefPtr<GdkTexture> texture = murmel::render_window(window, error);
    EXPECT_TRUE(texture) << error;
    return texture;
}

// A colour as drawn, each part 0…1 and not premultiplied.
struct Rgba {
    float red = 0, green = 0, blue = 0, alpha = 0;
};

// The window as its renderer draws it at the moment of construction, in
// device pixels; positions are asked for in the window's own pixels.
class WindowPixels {
public:
    explicit WindowPixels(GtkWindow* window)
        : window_{window}, scale_{gtk_widget_get_scale_factor(GTK_WIDGET(window))}
    {
        RefPtr<GdkTexture> texture = render_window(window);
        if (!texture)
            return;
        width_ = gdk_texture_get_width(texture.get());
        height_ = gdk_texture_get_height(texture.get());
        bytes_.resize(static_cast<std::size_t>(width_) * height_ * 4);
        gdk_texture_download(texture.get(), bytes_.data(), static_cast<gsize>(width_) * 4);
        texture_ = std::move(texture);
    }

    GdkTexture* texture() const { return texture_.get(); }

    Rgba at(int x, int y) const { return at_device(x * scale_, y * scale_); }

    Rgba at_device(int x, int y) const
    {
        if (x < 0 || y < 0 || x >= width_ || y >= height_)
            return {};
        // Cairo's ARGB32 in memory order: blue, green, red, alpha (premultiplied).
        const guchar* pixel = &bytes_[(static_cast<std::size_t>(y) * width_ + x) * 4];
        const float alpha = pixel[3] / 255.0f;
        auto part = [alpha](guchar value) { return alpha > 0 ? value / 255.0f / alpha : 0.0f; };
        return {part(pixel[2]), part(pixel[1]), part(pixel[0]), alpha};
    }

    // How many pixels of `widget`, as far as the window shows it, `match`.
    int count(GtkWidget* widget, const std::function<bool(const Rgba&)>& match) const
    {
        graphene_rect_t bounds;
        if (!gtk_widget_compute_bounds(widget, GTK_WIDGET(window_), &bounds))
            return 0;
        const int left = std::max(0, static_cast<int>(bounds.origin.x * scale_));
        const int top = std::max(0, static_cast<int>(bounds.origin.y * scale_));
        const int right = std::min(width_, static_cast<int>((bounds.origin.x + bounds.size.width) * scale_));
        const int bottom = std::min(height_, static_cast<int>((bounds.origin.y + bounds.size.height) * scale_));
        int matching = 0;
        for (int y = top; y < bottom; ++y)
            for (int x = left; x < right; ++x)
                matching += match(at_device(x, y)) ? 1 : 0;
        return matching;
    }

private:
    GtkWindow* window_;
    int scale_;
    RefPtr<GdkTexture> texture_;
    int width_ = 0;
    int height_ = 0;
    std::vector<guchar> bytes_;
};

// Kinds of pixel the pictures are about, in libadwaita's light style.
// Text and drawing, dimmed ones too: darker than any background or border.
inline bool is_ink(const Rgba& pixel)
{
    return pixel.alpha > 0.5f && pixel.red + pixel.green + pixel.blue < 2.4f;
}
inline bool is_accent_blue(const Rgba& pixel)
{
    return pixel.alpha > 0.5f && pixel.blue > 0.6f && pixel.blue > pixel.red + 0.3f;
}
inline bool is_green(const Rgba& pixel)
{
    return pixel.alpha > 0.5f && pixel.green > 0.4f && pixel.green > pixel.red + 0.2f && pixel.green > pixel.blue + 0.1f;
}
inline bool is_red(const Rgba& pixel)
{
    return pixel.alpha > 0.5f && pixel.red > 0.6f && pixel.red > pixel.green + 0.3f && pixel.red > pixel.blue + 0.3f;
}

// Waits for a painted frame and reads the window as drawn; writes it to
// MURMEL_SCREENSHOT_DIR/`file_name` too when that variable is set.
inline WindowPixels capture(GtkWindow* window, const char* file_name)
{
    EXPECT_TRUE(wait_for_paint(window));
    WindowPixels pixels{window};
    if (pixels.texture() == nullptr)
        return pixels;
    // In device pixels, as the screen shows the window.
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    EXPECT_EQ(gdk_texture_get_width(pixels.texture()), gtk_widget_get_width(GTK_WIDGET(window)) * scale);
    EXPECT_EQ(gdk_texture_get_height(pixels.texture()), gtk_widget_get_height(GTK_WIDGET(window)) * scale);
    if (const char* directory = g_getenv("MURMEL_SCREENSHOT_DIR")) {
        std::filesystem::create_directories(directory);
        std::string path = (std::filesystem::path{directory} / file_name).string();
        EXPECT_TRUE(gdk_texture_save_to_png(pixels.texture(), path.c_str())) << path;
    }
    return pixels;
}

// A child process the test waits for without blocking the main loop,
// optionally with variables added to its environment, its standard error
// collected, and its standard output read line by line as it comes.
struct ChildOptions {
    std::vector<std::pair<std::string, std::string>> environment;
    bool capture_stderr = false;
    bool read_stdout_lines = false;
};

class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv, ChildOptions options = {})
        : capture_stderr_{options.capture_stderr}
    {
        std::vector<const char*> arguments;
        for (const std::string& argument : argv)
            arguments.push_back(argument.c_str());
        arguments.push_back(nullptr);
        RefPtr<GSubprocessLauncher> launcher = take_ref(g_subprocess_launcher_new(GSubprocessFlags(
            (capture_stderr_ ? G_SUBPROCESS_FLAGS_STDERR_PIPE : 0)
            | (options.read_stdout_lines ? G_SUBPROCESS_FLAGS_STDOUT_PIPE : 0))));
        for (const auto& [name, value] : options.environment)
            g_subprocess_launcher_setenv(launcher.get(), name.c_str(), value.c_str(), TRUE);
        GError* raw_error = nullptr;
        process_ = take_ref(g_subprocess_launcher_spawnv(launcher.get(), arguments.data(), &raw_error));
        ErrorPtr error{raw_error};
        if (!process_) {
            ADD_FAILURE() << "cannot start " << argv.front() << ": " << error->message;
            return;
        }
        g_subprocess_wait_async(process_.get(), nullptr, &ChildProcess::on_exit, new std::shared_ptr<State>(state_));
        if (capture_stderr_)
            g_subprocess_communicate_async(process_.get(), nullptr, nullptr, &ChildProcess::on_output,
                                           new std::shared_ptr<State>(state_));
        if (options.read_stdout_lines) {
            state_->reading = true;
            read_line(new LineRead{take_ref(g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_.get()))),
                                   state_, make_ref(cancellable_.get())});
        }
    }

    ~ChildProcess()
    {
        if (process_ && !state_->exited) {
            g_subprocess_force_exit(process_.get());
            wait_for_exit(scaled_limit(std::chrono::seconds{5}));
        }
        // Let a pending read end, so that it frees what it holds.
        g_cancellable_cancel(cancellable_.get());
        iterate_until([this] { return !state_->reading; }, scaled_limit(std::chrono::seconds{5}));
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return process_ != nullptr; }
    void send_signal(int signal_number) { g_subprocess_send_signal(process_.get(), signal_number); }
    int pid() const { return std::stoi(g_subprocess_get_identifier(process_.get())); }
    // Whether the process is stopped (SIGSTOP), as the kernel reports it:
    // the signal is sent at once but takes hold only as the process runs.
    bool stopped() const
    {
        gchar* contents = nullptr;
        if (!g_file_get_contents(std::format("/proc/{}/stat", pid()).c_str(), &contents, nullptr, nullptr))
            return false;
        const std::string stat{contents};
        g_free(contents);
        // "pid (name) state …": the state follows the name's closing parenthesis.
        const std::size_t name_end = stat.rfind(')');
        return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'T';
    }
    // Waits for the end of the process and, when collected, of its output.
    bool wait_for_exit(std::chrono::milliseconds timeout)
    {
        return iterate_until([this] { return state_->exited && (!capture_stderr_ || state_->output_done); }, timeout);
    }
    bool exited_cleanly() const
    {
        return state_->exited && g_subprocess_get_if_exited(process_.get()) && g_subprocess_get_exit_status(process_.get()) == 0;
    }
    // Everything the process wrote to standard error, once it has ended.
    const std::string& standard_error() const { return state_->standard_error; }
    // The lines written to standard output so far, in order.
    const std::vector<std::string>& stdout_lines() const { return state_->stdout_lines; }

private:
    struct State {
        bool exited = false;
        bool output_done = false;
        std::string standard_error;
        bool reading = false;
        std::vector<std::string> stdout_lines;
    };

    struct LineRead {
        RefPtr<GDataInputStream> stream;
        std::shared_ptr<State> state;
        RefPtr<GCancellable> cancellable;
    };

    static void read_line(LineRead* read)
    {
        g_data_input_stream_read_line_async(read->stream.get(), G_PRIORITY_DEFAULT, read->cancellable.get(),
                                            &ChildProcess::on_line, read);
    }

    // Reads on until the pipe ends or the process object is gone.
    static void on_line(GObject* source, GAsyncResult* result, gpointer data) noexcept
    {
        std::unique_ptr<LineRead> read{static_cast<LineRead*>(data)};
        CharPtr line{g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, nullptr, nullptr)};
        if (!line) {
            read->state->reading = false;
            return;
        }
        read->state->stdout_lines.emplace_back(line.get());
        read_line(read.release());
    }

    static void on_exit(GObject* source, GAsyncResult* result, gpointer data) noexcept
    {
        std::unique_ptr<std::shared_ptr<State>> state{static_cast<std::shared_ptr<State>*>(data)};
        g_subprocess_wait_finish(G_SUBPROCESS(source), result, nullptr);
        (*state)->exited = true;
    }

    static void on_output(GObject* source, GAsyncResult* result, gpointer data) noexcept
    {
        std::unique_ptr<std::shared_ptr<State>> state{static_cast<std::shared_ptr<State>*>(data)};
        GBytes* raw_error_bytes = nullptr;
        g_subprocess_communicate_finish(G_SUBPROCESS(source), result, nullptr, &raw_error_bytes, nullptr);
        std::unique_ptr<GBytes, FreeWith<g_bytes_unref>> error_bytes{raw_error_bytes};
        if (error_bytes) {
            gsize size = 0;
            const auto* bytes = static_cast<const char*>(g_bytes_get_data(error_bytes.get(), &size));
            (*state)->standard_error.assign(bytes != nullptr ? bytes : "", size);
        }
        (*state)->output_done = true;
    }

    bool capture_stderr_ = false;
    RefPtr<GSubprocess> process_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    RefPtr<GCancellable> cancellable_ = take_ref(g_cancellable_new());
};

}  // namespace murmel::testing_support
