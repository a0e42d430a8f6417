#include "main_window.hh"

#include "dbus/dbus_worker.hh"
#include "huge_pages.hh"
#include "main_width.hh"
#include "mic_meter.hh"
#include "snapshot.hh"
#include "translation.hh"
#include "widget_layout.hh"
#include "pages/preferences_window.hh"

#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace murmel {

namespace {

constexpr char MAIN_WINDOW_KEY[] = "murmel-main-window";

struct SidebarEntry {
    const char* page_name;
    const char* icon_name;
    const char* title;
};

// The sidebar's rows, top to bottom; each row text is also its page's title.
constexpr std::array<SidebarEntry, 6> SIDEBAR_ENTRIES{{
    {"overview", "go-home-symbolic", N_("Overview")},
    {"history", "document-open-recent-symbolic", N_("History")},
    /* Translators: the page of transcription speeds */
    {"speed", "thunderbolt-symbolic", N_("Speed")},
    /* Translators: the page of what the dictations add up to */
    {INSIGHTS_PAGE_NAME, "x-office-calendar-symbolic", N_("Insights")},
    {"snippets", "insert-text-symbolic", N_("Snippets")},
    {"account", "avatar-default-symbolic", N_("Account")},
}};


void forget_main_window(gpointer data) noexcept
{
    delete static_cast<std::shared_ptr<MainWindow>*>(data);
}

// Whether the page stack asks for the room of its largest page, or of the
// page it shows.
void measure_every_page(GtkStack* pages, bool every)
{
    gtk_stack_set_hhomogeneous(pages, every);
    gtk_stack_set_vhomogeneous(pages, every);
}

void install_status_dot_style()
{
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr)
        return;   // nowhere to show anything; the dots just stay uncoloured
    RefPtr<GtkCssProvider> provider = take_ref(gtk_css_provider_new());
    gtk_css_provider_load_from_data(provider.get(), STATUS_DOT_STYLE.data(),
                                    static_cast<gssize>(STATUS_DOT_STYLE.size()));
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider.get()),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

std::shared_ptr<OverviewPage> build_overview_page()
{
    auto page = std::make_shared<OverviewPage>();
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
    set_margins(box, 16, 16, 16, 16);
    page->root = make_ref_sink(vertical_scroller(box));
    page->content = make_ref(GTK_BOX(box));
    build_status_card(GTK_BOX(box), *page);
    build_overview_content(GTK_BOX(box), *page);
    return page;
}

GtkWidget* build_no_service_page(MainWindow& main)
{
    GtkWidget* button = gtk_button_new_with_label(_("Start service"));
    gtk_widget_add_css_class(button, "suggested-action");
    gtk_widget_add_css_class(button, "pill");
    gtk_widget_set_halign(button, GTK_ALIGN_CENTER);
    connect_signal<GtkButton*>(button, "clicked", [commands = main.commands](GtkButton*) {
        commands.send(command::RestartService{});
    });
    main.start_service_button = make_ref(GTK_BUTTON(button));

    GtkWidget* status_page = adw_status_page_new();
    adw_status_page_set_icon_name(ADW_STATUS_PAGE(status_page), "audio-input-microphone-symbolic");
    adw_status_page_set_title(ADW_STATUS_PAGE(status_page), _("murmel isn't running"));
    adw_status_page_set_description(ADW_STATUS_PAGE(status_page), _("Start the murmeld service to begin dictating."));
    adw_status_page_set_child(ADW_STATUS_PAGE(status_page), button);
    return status_page;
}

GtkWidget* build_sidebar_row(const SidebarEntry& entry)
{
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_widget_set_margin_start(box, 12);
    gtk_widget_set_margin_end(box, 12);
    gtk_widget_set_margin_top(box, 8);
    gtk_widget_set_margin_bottom(box, 8);
    gtk_box_append(GTK_BOX(box), gtk_image_new_from_icon_name(entry.icon_name));
    GtkWidget* title = gtk_label_new(_(entry.title));
    gtk_box_append(GTK_BOX(box), title);

    GtkWidget* row = gtk_list_box_row_new();
    gtk_widget_set_name(row, entry.page_name);
    gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), box);
    // A row is not named by the label inside it on its own.
    gtk_accessible_update_relation(GTK_ACCESSIBLE(row), GTK_ACCESSIBLE_RELATION_LABELLED_BY, title, nullptr, -1);
    return row;
}

GtkWidget* build_main_menu_button()
{
    RefPtr<GMenu> menu = take_ref(g_menu_new());
    g_menu_append(menu.get(), _("Preferences"), "win.preferences");
    GtkWidget* button = gtk_menu_button_new();
    gtk_menu_button_set_icon_name(GTK_MENU_BUTTON(button), "open-menu-symbolic");
    gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(button), G_MENU_MODEL(menu.get()));
    name_menu_items_when_shown(GTK_MENU_BUTTON(button));
    gtk_widget_set_tooltip_text(button, _("Main menu"));
    gtk_accessible_update_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL, _("Main menu"), -1);
    return button;
}

GtkWidget* build_content_page(MainWindow& main, GtkWidget* page_stack)
{
    GtkWidget* toasts = adw_toast_overlay_new();
    adw_toast_overlay_set_child(ADW_TOAST_OVERLAY(toasts), page_stack);

    GtkWidget* title = adw_window_title_new(_("Overview"), "");
    GtkWidget* header = adw_header_bar_new();
    adw_header_bar_set_title_widget(ADW_HEADER_BAR(header), title);
    adw_header_bar_pack_end(ADW_HEADER_BAR(header), build_main_menu_button());

    GtkWidget* toolbar = adw_toolbar_view_new();
    adw_toolbar_view_add_top_bar(ADW_TOOLBAR_VIEW(toolbar), header);
    adw_toolbar_view_set_content(ADW_TOOLBAR_VIEW(toolbar), toasts);

    AdwNavigationPage* content_page = adw_navigation_page_new(toolbar, _("Overview"));
    main.toasts = make_ref(ADW_TOAST_OVERLAY(toasts));
    main.content_title = make_ref(ADW_WINDOW_TITLE(title));
    main.content_page = make_ref(content_page);
    return GTK_WIDGET(content_page);
}

GtkWidget* build_sidebar_page(MainWindow& main)
{
    GtkWidget* list = gtk_list_box_new();
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_SINGLE);
    gtk_widget_add_css_class(list, "navigation-sidebar");
    for (const SidebarEntry& entry : SIDEBAR_ENTRIES)
        gtk_list_box_append(GTK_LIST_BOX(list), build_sidebar_row(entry));
    // The Overview row starts selected, matching the page shown first.
    gtk_list_box_select_row(GTK_LIST_BOX(list), gtk_list_box_get_row_at_index(GTK_LIST_BOX(list), 0));
    // Weak: the list lives inside the window, which owns the record.
    connect_signal<GtkListBox*, GtkListBoxRow*>(list, "row-activated",
        [weak_main = main.weak_from_this()](GtkListBox*, GtkListBoxRow* row) {
            if (auto alive = weak_main.lock())
                show_page(*alive, row);
        });
    main.sidebar = make_ref(GTK_LIST_BOX(list));

    GtkWidget* scrolled = vertical_scroller(list);
    gtk_widget_set_vexpand(scrolled, TRUE);

    GtkWidget* title = gtk_label_new("murmel");
    gtk_widget_add_css_class(title, "title");
    GtkWidget* header = adw_header_bar_new();
    adw_header_bar_set_title_widget(ADW_HEADER_BAR(header), title);

    GtkWidget* toolbar = adw_toolbar_view_new();
    adw_toolbar_view_add_top_bar(ADW_TOOLBAR_VIEW(toolbar), header);
    adw_toolbar_view_set_content(ADW_TOOLBAR_VIEW(toolbar), scrolled);
    return GTK_WIDGET(adw_navigation_page_new(toolbar, "murmel"));
}

AdwBreakpoint* build_narrow_breakpoint(AdwNavigationSplitView* split_view)
{
    AdwBreakpoint* breakpoint = adw_breakpoint_new(
        adw_breakpoint_condition_new_length(ADW_BREAKPOINT_CONDITION_MAX_WIDTH, 640.0, ADW_LENGTH_UNIT_SP));
    GValue collapsed = G_VALUE_INIT;
    g_value_init(&collapsed, G_TYPE_BOOLEAN);
    g_value_set_boolean(&collapsed, TRUE);
    adw_breakpoint_add_setter(breakpoint, G_OBJECT(split_view), "collapsed", &collapsed);
    g_value_unset(&collapsed);
    return breakpoint;
}

void add_preferences_action(MainWindow& main, AdwApplication* application)
{
    RefPtr<GSimpleAction> action = take_ref(g_simple_action_new("preferences", nullptr));
    connect_signal<GSimpleAction*, GVariant*>(action.get(), "activate",
        [weak_main = main.weak_from_this()](GSimpleAction*, GVariant*) {
            if (auto alive = weak_main.lock())
                open_preferences(GTK_WINDOW(alive->window), *alive->state);
        });
    g_action_map_add_action(G_ACTION_MAP(main.window), G_ACTION(action.get()));
    const char* accelerators[] = {"<Control>comma", nullptr};
    gtk_application_set_accels_for_action(GTK_APPLICATION(application), "win.preferences", accelerators);
}

// Control+F searches the history from any page: it shows the History page
// first, then puts the cursor in its search entry.
void add_search_action(MainWindow& main, AdwApplication* application)
{
    RefPtr<GSimpleAction> action = take_ref(g_simple_action_new("search", nullptr));
    connect_signal<GSimpleAction*, GVariant*>(action.get(), "activate",
        [weak_main = main.weak_from_this()](GSimpleAction*, GVariant*) {
            auto alive = weak_main.lock();
            if (!alive)
                return;
            GtkListBoxRow* row = nullptr;
            for (int index = 0; (row = gtk_list_box_get_row_at_index(alive->sidebar.get(), index)) != nullptr; ++index)
                if (std::strcmp(gtk_widget_get_name(GTK_WIDGET(row)), "history") == 0)
                    break;
            if (row == nullptr)
                return;
            gtk_list_box_select_row(alive->sidebar.get(), row);
            show_page(*alive, row);
            gtk_widget_grab_focus(GTK_WIDGET(alive->history()->search_entry.get()));
        });
    g_action_map_add_action(G_ACTION_MAP(main.window), G_ACTION(action.get()));
    const char* accelerators[] = {"<Control>f", nullptr};
    gtk_application_set_accels_for_action(GTK_APPLICATION(application), "win.search", accelerators);
}

}  // namespace

GApplicationFlags application_flags(bool snapshot_mode)
{
    return snapshot_mode ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_FLAGS_NONE;
}

std::optional<std::string_view> page_title(std::string_view page_name)
{
    for (const SidebarEntry& entry : SIDEBAR_ENTRIES)
        if (page_name == entry.page_name)
            return _(entry.title);
    return std::nullopt;
}

RefPtr<AdwApplication> create_application()
{
    hand_out_memory_for_long_sessions();
    bool snapshot_mode = g_getenv("MURMEL_GUI_SNAPSHOT") != nullptr;
    RefPtr<AdwApplication> application = take_ref(adw_application_new(APPLICATION_ID, application_flags(snapshot_mode)));
    connect_signal<GApplication*>(application.get(), "activate", [](GApplication* activated) {
        build_ui(ADW_APPLICATION(activated));
    });
    return application;
}

void build_ui(AdwApplication* application)
{
    // A second launch activates the running instance: show what exists.
    if (GList* windows = gtk_application_get_windows(GTK_APPLICATION(application))) {
        gtk_window_present(GTK_WINDOW(windows->data));
        return;
    }

    auto [event_sender, event_receiver] = make_channel<ServiceEvent>();
    auto [command_sender, command_receiver] = make_channel<ServiceCommand>();
    std::shared_ptr<MainWindow> main = build_main_window(application, std::move(command_sender),
                                                         std::move(event_receiver));
    main->service_link_to_start = MainWindow::WaitingServiceLink{std::move(event_sender), std::move(command_receiver)};
    start_main_window(*main, g_getenv("MURMEL_GUI_SNAPSHOT"));
}

std::shared_ptr<MainWindow> build_main_window(AdwApplication* application, CommandSender commands,
                                              EventReceiver events)
{
    auto main = std::make_shared<MainWindow>(std::move(commands), std::move(events));

    const char* width_setting = g_getenv("MURMEL_GUI_SNAPSHOT_WIDTH");
    GtkWidget* window = adw_application_window_new(GTK_APPLICATION(application));
    gtk_window_set_title(GTK_WINDOW(window), "murmel");
    gtk_window_set_default_size(GTK_WINDOW(window),
        window_width_from_setting(width_setting ? std::optional<std::string_view>{width_setting} : std::nullopt),
        DEFAULT_WINDOW_HEIGHT);
    main->window = ADW_APPLICATION_WINDOW(window);
    g_object_set_data_full(G_OBJECT(window), MAIN_WINDOW_KEY, new std::shared_ptr<MainWindow>(main),
                           &forget_main_window);

    install_status_dot_style();

    main->overview = build_overview_page();
    main->state = std::make_shared<AppState>(AppState{.commands = main->commands});

    GtkWidget* stack = gtk_stack_new();
    gtk_stack_set_transition_type(GTK_STACK(stack), GTK_STACK_TRANSITION_TYPE_NONE);
    // The first frame builds and measures only the page it shows: building
    // the others took 9 ms of the start, measuring them 10 ms. They are
    // built after it (other_pages_built), and every page counts from the
    // next frame on (see count_every_page).
    measure_every_page(GTK_STACK(stack), false);
    gtk_stack_add_named(GTK_STACK(stack), main->overview->root.get(), OVERVIEW_PAGE_NAME);
    gtk_stack_set_visible_child_name(GTK_STACK(stack), OVERVIEW_PAGE_NAME);
    main->pages = make_ref(GTK_STACK(stack));

    GtkWidget* content_page = build_content_page(*main, stack);
    GtkWidget* sidebar_page = build_sidebar_page(*main);

    GtkWidget* split_view = adw_navigation_split_view_new();
    adw_navigation_split_view_set_sidebar(ADW_NAVIGATION_SPLIT_VIEW(split_view), ADW_NAVIGATION_PAGE(sidebar_page));
    adw_navigation_split_view_set_content(ADW_NAVIGATION_SPLIT_VIEW(split_view), ADW_NAVIGATION_PAGE(content_page));
    adw_navigation_split_view_set_min_sidebar_width(ADW_NAVIGATION_SPLIT_VIEW(split_view), 200);
    adw_navigation_split_view_set_max_sidebar_width(ADW_NAVIGATION_SPLIT_VIEW(split_view), 260);
    main->split_view = make_ref(ADW_NAVIGATION_SPLIT_VIEW(split_view));
    adw_application_window_add_breakpoint(main->window, build_narrow_breakpoint(main->split_view.get()));
    adw_application_window_set_content(main->window, split_view);

    add_preferences_action(*main, application);
    add_search_action(*main, application);
    return main;
}

MainWindow::OtherPages& MainWindow::other_pages_built()
{
    if (other_pages)
        return *other_pages;
    OtherPages& built = other_pages.emplace(OtherPages{
        .history = build_history_page(),
        .speed = build_speed_page(),
        .insights = build_insights_page(),
        .snippets = build_snippets_page(commands),
        .account = build_account_page(commands),
    });
    // A corrected text counts as it now reads.
    built.history->corrected = [weak_insights = std::weak_ptr<InsightsPage>{built.insights}](
                                   const DictationEntry& entry, std::string_view before, std::string_view after) {
        if (auto insights = weak_insights.lock())
            correct_insights_dictation(*insights, entry, before, after);
    };
    gtk_stack_add_named(pages.get(), built.history->root.get(), "history");
    gtk_stack_add_named(pages.get(), built.speed->root.get(), "speed");
    gtk_stack_add_named(pages.get(), built.insights->root.get(), INSIGHTS_PAGE_NAME);
    gtk_stack_add_named(pages.get(), built.snippets->root.get(), "snippets");
    gtk_stack_add_named(pages.get(), built.account->root.get(), "account");
    gtk_stack_add_named(pages.get(), build_no_service_page(*this), NO_SERVICE_PAGE_NAME);
    return built;
}

namespace {

// No toast is left to tell of changes that did not reach the service
// once the window has closed.
void notify_undelivered(GApplication* application, const std::vector<std::string>& failures)
{
    std::string body = _("These changes did not reach the dictation service:");
    for (const std::string& failure : failures)
        body += "\n" + failure;
    RefPtr<GNotification> notification = take_ref(g_notification_new(_("Changes not saved")));
    g_notification_set_body(notification.get(), body.c_str());
    g_notification_set_priority(notification.get(), G_NOTIFICATION_PRIORITY_HIGH);
    g_application_send_notification(application, "changes-not-saved", notification.get());
    // The notification leaves as an asynchronous call, and the process ends
    // right after: write it out first.
    if (GDBusConnection* bus = g_application_get_dbus_connection(application))
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

// Runs `then` on the window's record at the next emission of `signal` by
// `clock`, once, unless the window has gone by then.
void at_next_emission(GdkFrameClock* clock, const char* signal, MainWindow& main, void (*then)(MainWindow&))
{
    auto handler = std::make_shared<gulong>(0);
    *handler = connect_signal<GdkFrameClock*>(clock, signal,
        [weak_main = main.weak_from_this(), then, handler](GdkFrameClock* emitting) {
            g_signal_handler_disconnect(emitting, *handler);
            if (auto alive = weak_main.lock())
                then(*alive);
        });
}

// The window is as large as the largest page needs, so that going from page
// to page never resizes it. Asked for in the layout of the next frame, the
// window is laid out again before that frame paints: asked for after a
// paint, it would stand unallocated, and draw nothing, until a frame laid it
// out.
void count_every_page(MainWindow& main)
{
    GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(main.window));
    if (clock == nullptr) {
        measure_every_page(main.pages.get(), true);
        return;
    }
    at_next_emission(clock, "layout", main, [](MainWindow& laid_out) { measure_every_page(laid_out.pages.get(), true); });
    gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_LAYOUT);
}

// News starts to flow, and the service link waiting for the window starts.
void after_first_frame(MainWindow& main)
{
    if (std::exchange(main.news_flowing, true))
        return;
    // Before any news: the dispatcher hands it to every page.
    main.other_pages_built();
    count_every_page(main);
    main.events.set_wake([waker = main.event_drain.waker()] { waker.wake(); });
    // Whatever the link sent before the waker was in place.
    main.event_drain.waker().wake();
    if (std::optional<MainWindow::WaitingServiceLink> link = std::exchange(main.service_link_to_start, std::nullopt)) {
        // The process outlives the window until the link has delivered
        // what the window queued, or given up.
        GApplication* application = G_APPLICATION(gtk_window_get_application(GTK_WINDOW(main.window)));
        g_return_if_fail(application != nullptr);
        g_application_hold(application);
        start_service_link(std::move(link->events), std::move(link->commands),
                           [held = std::make_shared<RefPtr<GApplication>>(make_ref(application))](
                               std::vector<std::string> undelivered) {
                               if (!undelivered.empty())
                                   notify_undelivered(held->get(), undelivered);
                               g_application_release(held->get());
                           });
    }
}

}  // namespace

void start_main_window(MainWindow& main, const char* snapshot_directory)
{
    gtk_window_present(GTK_WINDOW(main.window));
    main.commands.send(command::RefreshAll{});
    // The Speed page reads the performance log when it is first shown, so a
    // long log never delays the window.
    if (snapshot_directory != nullptr)
        start_snapshots(GTK_WINDOW(main.window), main.sidebar.get(), main.pages.get(), snapshot_directory);

    using namespace std::chrono_literals;
    main.last_dictation_refresh = TimeoutSource{30s, [overview = main.overview] {
        refresh_last_dictation_meta(*overview);
        return true;
    }};
    // The drain runs when the service link sends, not on a timer: an idle
    // window does not wake. The source is a member of `main` and dies with
    // it; the receiver, which holds the waker, is closed with `main` too.
    main.event_drain = WakeSource{[&main] {
        try {
            drain_events(main);
        } catch (const std::exception& error) {
            g_warning("applying the service's news failed: %s", error.what());
        }
    }};
    // The window shows before any news is applied, so that a long history
    // never delays it: the drain (and the service link, when it waits)
    // starts after the first frame, or after half a second should no frame
    // come (a window that is never drawn).
    main.first_frame_deadline = TimeoutSource{500ms, [&main] {
        after_first_frame(main);
        return false;
    }};
    if (GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(main.window)))
        at_next_emission(clock, "after-paint", main, &after_first_frame);
}

std::shared_ptr<MainWindow> main_window_of(GtkWindow* window)
{
    auto* held = static_cast<std::shared_ptr<MainWindow>*>(g_object_get_data(G_OBJECT(window), MAIN_WINDOW_KEY));
    return held != nullptr ? *held : nullptr;
}

void show_page(MainWindow& main, GtkListBoxRow* row)
{
    const std::string target = gtk_widget_get_name(GTK_WIDGET(row));
    const char* current = gtk_stack_get_visible_child_name(main.pages.get());
    if (current != nullptr && std::strcmp(current, OVERVIEW_PAGE_NAME) == 0 && target != OVERVIEW_PAGE_NAME)
        stop_meter(*main.overview->mic);
    if (target != OVERVIEW_PAGE_NAME)
        main.other_pages_built();
    if (target == "speed")
        refresh_speed_page(*main.speed());
    // A name without a page would leave the stack as it is, with a warning.
    if (gtk_stack_get_child_by_name(main.pages.get(), target.c_str()) != nullptr) {
        gtk_stack_set_visible_child_name(main.pages.get(), target.c_str());
        // A narrow window shows the sidebar or the page, not both: picking a
        // row goes to its page, and the header's back button returns. A wide
        // window shows both whatever this says.
        adw_navigation_split_view_set_show_content(main.split_view.get(), TRUE);
    }
    if (std::optional<std::string_view> title = page_title(target)) {
        const std::string title_text{*title};
        adw_window_title_set_title(main.content_title.get(), title_text.c_str());
        adw_navigation_page_set_title(main.content_page.get(), title_text.c_str());
    }
}

void drain_events(MainWindow& main)
{
    std::lock_guard lock{main.events_lock};
    while (std::optional<ServiceEvent> event = main.events.try_receive()) {
        dispatch_event(std::move(*event), main.toasts.get(), main.pages.get(), *main.overview, *main.history(),
                       *main.speed(), *main.insights(), *main.snippets(), *main.state, *main.account(), main.commands);
    }
}

}  // namespace murmel
