// The application shell: the application object, the main window around the
// pages (sidebar, header, page stack, toasts, the "no-service" page) and the
// drain that hands the service link's events to the dispatcher as they arrive.
#pragma once

#include "dbus/dbus_messages.hh"
#include "glib_glue.hh"
#include "main_dispatch.hh"

#include <adwaita.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace murmel {

inline constexpr char APPLICATION_ID[] = "org.murmel.gui";

// Colours the status dot, which carries "title-1" and at most one of the
// three state classes.
inline constexpr std::string_view STATUS_DOT_STYLE =
    ".title-1.success { color: @success_color; }"
    ".title-1.warning { color: @warning_color; }"
    ".title-1.error   { color: @error_color;   }";

// Single instance, except in snapshot mode, which must run beside a normal
// instance.
GApplicationFlags application_flags(bool snapshot_mode);

// The page title for a page name, or nothing for a name without a page title.
std::optional<std::string_view> page_title(std::string_view page_name);

struct MainWindow : std::enable_shared_from_this<MainWindow> {
    MainWindow(CommandSender command_sender, EventReceiver event_receiver)
        : commands{std::move(command_sender)}, events{std::move(event_receiver)}
    {
    }
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    /* Borrowed references */
    AdwApplicationWindow* window = nullptr;   // owns this record

    /* Owned references */
    RefPtr<AdwNavigationSplitView> split_view;
    RefPtr<GtkListBox> sidebar;
    RefPtr<GtkStack> pages;
    RefPtr<AdwToastOverlay> toasts;
    RefPtr<AdwWindowTitle> content_title;
    RefPtr<AdwNavigationPage> content_page;
    RefPtr<GtkButton> start_service_button;   // built with the other pages

    std::shared_ptr<OverviewPage> overview;
    std::shared_ptr<AppState> state;

    // The pages the first frame does not show are built after it, or
    // when first asked for, whichever comes first.
    const std::shared_ptr<HistoryPage>& history() { return other_pages_built().history; }
    const std::shared_ptr<SpeedPage>& speed() { return other_pages_built().speed; }
    const std::shared_ptr<InsightsPage>& insights() { return other_pages_built().insights; }
    const std::shared_ptr<SnippetsPage>& snippets() { return other_pages_built().snippets; }
    const std::shared_ptr<AccountPage>& account() { return other_pages_built().account; }
    bool other_pages_are_built() const { return other_pages.has_value(); }

    struct OtherPages {
        std::shared_ptr<HistoryPage> history;
        std::shared_ptr<SpeedPage> speed;
        std::shared_ptr<InsightsPage> insights;
        std::shared_ptr<SnippetsPage> snippets;
        std::shared_ptr<AccountPage> account;
    };
    std::optional<OtherPages> other_pages;
    OtherPages& other_pages_built();

    CommandSender commands;
    // Only the main thread takes events; the lock documents that the drain
    // alone holds the receiver while it dispatches.
    std::mutex events_lock;
    EventReceiver events;

    // Last: these call back into the fields above and must go first.
    TimeoutSource last_dictation_refresh;
    WakeSource event_drain;
    // Until the window's first frame, news waits (in order) in the receiver.
    TimeoutSource first_frame_deadline;
    bool news_flowing = false;
    // The service link's ends, while it waits for the window's first frame
    // to start: its connection and first fetch (a long history to decode)
    // would otherwise compete with building and drawing the window.
    struct WaitingServiceLink {
        EventSender events;
        CommandReceiver commands;
    };
    std::optional<WaitingServiceLink> service_link_to_start;
};

// The application with its id and flags and "activate" connected to
// build_ui. Snapshot mode is on when MURMEL_GUI_SNAPSHOT is present.
RefPtr<AdwApplication> create_application();

// The "activate" handler: on the first activation builds, presents and
// starts the main window, and with its first frame the service link; later
// activations (a second launch) only present it.
void build_ui(AdwApplication* application);

// Builds the main window and its pages, talking to the service link through
// `commands` and `events`. The window owns the returned record and keeps it
// until it is finalized.
std::shared_ptr<MainWindow> build_main_window(AdwApplication* application, CommandSender commands,
                                              EventReceiver events);

// Presents the window, asks the service for everything, starts snapshot mode
// when `snapshot_directory` is given, and installs the periodic sources and
// the drain, which applies the service's news from the window's first frame
// (or half a second, should no frame come). The service link waiting in
// `main` starts then too.
void start_main_window(MainWindow& main, const char* snapshot_directory);

// The record of a window built by build_main_window, or nullptr.
std::shared_ptr<MainWindow> main_window_of(GtkWindow* window);

// The sidebar's "row-activated" handler: shows the row's page, also when a
// narrow window shows the sidebar alone.
void show_page(MainWindow& main, GtkListBoxRow* row);

// Hands every queued event to the dispatcher, in arrival order.
void drain_events(MainWindow& main);

}  // namespace murmel
