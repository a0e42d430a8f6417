// The main window in a real X server: its frame, the sidebar, the page
// stack, and how the service's events change it. Each test builds the real
// window with channels whose service-link end is the test itself, sends
// events as the link would, lets the 50 ms drain apply them, and looks at
// the widgets.
#include "app_test_support.hh"
#include "main_window.hh"
#include "snapshot.hh"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <format>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace murmel;
using namespace murmel::testing_support;
using namespace std::chrono_literals;

namespace {

// ---------------------------------------------------------------------------
// Helpers of this file

std::set<std::string> dot_state_classes(GtkLabel* dot)
{
    // Collects which of the three state classes the dot carries, so one comparison catches both a
    // missing class and a stale one left from an earlier status; a dot with none of them gives an
    // empty set.
    std::set<std::string> classes;
    for (const char* each : {"success", "warning", "error"})
        if (gtk_widget_has_css_class(GTK_WIDGET(dot), each))
            classes.insert(each);
    return classes;
}

// A null class means the dot should carry none of the state classes, which compares equal to the
// empty set dot_state_classes returns for a plain dot.
std::set<std::string> expected_classes(const char* dot_class)
{
    return dot_class != nullptr ? std::set<std::string>{dot_class} : std::set<std::string>{};
}

// Only state, model and detail are filled; every other field keeps the default ServiceStatus gives
// it, so two calls with the same words compare equal.
ServiceStatus status_of(const char* state, const char* model = "", const char* detail = "")
{
    ServiceStatus status;
    status.state = state;
    status.model = model;
    status.detail = detail;
    return status;
}

// ---------------------------------------------------------------------------
// The application and the window frame

// Set in a child's environment, the child prints the flags of an
// application made there (see main) instead of running the tests.
constexpr const char* PRINT_APPLICATION_FLAGS = "MURMEL_TEST_PRINT_APPLICATION_FLAGS";

TEST(Application, SnapshotVariableDecidesUniqueness)
{
    // The shared application must have been made without the variable, or the two expectations
    // below would describe a non-unique application instead of the default one.
    const char* saved = g_getenv("MURMEL_GUI_SNAPSHOT");
    ASSERT_EQ(saved, nullptr);
    EXPECT_EQ(g_application_get_flags(G_APPLICATION(ApplicationOnPrivateBus::application())), G_APPLICATION_FLAGS_NONE);
    EXPECT_STREQ(g_application_get_application_id(G_APPLICATION(ApplicationOnPrivateBus::application())), "org.murmel.gui");

    // The environment cannot change here, where threads run: each value goes
    // to a child made for it. Present with any value, also an empty one or
    // one that is not UTF-8.
    struct Case {
        // nullopt means the variable is not set in the child at all, which differs from setting it
        // to the empty string.
        std::optional<std::string> value;
        GApplicationFlags flags;
    };
    // Only absence gives no flags; any present value gives G_APPLICATION_NON_UNIQUE, whether it is
    // empty, a path, or bytes that are not valid UTF-8.
    for (const Case& each : {Case{std::nullopt, G_APPLICATION_FLAGS_NONE}, Case{"", G_APPLICATION_NON_UNIQUE},
                             Case{"/tmp/shots", G_APPLICATION_NON_UNIQUE}, Case{"\xff\xfe", G_APPLICATION_NON_UNIQUE}}) {
        SCOPED_TRACE(each.value.value_or("(absent)"));
        // PRINT_APPLICATION_FLAGS makes the child's main print the flags and return before any
        // test runs; stderr is captured so that line can be compared.
        ChildOptions options{.environment = {{PRINT_APPLICATION_FLAGS, "1"}}, .capture_stderr = true};
        if (each.value)
            options.environment.emplace_back("MURMEL_GUI_SNAPSHOT", *each.value);
        // /proc/self/exe starts this same test binary again, so the child runs the main at the end
        // of this file.
        ChildProcess child{{"/proc/self/exe"}, std::move(options)};
        // The wait is bounded by scaled_limit applied to ten seconds; a child that hangs fails
        // here instead of blocking the suite.
        ASSERT_TRUE(child.wait_for_exit(scaled_limit(std::chrono::seconds{10})));
        EXPECT_TRUE(child.exited_cleanly()) << child.standard_error();
        // The output must be exactly the one line main prints, with the flags as an integer, so
        // any warning GTK writes to stderr in the child also fails this check.
        EXPECT_EQ(child.standard_error(), std::format("flags {}\n", static_cast<int>(each.flags)));
    }
}

TEST(Window, StyleSheetIsTheOneLineTextAndParses)
{
    // The sheet's byte length is pinned, so any edit to STATUS_DOT_STYLE has to update this count
    // as well.
    EXPECT_EQ(STATUS_DOT_STYLE.size(), 129u);
    RefPtr<GtkCssProvider> provider = take_ref(gtk_css_provider_new());
    int parse_errors = 0;
    // Each parsing-error emission adds one, so any rule GTK rejects shows up as a nonzero count
    // after loading.
    connect_signal<GtkCssProvider*, GtkCssSection*, GError*>(provider.get(), "parsing-error",
        [&parse_errors](GtkCssProvider*, GtkCssSection*, GError*) { ++parse_errors; });
    // The explicit length means the view needs no terminating null.
    gtk_css_provider_load_from_data(provider.get(), STATUS_DOT_STYLE.data(), static_cast<gssize>(STATUS_DOT_STYLE.size()));
    EXPECT_EQ(parse_errors, 0);
    CharPtr parsed{gtk_css_provider_to_string(provider.get())};
    // The provider's own serialisation must still mention @success_color, which shows the rule
    // using it survived parsing and was not dropped.
    EXPECT_NE(std::string{parsed.get()}.find("@success_color"), std::string::npos);
}

TEST(Window, Frame)
{
    Shell shell;
    MainWindow& main = *shell.main;

    EXPECT_STREQ(gtk_window_get_title(shell.window), "murmel");
    int width = 0, height = 0;
    gtk_window_get_default_size(shell.window, &width, &height);
    // The default size is 880 by 700, wide enough that the split view starts uncollapsed.
    EXPECT_EQ(width, 880);
    EXPECT_EQ(height, 700);
    EXPECT_EQ(adw_application_window_get_content(main.window), GTK_WIDGET(main.split_view.get()));

    AdwNavigationSplitView* split = main.split_view.get();
    // The sidebar may take between 200 and 260 pixels of the window's width.
    EXPECT_EQ(adw_navigation_split_view_get_min_sidebar_width(split), 200.0);
    EXPECT_EQ(adw_navigation_split_view_get_max_sidebar_width(split), 260.0);
    EXPECT_FALSE(adw_navigation_split_view_get_collapsed(split));

    // Sidebar: "murmel" page, header with a "title" label, the list scrolled.
    AdwNavigationPage* sidebar_page = adw_navigation_split_view_get_sidebar(split);
    EXPECT_STREQ(adw_navigation_page_get_title(sidebar_page), "murmel");
    GtkWidget* sidebar_toolbar = adw_navigation_page_get_child(sidebar_page);
    ASSERT_TRUE(ADW_IS_TOOLBAR_VIEW(sidebar_toolbar));
    // The header bar is searched for under the toolbar view rather than read from a fixed
    // position.
    auto* sidebar_header = ADW_HEADER_BAR(find_of_type(sidebar_toolbar, ADW_TYPE_HEADER_BAR));
    ASSERT_NE(sidebar_header, nullptr);
    GtkWidget* sidebar_title = adw_header_bar_get_title_widget(sidebar_header);
    ASSERT_TRUE(GTK_IS_LABEL(sidebar_title));
    EXPECT_EQ(label_text(GTK_LABEL(sidebar_title)), "murmel");
    EXPECT_TRUE(gtk_widget_has_css_class(sidebar_title, "title"));
    GtkWidget* sidebar_scroller = adw_toolbar_view_get_content(ADW_TOOLBAR_VIEW(sidebar_toolbar));
    ASSERT_TRUE(GTK_IS_SCROLLED_WINDOW(sidebar_scroller));
    GtkPolicyType horizontal, vertical;
    gtk_scrolled_window_get_policy(GTK_SCROLLED_WINDOW(sidebar_scroller), &horizontal, &vertical);
    EXPECT_EQ(horizontal, GTK_POLICY_NEVER);
    EXPECT_EQ(vertical, GTK_POLICY_AUTOMATIC);
    EXPECT_TRUE(gtk_widget_get_vexpand(sidebar_scroller));
    // The check uses an ancestor rather than the direct child, so a viewport between the scroller
    // and the list still passes.
    EXPECT_TRUE(gtk_widget_is_ancestor(GTK_WIDGET(main.sidebar.get()), sidebar_scroller));

    // Content: "Overview" page, header with a window title and the menu,
    // the toast overlay around the page stack.
    AdwNavigationPage* content_page = adw_navigation_split_view_get_content(split);
    EXPECT_EQ(content_page, main.content_page.get());
    EXPECT_STREQ(adw_navigation_page_get_title(content_page), "Overview");
    GtkWidget* content_toolbar = adw_navigation_page_get_child(content_page);
    ASSERT_TRUE(ADW_IS_TOOLBAR_VIEW(content_toolbar));
    // The nesting is toolbar view, then toast overlay, then page stack, so toasts lie over
    // whichever page is shown.
    EXPECT_EQ(adw_toolbar_view_get_content(ADW_TOOLBAR_VIEW(content_toolbar)), GTK_WIDGET(main.toasts.get()));
    EXPECT_EQ(adw_toast_overlay_get_child(main.toasts.get()), GTK_WIDGET(main.pages.get()));
    auto* content_header = ADW_HEADER_BAR(find_of_type(content_toolbar, ADW_TYPE_HEADER_BAR));
    ASSERT_NE(content_header, nullptr);
    EXPECT_EQ(adw_header_bar_get_title_widget(content_header), GTK_WIDGET(main.content_title.get()));
    EXPECT_STREQ(adw_window_title_get_title(main.content_title.get()), "Overview");
    // Before any page is chosen, the subtitle is empty rather than unset.
    EXPECT_STREQ(adw_window_title_get_subtitle(main.content_title.get()), "");

    auto* menu_button = GTK_MENU_BUTTON(find_of_type(GTK_WIDGET(content_header), GTK_TYPE_MENU_BUTTON));
    ASSERT_NE(menu_button, nullptr);
    EXPECT_STREQ(gtk_menu_button_get_icon_name(menu_button), "open-menu-symbolic");
    GMenuModel* menu = gtk_menu_button_get_menu_model(menu_button);
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(g_menu_model_get_n_items(menu), 1);
    // The owners take the strings after the block, so each string is freed even if an expectation
    // fails; with the "s" format GLib hands back newly allocated strings.
    CharPtr item_label, item_action;
    {
        char* raw_label = nullptr;
        char* raw_action = nullptr;
        // If an attribute is missing, the raw pointer stays null and the STREQ below fails against
        // it.
        g_menu_model_get_item_attribute(menu, 0, G_MENU_ATTRIBUTE_LABEL, "s", &raw_label);
        g_menu_model_get_item_attribute(menu, 0, G_MENU_ATTRIBUTE_ACTION, "s", &raw_action);
        item_label.reset(raw_label);
        item_action.reset(raw_action);
    }
    EXPECT_STREQ(item_label.get(), "Preferences");
    EXPECT_STREQ(item_action.get(), "win.preferences");
}

TEST(Window, PreferencesActionAndAccelerator)
{
    Shell shell;
    // The action lives on the window's own action map, which is why the menu and the accelerator
    // refer to it as "win.preferences".
    GAction* action = g_action_map_lookup_action(G_ACTION_MAP(shell.window), "preferences");
    ASSERT_NE(action, nullptr);
    // A null parameter type means the action is activated without an argument, as the menu item
    // and the accelerator do.
    EXPECT_EQ(g_action_get_parameter_type(action), nullptr);
    EXPECT_TRUE(g_action_get_enabled(action));
    char** accels = gtk_application_get_accels_for_action(GTK_APPLICATION(ApplicationOnPrivateBus::application()), "win.preferences");
    ASSERT_NE(accels, nullptr);
    // The accelerators are copied into the vector before g_strfreev releases the array.
    std::vector<std::string> accelerators(accels, accels + g_strv_length(accels));
    g_strfreev(accels);
    EXPECT_EQ(accelerators, std::vector<std::string>{"<Control>comma"});
    // Each activation opens a new Preferences window and leaves the page.
    g_action_activate(action, nullptr);
    // A second activation makes a second Preferences window instead of raising the first, and
    // neither activation changes the visible page.
    g_action_activate(action, nullptr);
    EXPECT_EQ(toplevels_of_type(ADW_TYPE_PREFERENCES_WINDOW).size(), 2u);
    EXPECT_EQ(shell.visible_page(), "overview");
    // Both windows are destroyed so that later tests, which share the application, find no
    // Preferences windows left over.
    for (GtkWindow* preferences : toplevels_of_type(ADW_TYPE_PREFERENCES_WINDOW))
        EXPECT_TRUE(destroy_window(preferences));
}

TEST(Window, SidebarRows)
{
    Shell shell;
    GtkListBox* list = shell.main->sidebar.get();
    // Single selection keeps exactly one row highlighted, and that row is what selected_row
    // reports; on a new window it is "overview".
    EXPECT_EQ(gtk_list_box_get_selection_mode(list), GTK_SELECTION_SINGLE);
    EXPECT_TRUE(gtk_widget_has_css_class(GTK_WIDGET(list), "navigation-sidebar"));
    EXPECT_EQ(shell.selected_row(), "overview");

    struct Row { const char* name; const char* icon; const char* text; };
    const Row rows[] = {
        {"overview", "go-home-symbolic", "Overview"},
        {"history", "document-open-recent-symbolic", "History"},
        {"speed", "thunderbolt-symbolic", "Speed"},
        {"insights", "x-office-calendar-symbolic", "Insights"},
        {"snippets", "insert-text-symbolic", "Snippets"},
        {"account", "avatar-default-symbolic", "Account"},
    };
    // The list must hold exactly the six rows of the table, no more, in this order.
    ASSERT_EQ(children_of(GTK_WIDGET(list)).size(), std::size(rows));
    // The index is an int because gtk_list_box_get_row_at_index takes one.
    for (int index = 0; index < static_cast<int>(std::size(rows)); ++index) {
        const Row& expected = rows[index];
        SCOPED_TRACE(expected.name);
        GtkListBoxRow* row = gtk_list_box_get_row_at_index(list, index);
        ASSERT_NE(row, nullptr);
        // The row's widget name is the key the page switch looks up; the Pages tests rely on it
        // matching a stack page name.
        EXPECT_STREQ(gtk_widget_get_name(GTK_WIDGET(row)), expected.name);
        GtkWidget* box = gtk_list_box_row_get_child(row);
        ASSERT_TRUE(GTK_IS_BOX(box));
        EXPECT_EQ(gtk_orientable_get_orientation(GTK_ORIENTABLE(box)), GTK_ORIENTATION_HORIZONTAL);
        EXPECT_EQ(gtk_box_get_spacing(GTK_BOX(box)), 12);
        EXPECT_EQ(margins_of(box), (Margins{12, 12, 8, 8}));
        std::vector<GtkWidget*> parts = children_of(box);
        // Each row holds exactly an icon followed by a label.
        ASSERT_EQ(parts.size(), 2u);
        ASSERT_TRUE(GTK_IS_IMAGE(parts[0]));
        EXPECT_STREQ(gtk_image_get_icon_name(GTK_IMAGE(parts[0])), expected.icon);
        ASSERT_TRUE(GTK_IS_LABEL(parts[1]));
        EXPECT_EQ(label_text(GTK_LABEL(parts[1])), expected.text);
    }
}

TEST(Window, PageStack)
{
    Shell shell;
    GtkStack* stack = shell.main->pages.get();
    // With no transition, setting the visible child takes effect at once, so the checks right
    // after a switch can read the visible page directly.
    EXPECT_EQ(gtk_stack_get_transition_type(stack), GTK_STACK_TRANSITION_TYPE_NONE);
    EXPECT_EQ(shell.visible_page(), "overview");
    // The first frame shows the Overview alone; the other pages come after it.
    EXPECT_EQ(children_of(GTK_WIDGET(stack)).size(), 1u);
    EXPECT_FALSE(shell.main->other_pages_are_built());
    shell.start();
    // The flag news_flowing turning true is the point after which the remaining pages exist.
    ASSERT_TRUE(iterate_until([&] { return shell.main->news_flowing; }));
    EXPECT_TRUE(shell.main->other_pages_are_built());
    EXPECT_EQ(shell.visible_page(), "overview");

    struct Page { const char* name; GType type; };
    // The stack order is sidebar order, followed by "no-service", which has no row.
    const Page pages[] = {
        {"overview", GTK_TYPE_SCROLLED_WINDOW},
        {"history", GTK_TYPE_BOX},
        {"speed", GTK_TYPE_SCROLLED_WINDOW},
        {"insights", GTK_TYPE_STACK},
        {"snippets", GTK_TYPE_BOX},
        {"account", GTK_TYPE_STACK},
        {"no-service", ADW_TYPE_STATUS_PAGE},
    };
    std::vector<GtkWidget*> children = children_of(GTK_WIDGET(stack));
    ASSERT_EQ(children.size(), std::size(pages));
    for (std::size_t index = 0; index < std::size(pages); ++index) {
        SCOPED_TRACE(pages[index].name);
        EXPECT_STREQ(gtk_stack_page_get_name(gtk_stack_get_page(stack, children[index])), pages[index].name);
        // The type check accepts subclasses as well, so a page only has to be at least of the
        // listed type.
        EXPECT_TRUE(G_TYPE_CHECK_INSTANCE_TYPE(children[index], pages[index].type));
    }

    // The scrolled pages scroll only vertically, around a vertical box with
    // spacing and margins 16.
    for (const char* name : {"overview", "speed"}) {
        SCOPED_TRACE(name);
        GtkWidget* scroller = gtk_stack_get_child_by_name(stack, name);
        GtkPolicyType horizontal, vertical;
        gtk_scrolled_window_get_policy(GTK_SCROLLED_WINDOW(scroller), &horizontal, &vertical);
        EXPECT_EQ(horizontal, GTK_POLICY_NEVER);
        EXPECT_EQ(vertical, GTK_POLICY_AUTOMATIC);
        // The box is searched for because a viewport can sit between the scroller and the box.
        GtkWidget* box = find_of_type(scroller, GTK_TYPE_BOX);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(gtk_orientable_get_orientation(GTK_ORIENTABLE(box)), GTK_ORIENTATION_VERTICAL);
        EXPECT_EQ(gtk_box_get_spacing(GTK_BOX(box)), 16);
        EXPECT_EQ(margins_of(box), (Margins{16, 16, 16, 16}));
    }
    GtkWidget* snippets = gtk_stack_get_child_by_name(stack, "snippets");
    EXPECT_EQ(gtk_orientable_get_orientation(GTK_ORIENTABLE(snippets)), GTK_ORIENTATION_VERTICAL);
    EXPECT_TRUE(gtk_widget_get_vexpand(snippets));

    // This page has no sidebar row; the service's absence is what shows it.
    auto* no_service = ADW_STATUS_PAGE(gtk_stack_get_child_by_name(stack, "no-service"));
    EXPECT_STREQ(adw_status_page_get_icon_name(no_service), "audio-input-microphone-symbolic");
    EXPECT_STREQ(adw_status_page_get_title(no_service), "murmel isn't running");
    EXPECT_STREQ(adw_status_page_get_description(no_service), "Start the murmeld service to begin dictating.");
    GtkWidget* button = adw_status_page_get_child(no_service);
    ASSERT_TRUE(GTK_IS_BUTTON(button));
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(button)), "Start service");
    EXPECT_TRUE(gtk_widget_has_css_class(button, "suggested-action"));
    EXPECT_TRUE(gtk_widget_has_css_class(button, "pill"));
}

// Going from page to page never resizes the window: from the frame after
// the first, the page stack asks for the room its largest page needs.
TEST(Window, PageStackHoldsRoomForEveryPageOnceDrawn)
{
    Shell shell;
    shell.start();
    ASSERT_TRUE(iterate_until([&] { return shell.main->news_flowing; }));
    // Measuring only after a paint follows the comment above, which says the stack reserves room
    // for every page from the frame after the first.
    ASSERT_TRUE(wait_for_paint(shell.window));
    GtkWidget* stack = GTK_WIDGET(shell.main->pages.get());
    for (GtkOrientation orientation : {GTK_ORIENTATION_HORIZONTAL, GTK_ORIENTATION_VERTICAL}) {
        int stack_minimum = 0;
        // A for-size of -1 asks for the minimum with no constraint from the other dimension; the
        // stack's minimum has to cover every page's minimum in both directions.
        gtk_widget_measure(stack, orientation, -1, &stack_minimum, nullptr, nullptr, nullptr);
        for (GtkWidget* page : children_of(stack)) {
            SCOPED_TRACE(gtk_stack_page_get_name(gtk_stack_get_page(GTK_STACK(stack), page)));
            int minimum = 0;
            gtk_widget_measure(page, orientation, -1, &minimum, nullptr, nullptr, nullptr);
            EXPECT_GE(stack_minimum, minimum) << (orientation == GTK_ORIENTATION_HORIZONTAL ? "width" : "height");
        }
    }
}

TEST(Window, NarrowWindowCollapsesTheSplitView)
{
    Shell shell;
    AdwNavigationSplitView* split = shell.main->split_view.get();
    GtkWidget* window = GTK_WIDGET(shell.window);
    auto collapsed = [split] { return adw_navigation_split_view_get_collapsed(split); };
    // The narrow size is set before start, so the window opens already below the breakpoint.
    gtk_window_set_default_size(shell.window, 600, 700);
    shell.start();
    EXPECT_TRUE(iterate_until(collapsed)) << "600 px wide, but not collapsed";
    // Collapsing is driven by a breakpoint, so one must be current while the window is narrow.
    EXPECT_NE(adw_application_window_get_current_breakpoint(shell.main->window), nullptr);

    gtk_window_set_default_size(shell.window, 900, 700);
    EXPECT_TRUE(iterate_until([&] { return !collapsed(); })) << "widened to 900 px, but still collapsed";

    // The default size counts the window's frame as well; the breakpoint
    // looks at what is inside it. At 96 dpi a sp is a pixel.
    ASSERT_TRUE(iterate_until([window] { return gtk_widget_get_width(window) > 0; }));
    // For example, if the window's widget measures 880 at a default of 900, the frame is 20, and a
    // default of 661 yields an inner width of 641.
    const int frame = 900 - gtk_widget_get_width(window);
    // The breakpoint applies at 640 and below: 641 stays open, 640 collapses, and going back to
    // 641 checks that the breakpoint lets go again.
    for (const auto& [inner_width, expect_collapsed] : {std::pair{641, false}, std::pair{640, true}, std::pair{641, false}}) {
        SCOPED_TRACE(inner_width);
        gtk_window_set_default_size(shell.window, inner_width + frame, 700);
        ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_width(window) == inner_width; }));
        EXPECT_EQ(iterate_until([&] { return collapsed() == expect_collapsed; }), true);
    }
}

// ---------------------------------------------------------------------------
// Commands the window sends

TEST(Commands, RefreshAllOnStartAndStartServiceRestarts)
{
    Shell shell;
    // take_commands empties what the window has sent so far; each later call sees only commands
    // sent after the previous one.
    EXPECT_TRUE(shell.take_commands().empty()) << "nothing is asked before the window is shown";
    shell.start();
    // Starting the window sends exactly one command, a RefreshAll.
    std::vector<ServiceCommand> at_start = shell.take_commands();
    ASSERT_EQ(at_start.size(), 1u);
    EXPECT_TRUE(holds<command::RefreshAll>(at_start[0]));

    // The button is on a page built after the first frame.
    ASSERT_TRUE(iterate_until([&] { return shell.main->news_flowing; }));
    // Emitting clicked goes through the button's handler just as a real click would; the handler
    // sends RestartService.
    g_signal_emit_by_name(shell.main->start_service_button.get(), "clicked");
    std::vector<ServiceCommand> after_click = shell.take_commands();
    ASSERT_EQ(after_click.size(), 1u);
    EXPECT_TRUE(holds<command::RestartService>(after_click[0]));
}

TEST(Commands, AppStateSenderReachesTheServiceLink)
{
    Shell shell;
    // AppState's sender reaches the same channel as the window's own commands, even before start,
    // and the model string arrives unchanged.
    shell.main->state->commands.send(command::SetModel{"base.en"});
    std::vector<ServiceCommand> commands = shell.take_commands();
    ASSERT_EQ(commands.size(), 1u);
    ASSERT_TRUE(holds<command::SetModel>(commands[0]));
    EXPECT_EQ(std::get<command::SetModel>(commands[0]).model, "base.en");
}

// ---------------------------------------------------------------------------
// The status card

TEST(StatusCard, BeforeAnyStatus)
{
    Shell shell;
    const OverviewPage& overview = *shell.main->overview;
    GtkWidget* content_box = GTK_WIDGET(overview.content.get());
    // The status card is the first child of the Overview's content box.
    GtkWidget* card = gtk_widget_get_first_child(content_box);
    ASSERT_NE(card, nullptr);
    EXPECT_TRUE(gtk_widget_has_css_class(card, "card"));
    EXPECT_TRUE(gtk_widget_is_ancestor(GTK_WIDGET(overview.dot.get()), card));

    EXPECT_EQ(label_text(overview.dot.get()), "●");
    EXPECT_TRUE(gtk_widget_has_css_class(GTK_WIDGET(overview.dot.get()), "title-1"));
    // Before any status arrives, the dot carries no state class and so takes the colour of the
    // text beside it.
    EXPECT_TRUE(dot_state_classes(overview.dot.get()).empty());
    EXPECT_EQ(label_text(overview.state_label.get()), "Connecting…");
    EXPECT_TRUE(gtk_widget_has_css_class(GTK_WIDGET(overview.state_label.get()), "title-1"));
    // The marker's text starts with two spaces to keep it apart from the state words; the label
    // stays hidden until a recording starts.
    EXPECT_EQ(label_text(overview.recording_label.get()), "  ⏺ Recording");
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(overview.recording_label.get())));
    for (const char* style : {"error", "caption"})
        EXPECT_TRUE(gtk_widget_has_css_class(GTK_WIDGET(overview.recording_label.get()), style)) << style;
    // An empty or missing model is shown as a dash.
    EXPECT_EQ(label_text(overview.model_label.get()), "—");

    GtkWidget* row = gtk_widget_get_parent(GTK_WIDGET(overview.dot.get()));
    EXPECT_EQ(gtk_box_get_spacing(GTK_BOX(row)), 8);
    EXPECT_EQ(gtk_widget_get_halign(row), GTK_ALIGN_CENTER);
    EXPECT_EQ(margins_of(row), (Margins{16, 16, 24, 0}));
    std::vector<GtkWidget*> card_lines = children_of(card);
    // The card holds three lines in order: the row with the dot, the model label, and the hint.
    ASSERT_EQ(card_lines.size(), 3u);
    EXPECT_EQ(card_lines[1], GTK_WIDGET(overview.model_label.get()));
    GtkWidget* hint = card_lines[2];
    EXPECT_EQ(label_text(GTK_LABEL(hint)), "Hold Right Ctrl to dictate");
    EXPECT_EQ(margins_of(hint), (Margins{0, 0, 2, 20}));
    for (GtkWidget* dim : {card_lines[1], hint}) {
        EXPECT_TRUE(gtk_widget_has_css_class(dim, "dim-label"));
        EXPECT_TRUE(gtk_widget_has_css_class(dim, "caption"));
        EXPECT_EQ(gtk_widget_get_halign(dim), GTK_ALIGN_CENTER);
    }
    EXPECT_EQ(gtk_widget_get_margin_top(card_lines[1]), 4);
}

// One status to deliver and what the card should show for it; a null dot_class means no state
// class.
struct StatusCase {
    const char* state;
    const char* detail;
    const char* model;
    const char* text;
    const char* dot_class;
    const char* model_text;
};

// One window for the whole table, in an order where every step must take
// the previous class off the dot.
TEST(StatusCard, StateWords)
{
    // Only lowercase "ready", "loading" and "error" get a class; "Ready" and "warming up" are
    // shown as sent with no class, the detail is shown only after "Error: ", and an empty state
    // shows an empty label.
    const StatusCase cases[] = {
        {"ready", "", "distil-medium.en", "Ready", "success", "distil-medium.en"},
        {"error", "CUDA out of memory", "distil-medium.en", "Error: CUDA out of memory", "error", "distil-medium.en"},
        {"loading", "", "large-v3", "Loading model…", "warning", "large-v3"},
        {"error", "", "large-v3", "Error", "error", "large-v3"},
        {"released", "", "", "Released", nullptr, "—"},
        {"ready", "", "small.en", "Ready", "success", "small.en"},
        {"Ready", "", "small.en", "Ready", nullptr, "small.en"},
        {"loading", "", "small.en", "Loading model…", "warning", "small.en"},
        {"warming up", "ignored", "small.en", "warming up", nullptr, "small.en"},
        {"ready", "stale detail", "", "Ready", "success", "—"},
        {"", "", "", "", nullptr, "—"},
    };
    // Using a single window for the whole table means each row also checks that the class of the
    // row before was removed.
    Shell shell;
    shell.start();
    const OverviewPage& overview = *shell.main->overview;
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(std::string{"state \""} + c.state + "\" detail \"" + c.detail + "\"");
        ServiceStatus status = status_of(c.state, c.model, c.detail);
        // The checks run right after deliver, so they depend on the window having already applied
        // the event when deliver returns.
        shell.deliver({event::Status{status}});
        EXPECT_EQ(dot_state_classes(overview.dot.get()), expected_classes(c.dot_class));
        EXPECT_TRUE(gtk_widget_has_css_class(GTK_WIDGET(overview.dot.get()), "title-1"));
        EXPECT_EQ(label_text(overview.dot.get()), "●");
        EXPECT_EQ(label_text(overview.state_label.get()), c.text);
        EXPECT_EQ(label_text(overview.model_label.get()), c.model_text);
        EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(overview.recording_label.get())));
        // Both the Overview and AppState hold the last status exactly as it was delivered.
        EXPECT_EQ(overview.shown_status, status);
        EXPECT_EQ(shell.main->state->status, status);
        // A status on its own never moves the stack away from the Overview.
        EXPECT_EQ(shell.visible_page(), "overview");
    }
}

// The style sheet and the theme colour the dot by its class; without a
// class it has the colour of the text beside it.
TEST(StatusCard, DotColourFollowsTheClass)
{
    Shell shell;
    shell.start();
    const OverviewPage& overview = *shell.main->overview;
    // The comparison uses the colours GTK computed for the dot and for the state label, as they
    // would be drawn.
    auto dot_matches_text = [&] {
        GdkRGBA dot, text;
        gtk_widget_get_color(GTK_WIDGET(overview.dot.get()), &dot);
        gtk_widget_get_color(GTK_WIDGET(overview.state_label.get()), &text);
        return gdk_rgba_equal(&dot, &text);
    };
    std::set<std::string> colours_seen;
    for (const char* state : {"ready", "loading", "error"}) {
        shell.deliver({event::Status{status_of(state)}});
        EXPECT_FALSE(dot_matches_text()) << state;
        GdkRGBA dot;
        gtk_widget_get_color(GTK_WIDGET(overview.dot.get()), &dot);
        CharPtr colour{gdk_rgba_to_string(&dot)};
        // Colours are stored as strings so that a set can count how many distinct ones the three
        // states produce.
        colours_seen.insert(colour.get());
    }
    EXPECT_EQ(colours_seen.size(), 3u) << "ready, loading and error share a colour";
    shell.deliver({event::Status{status_of("released")}});
    // Once "released" removes the class, the dot falls back to the text colour.
    EXPECT_TRUE(dot_matches_text());
}

// One sequence of events to feed a new window and what the card shows once all of them are
// applied.
struct RecordingCase {
    const char* name;
    std::function<std::vector<ServiceEvent>()> events;
    const char* dot_class;
    const char* text;
    bool marker_shown;
    const char* model_text;
};

TEST(StatusCard, RecordingSequences)
{
    const ServiceStatus ready = status_of("ready", "distil-medium.en");
    // While recording, the card shows "Listening…" with the error class and the marker; a status
    // arriving during a recording updates the card at once, and the end of the recording restores
    // the latest status, or the empty state if none has arrived.
    const RecordingCase cases[] = {
        {"recording after ready",
         [&] { return std::vector<ServiceEvent>{event::Status{ready}, event::Recording{true}}; },
         "error", "Listening…", true, "distil-medium.en"},
        {"recording ends",
         [&] { return std::vector<ServiceEvent>{event::Status{ready}, event::Recording{true}, event::Recording{false}}; },
         "success", "Ready", false, "distil-medium.en"},
        {"status while recording is shown, marker stays",
         [&] { return std::vector<ServiceEvent>{event::Status{ready}, event::Recording{true},
                                                event::Status{status_of("loading", "large-v3")}}; },
         "warning", "Loading model…", true, "large-v3"},
        {"status while recording is what the end restores",
         [&] { return std::vector<ServiceEvent>{event::Recording{true}, event::Status{status_of("loading", "large-v3")},
                                                event::Recording{false}}; },
         "warning", "Loading model…", false, "large-v3"},
        {"recording ends before any status",
         [] { return std::vector<ServiceEvent>{event::Recording{false}}; },
         nullptr, "", false, "—"},
        {"recording before any status keeps the model line",
         [] { return std::vector<ServiceEvent>{event::Recording{true}}; },
         "error", "Listening…", true, "—"},
    };
    for (const RecordingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own window, since the sequences depend on starting from no status at
        // all.
        Shell shell;
        shell.start();
        shell.deliver(c.events());
        const OverviewPage& overview = *shell.main->overview;
        EXPECT_EQ(dot_state_classes(overview.dot.get()), expected_classes(c.dot_class));
        EXPECT_EQ(label_text(overview.state_label.get()), c.text);
        EXPECT_EQ(gtk_widget_get_visible(GTK_WIDGET(overview.recording_label.get())), c.marker_shown);
        EXPECT_EQ(label_text(overview.model_label.get()), c.model_text);
    }
}

// ---------------------------------------------------------------------------
// Pages: the sidebar and the service's presence

TEST(Pages, SidebarShowsPagesAndSetsTitles)
{
    struct PageCase { const char* row; const char* page; const char* title; };
    const PageCase cases[] = {
        {"history", "history", "History"},
        {"speed", "speed", "Speed"},
        {"insights", "insights", "Insights"},
        {"snippets", "snippets", "Snippets"},
        {"account", "account", "Account"},
        {"overview", "overview", "Overview"},
        {"overview", "overview", "Overview"},   // again: nothing changes
    };
    Shell shell;
    shell.start();
    for (const PageCase& c : cases) {
        SCOPED_TRACE(c.row);
        shell.click_sidebar_row(c.row);
        EXPECT_EQ(shell.visible_page(), c.page);
        EXPECT_EQ(shell.header_title(), c.title);
        EXPECT_EQ(shell.content_page_title(), c.title);
        // show_content is true after every click; in a collapsed split view, that is what brings
        // the page into view.
        EXPECT_TRUE(adw_navigation_split_view_get_show_content(shell.main->split_view.get()));
    }

    // A row whose name is no page changes neither the page nor the titles.
    shell.click_sidebar_row("speed");
    // The row belongs to no list; its name "preferences" matches none of the stack's pages.
    RefPtr<GtkWidget> stray = make_ref_sink(gtk_list_box_row_new());
    gtk_widget_set_name(stray.get(), "preferences");
    show_page(*shell.main, GTK_LIST_BOX_ROW(stray.get()));
    EXPECT_EQ(shell.visible_page(), "speed");
    EXPECT_EQ(shell.header_title(), "Speed");
    EXPECT_EQ(shell.content_page_title(), "Speed");
}

// The back button the content's header shows when the window is narrow,
// or nullptr while none is on screen.
GtkWidget* shown_back_button(const MainWindow& main)
{
    return find_widget(GTK_WIDGET(main.content_page.get()), [](GtkWidget* widget) {
        const char* action = GTK_IS_BUTTON(widget) ? gtk_actionable_get_action_name(GTK_ACTIONABLE(widget)) : nullptr;
        // Only a mapped button counts, so a back button that exists but is off screen is treated
        // as missing.
        return action != nullptr && std::string{action} == "navigation.pop" && gtk_widget_get_mapped(widget);
    });
}

// A window tiled to half of a small screen shows the sidebar or a page:
// every row must lead to its page, and the back button back to the rows.
TEST(Pages, NarrowWindowReachesEveryPage)
{
    Shell shell;
    MainWindow& main = *shell.main;
    gtk_window_set_default_size(shell.window, 600, 700);
    shell.start();
    ASSERT_TRUE(iterate_until([&] { return adw_navigation_split_view_get_collapsed(main.split_view.get()); }));
    GtkWidget* sidebar = GTK_WIDGET(main.sidebar.get());
    // A collapsed window first shows the sidebar rather than a page.
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(sidebar); })) << "it opens on the sidebar";

    struct PageCase { const char* row; GtkWidget* page; const char* title; };
    const PageCase cases[] = {
        {"history", main.history()->root.get(), "History"},
        {"speed", main.speed()->root.get(), "Speed"},
        {"snippets", main.snippets()->root.get(), "Snippets"},
        {"account", main.account()->root.get(), "Account"},
        {"overview", main.overview->root.get(), "Overview"},
    };
    // True when the page is on screen and the sidebar is not, which is how a collapsed view shows
    // a page.
    auto only_shown = [sidebar](GtkWidget* page) {
        return [sidebar, page] { return gtk_widget_get_mapped(page) && !gtk_widget_get_mapped(sidebar); };
    };
    auto sidebar_only = [sidebar](GtkWidget* page) {
        return [sidebar, page] { return gtk_widget_get_mapped(sidebar) && !gtk_widget_get_mapped(page); };
    };
    for (const PageCase& c : cases) {
        SCOPED_TRACE(c.row);
        shell.click_sidebar_row(c.row);
        EXPECT_TRUE(iterate_until(only_shown(c.page))) << "the row did not lead to its page";
        EXPECT_EQ(shell.header_title(), c.title);
        GtkWidget* back = shown_back_button(main);
        ASSERT_NE(back, nullptr) << "no way back to the sidebar";
        // Emitting clicked runs the button's "navigation.pop" action, which should bring the
        // sidebar back.
        g_signal_emit_by_name(back, "clicked");
        EXPECT_TRUE(iterate_until(sidebar_only(c.page))) << "the back button did not return";
        // Returning to the sidebar leaves the row that was clicked selected.
        EXPECT_EQ(shell.selected_row(), c.row);
    }

    // A page shown stays shown when the window is widened, now beside the
    // sidebar, and when it is narrowed again.
    GtkWidget* history = main.history()->root.get();
    shell.click_sidebar_row("history");
    ASSERT_TRUE(iterate_until(only_shown(history)));
    gtk_window_set_default_size(shell.window, 900, 700);
    // Once widened, the page and the sidebar are both on screen, and no back button is shown.
    EXPECT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(history) && gtk_widget_get_mapped(sidebar); }));
    EXPECT_EQ(shown_back_button(main), nullptr) << "a back button beside the sidebar";
    gtk_window_set_default_size(shell.window, 600, 700);
    EXPECT_TRUE(iterate_until([&] { return adw_navigation_split_view_get_collapsed(main.split_view.get()); }));
    // Narrowing again shows the same page, not the sidebar.
    EXPECT_TRUE(iterate_until(only_shown(history)));
    EXPECT_EQ(shell.visible_page(), "history");
}

TEST(Pages, ServiceGoneAndBackWhileHistoryIsShown)
{
    Shell shell;
    shell.start();
    shell.click_sidebar_row("history");

    shell.deliver({event::ServiceAvailable{false}});
    // The service's absence replaces the page but leaves the selected row and both titles showing
    // History.
    EXPECT_EQ(shell.visible_page(), "no-service");
    EXPECT_EQ(shell.selected_row(), "history");
    EXPECT_EQ(shell.header_title(), "History");
    EXPECT_EQ(shell.content_page_title(), "History");

    shell.deliver({event::ServiceAvailable{true}});
    // The service's return shows the Overview even though the row and the titles still say
    // History.
    EXPECT_EQ(shell.visible_page(), "overview");
    EXPECT_EQ(shell.selected_row(), "history");
    EXPECT_EQ(shell.header_title(), "History");
    EXPECT_EQ(shell.content_page_title(), "History");
}

TEST(Pages, ServicePresentKeepsTheUsersPage)
{
    Shell shell;
    shell.start();
    shell.click_sidebar_row("speed");
    shell.deliver({event::ServiceAvailable{true}, event::Status{status_of("ready")}});
    // Availability reported while a normal page is shown does not move the user off it.
    EXPECT_EQ(shell.visible_page(), "speed");

    // While "no-service" is shown, a row still shows its page, and the
    // service's return then leaves it there.
    shell.deliver({event::ServiceAvailable{false}});
    EXPECT_EQ(shell.visible_page(), "no-service");
    shell.click_sidebar_row("snippets");
    // A row click still works while "no-service" is shown and replaces that page.
    EXPECT_EQ(shell.visible_page(), "snippets");
    EXPECT_EQ(shell.header_title(), "Snippets");
    shell.deliver({event::ServiceAvailable{true}});
    // With the user's own page shown, the service's return leaves it there; the switch to Overview
    // happens only when "no-service" itself is on screen.
    EXPECT_EQ(shell.visible_page(), "snippets");

    // A status alone never switches pages.
    shell.deliver({event::ServiceAvailable{false}, event::Status{status_of("ready")}});
    EXPECT_EQ(shell.visible_page(), "no-service");
}

// ---------------------------------------------------------------------------
// Toasts and AppState

TEST(Toasts, QueueInArrivalOrderForFourSecondsEach)
{
    Shell shell;
    shell.start();
    AdwToastOverlay* overlay = shell.main->toasts.get();
    // Two in one tick; the second text is not markup, whatever it looks like.
    shell.send(event::Toast{"Deleted 3 recordings"});
    shell.send(event::Toast{"SetModel: org.murmel.Error.UnknownModel: <b>tiny</b> & co"});

    ASSERT_TRUE(iterate_until([overlay] { return shown_toast(overlay) != nullptr; }));
    AdwToast* first = shown_toast(overlay);
    EXPECT_STREQ(adw_toast_get_title(first), "Deleted 3 recordings");
    // The timeout is counted in seconds.
    EXPECT_EQ(adw_toast_get_timeout(first), 4u);
    // shown_toast_text reads the text shown on screen, so markup characters in the second toast
    // must appear literally.
    EXPECT_EQ(shown_toast_text(overlay), "Deleted 3 recordings");

    // Dismissing the first toast is what lets the queued one take its place.
    adw_toast_dismiss(first);
    ASSERT_TRUE(iterate_until([overlay, first] {
        AdwToast* now = shown_toast(overlay);
        return now != nullptr && now != first;
    })) << "the second toast was not queued";
    AdwToast* second = shown_toast(overlay);
    EXPECT_STREQ(adw_toast_get_title(second), "SetModel: org.murmel.Error.UnknownModel: <b>tiny</b> & co");
    EXPECT_EQ(adw_toast_get_timeout(second), 4u);
    EXPECT_EQ(shown_toast_text(overlay), "SetModel: org.murmel.Error.UnknownModel: <b>tiny</b> & co");

    adw_toast_dismiss(second);
    // After both are dismissed, no toast remains, so the queue held exactly these two.
    EXPECT_TRUE(iterate_until([overlay] { return shown_toast(overlay) == nullptr; }));
}

TEST(AppState, FollowsStatusModelsAndKeepRecordings)
{
    Shell shell;
    const AppState& state = *shell.main->state;
    // Before any status, the status equals a default one whose beam_size is 0; models are empty
    // and keep_recordings is true.
    EXPECT_EQ(state.status, (ServiceStatus{.beam_size = 0}));
    EXPECT_TRUE(state.models.empty());
    EXPECT_TRUE(state.keep_recordings);
    shell.start();

    ServiceStatus status = status_of("ready", "small.en");
    status.device = "cuda";
    status.compute_type = "float16";
    status.language = "de";
    status.beam_size = 5;
    status.filler_removal = true;
    const std::vector<ModelInfo> models{{"small.en", "Small, English"}, {"large-v3", "Large, all languages"}};
    shell.send(event::Status{status});
    shell.send(event::Models{models});
    shell.send(event::KeepRecordings{false});
    // The three events are sent in order and this waits only on the last, so the checks below rely
    // on the window applying them in arrival order.
    ASSERT_TRUE(iterate_until([&] { return !state.keep_recordings; }));
    EXPECT_EQ(state.status, status);
    EXPECT_EQ(state.models, models);

    // Later lists replace earlier ones; an empty list too.
    shell.send(event::Models{});
    shell.send(event::KeepRecordings{true});
    ASSERT_TRUE(iterate_until([&] { return state.keep_recordings; }));
    EXPECT_TRUE(state.models.empty());
}

// ---------------------------------------------------------------------------
// Screenshots: the window rendered by GTK itself. Written as PNG files when
// MURMEL_SCREENSHOT_DIR names a directory.

TEST(Screenshots, ReadyAndNoService)
{
    Shell shell;
    shell.start();
    GtkWindow* window = shell.window;
    ASSERT_TRUE(iterate_until([window] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));

    shell.deliver({event::Status{status_of("ready", "distil-medium.en")}, event::ServiceAvailable{true}});
    // capture returns the window's pixels and, when MURMEL_SCREENSHOT_DIR names a directory, also
    // writes them to a file there under this name.
    const WindowPixels ready = capture(window, "overview-ready.png");
    // More than ten pixels that pass is_green, counted within the dot's area, show that the ready
    // state's class coloured the dot.
    EXPECT_GT(ready.count(GTK_WIDGET(shell.main->overview->dot.get()), is_green), 10) << "a ready service has a green dot";

    shell.deliver({event::ServiceAvailable{false}});
    const WindowPixels absent = capture(window, "no-service.png");
    // More than 100 pixels that pass is_accent_blue, counted within the button's area, show the
    // suggested-action button on the no-service page.
    EXPECT_GT(absent.count(GTK_WIDGET(shell.main->start_service_button.get()), is_accent_blue), 100)
        << "without the service, the page offers to start it";
}

}  // namespace

int main(int argc, char** argv)
{
    // In a child started by SnapshotVariableDecidesUniqueness, this branch prints the flags and
    // returns before gtest starts, so no tests run there.
    if (g_getenv(PRINT_APPLICATION_FLAGS) != nullptr) {
        RefPtr<AdwApplication> application = create_application();
        // The format must stay in step with the line the test expects: "flags ", the integer, then
        // a newline.
        std::fprintf(stderr, "flags %d\n", static_cast<int>(g_application_get_flags(G_APPLICATION(application.get()))));
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new ApplicationOnPrivateBus);
    return RUN_ALL_TESTS();
}
