// Everything a person does without a mouse, done with real key presses in
// the X server: Control+F finds the history search from any page, typed
// letters filter the history, Escape closes the add-snippet dialog, the
// Preferences window and the correction popover, Return saves a
// correction, Tab reaches every control of a page and the arrow keys and
// Return open every page from the sidebar.
#include "app_test_support.hh"
#include "history_test_support.hh"
#include "key_presses.hh"
#include "time_format.hh"

#include <adwaita.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

using namespace murmel;
using namespace murmel::testing_support;

namespace {

constexpr char REPORT[] = "Send the report by Friday";
constexpr char BAKERY[] = "Call the bakery";
constexpr char TRAIN[] = "Book the train to Bern";
constexpr int MAX_TABS = 200;

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += "\n  " + line;
    return text;
}

bool is_in(GtkWidget* widget, GtkWidget* container)
{
    return widget != nullptr && container != nullptr && (widget == container || gtk_widget_is_ancestor(widget, container));
}

std::string describe_widget(GtkWidget* widget)
{
    if (widget == nullptr)
        return "(nothing)";
    std::string path;
    for (GtkWidget* at = widget; at != nullptr; at = gtk_widget_get_parent(at))
        path = std::string{G_OBJECT_TYPE_NAME(at)} + (path.empty() ? "" : " > " + path);
    const char* tooltip = gtk_widget_get_tooltip_text(widget);
    const char* label = GTK_IS_BUTTON(widget) ? gtk_button_get_label(GTK_BUTTON(widget)) : nullptr;
    const char* title = ADW_IS_PREFERENCES_ROW(widget) ? adw_preferences_row_get_title(ADW_PREFERENCES_ROW(widget)) : nullptr;
    for (const char* name : {tooltip, label, title})
        if (name != nullptr)
            path += std::string{" \""} + name + "\"";
    return path;
}

// Controls a person can focus and use; their inner parts (a drop-down's
// button, an entry row's text) belong to them.
bool is_control(GtkWidget* widget)
{
    return GTK_IS_BUTTON(widget) || GTK_IS_MENU_BUTTON(widget) || GTK_IS_DROP_DOWN(widget) || GTK_IS_EDITABLE(widget)
           || GTK_IS_SWITCH(widget) || GTK_IS_SCALE(widget)
           || (GTK_IS_LIST_BOX_ROW(widget) && gtk_list_box_row_get_activatable(GTK_LIST_BOX_ROW(widget)));
}

// The controls on screen under `root` that a person can use now.
void collect_usable_controls(GtkWidget* root, std::vector<GtkWidget*>& controls)
{
    for (GtkWidget* child = gtk_widget_get_first_child(root); child != nullptr; child = gtk_widget_get_next_sibling(child)) {
        // The close button belongs to the desktop's window handling.
        if (!gtk_widget_get_mapped(child) || !gtk_widget_is_sensitive(child) || GTK_IS_WINDOW_CONTROLS(child))
            continue;
        // Rows hold buttons of their own.
        if (is_control(child))
            controls.push_back(child);
        if (!is_control(child) || GTK_IS_LIST_BOX_ROW(child))
            collect_usable_controls(child, controls);
    }
}

// The History rows' texts a person sees now, found by what they show.
std::set<std::string> shown_dictations(GtkWidget* history_root)
{
    std::set<std::string> shown;
    find_widget(history_root, [&shown](GtkWidget* widget) {
        if (GTK_IS_LABEL(widget) && gtk_widget_get_mapped(widget)) {
            const std::string text = label_text(GTK_LABEL(widget));
            if (text == REPORT || text == BAKERY || text == TRAIN)
                shown.insert(text);
        }
        return false;
    });
    return shown;
}

// A session with three dictations, two snippets and a signed-out account,
// its window holding the keyboard focus.
class KeyboardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!display_is_x11()) {
            GdkDisplay* display = gdk_display_get_default();
            // A skip would drop the whole keyboard suite from a green run.
            FAIL() << "real key presses need an X11 display; this one is "
                   << (display != nullptr ? G_OBJECT_TYPE_NAME(display) : "missing");
        }
        ASSERT_EQ(prepare_real_keys(), "");

        const double now = noon_of_today();
        pin_now(*shell.main, now);
        shell.start();
        shell.deliver({
            event::ServiceAvailable{true},
            event::Status{ServiceStatus{.state = "ready", .model = "small", .device = "cpu", .compute_type = "int8"}},
            event::History{{
                DictationEntry{.timestamp = now - 60, .text = REPORT, .processing_seconds = 0.4, .audio_seconds = 2.1,
                               .audio_path = "/nonexistent/recording.wav"},
                DictationEntry{.timestamp = now - 120, .text = BAKERY, .processing_seconds = 0.3, .audio_seconds = 1.2},
                DictationEntry{.timestamp = now - 180, .text = TRAIN, .processing_seconds = 0.3, .audio_seconds = 1.5},
            }},
            event::Snippets{{{"sig", "Best regards, Ada"}, {"addr", "1 Main Street"}}},
            event::Account{AccountInfo{}},
            event::KeepRecordings{true},
        });
        shell.take_commands();   // what starting sends
        ASSERT_TRUE(give_keyboard_focus(shell.window)) << "the window never became active";
        ASSERT_TRUE(wait_for_paint(shell.window));
    }

    GtkWidget* focus() const { return gtk_root_get_focus(GTK_ROOT(shell.window)); }
    bool focus_in(GtkWidget* widget) const { return is_in(focus(), widget) && gtk_widget_has_focus(focus()); }
    GtkWidget* search_entry() const { return GTK_WIDGET(shell.main->history()->search_entry.get()); }
    GtkWidget* history_root() const { return shell.main->history()->root.get(); }

    // Shows `page` and puts the focus on its sidebar row, as a click on
    // the row leaves it. Keys go where a person sees the controls: Tab
    // follows the laid-out positions, so the page is drawn first.
    void focus_sidebar_row(const char* page)
    {
        shell.click_sidebar_row(page);
        ASSERT_TRUE(wait_for_paint(shell.window));
        GtkWidget* row = GTK_WIDGET(shell.sidebar_row(page));
        gtk_widget_grab_focus(row);
        ASSERT_TRUE(focus_in(row)) << page;
    }

    // Presses Tab until `arrived` holds for the focus, at most `limit` times.
    bool tab_until(const std::function<bool(GtkWidget*)>& arrived, int limit)
    {
        for (int presses = 0; presses < limit; ++presses) {
            GtkWidget* before = focus();
            if (!press_keys("Tab", [&] { return focus() != before; }))
                return false;
            if (arrived(focus()))
                return true;
        }
        return false;
    }

    Shell shell;
};

// ---------------------------------------------------------------------------
// Control+F and the history search

TEST_F(KeyboardTest, ControlFFromEveryPageFocusesTheSearchAndTypingFiltersTheHistory)
{
    struct Case {
        const char* from;
        const char* typed;   // upper case needs Shift; the search ignores case
        std::set<std::string> shown;
    };
    const Case cases[] = {
        {"overview", "report", {REPORT}},
        {"history", "the", {REPORT, BAKERY, TRAIN}},
        {"speed", "bak", {BAKERY}},
        {"snippets", "BERN", {TRAIN}},
        {"account", "xyz", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        gtk_editable_set_text(GTK_EDITABLE(search_entry()), "");
        focus_sidebar_row(c.from);

        ASSERT_TRUE(press_keys("<Control>f", [&] { return focus_in(search_entry()); }))
            << "the focus stayed on " << describe_widget(focus());
        EXPECT_EQ(shell.visible_page(), "history");
        EXPECT_EQ(shell.selected_row(), "history");
        EXPECT_EQ(shell.header_title(), "History");

        EXPECT_TRUE(type_keys(c.typed, [&] {
            return gtk_editable_get_text(GTK_EDITABLE(search_entry())) == std::string{c.typed}
                   && shown_dictations(history_root()) == c.shown;
        })) << "the search reads \"" << gtk_editable_get_text(GTK_EDITABLE(search_entry())) << "\", "
            << shown_dictations(history_root()).size() << " dictations shown";
    }
    EXPECT_TRUE(shell.sent().empty());
}

// ---------------------------------------------------------------------------
// Escape

TEST_F(KeyboardTest, EscapeClosesTheAddSnippetDialogWithoutAdding)
{
    focus_sidebar_row("snippets");
    GtkWidget* add = find_widget(shell.main->snippets()->root.get(), [](GtkWidget* widget) {
        return GTK_IS_BUTTON(widget) && gtk_widget_get_mapped(widget) && to_string(gtk_button_get_label(GTK_BUTTON(widget))) == "Add snippet";
    });
    ASSERT_NE(add, nullptr);
    gtk_widget_grab_focus(add);
    auto open_dialogs = [] {
        std::vector<GtkWindow*> dialogs;
        for (GtkWindow* window : toplevels_of_type(ADW_TYPE_WINDOW))
            if (to_string(gtk_window_get_title(window)) == "Add Snippet")
                dialogs.push_back(window);
        return dialogs;
    };
    ASSERT_TRUE(press_keys("Return", [&] { return open_dialogs().size() == 1; })) << "Return on the button opened no dialog";
    GtkWindow* dialog = open_dialogs().front();
    WeakWatch watch{dialog};
    ASSERT_TRUE(give_keyboard_focus(dialog));

    // Filled in completely, so that only Escape keeps it from being added.
    GtkWidget* trigger = find_row(GTK_WIDGET(dialog), "Trigger phrase");
    GtkWidget* expansion = find_row(GTK_WIDGET(dialog), "Expansion text");
    ASSERT_NE(trigger, nullptr);
    ASSERT_NE(expansion, nullptr);
    gtk_widget_grab_focus(trigger);
    ASSERT_TRUE(type_keys("brb", [&] { return to_string(gtk_editable_get_text(GTK_EDITABLE(trigger))) == "brb"; }));
    ASSERT_TRUE(press_keys("Tab", [&] {
        GtkWidget* focused = gtk_root_get_focus(GTK_ROOT(dialog));
        return is_in(focused, expansion);
    }));
    ASSERT_TRUE(type_keys("Be right back", [&] {
        return to_string(gtk_editable_get_text(GTK_EDITABLE(expansion))) == "Be right back";
    }));

    EXPECT_TRUE(press_keys("Escape", [&] { return watch.finalized(); })) << "the dialog stayed open";
    EXPECT_TRUE(shell.sent().empty()) << "Escape added a snippet";
}

TEST_F(KeyboardTest, ControlCommaOpensPreferencesAndEscapeClosesThem)
{
    ASSERT_TRUE(press_keys("<Control>comma", [] { return toplevels_of_type(ADW_TYPE_PREFERENCES_WINDOW).size() == 1; }))
        << "Control+comma opened no Preferences window";
    GtkWindow* preferences = toplevels_of_type(ADW_TYPE_PREFERENCES_WINDOW).front();
    WeakWatch watch{preferences};
    ASSERT_TRUE(give_keyboard_focus(preferences));

    EXPECT_TRUE(press_keys("Escape", [&] { return watch.finalized(); })) << "the Preferences window stayed open";
    EXPECT_TRUE(shell.sent().empty());
}

// From the search, Tab reaches a row's correct button; Return opens its
// popover, Return in the popover saves, Escape in it saves nothing.
TEST_F(KeyboardTest, ACorrectionIsSavedWithReturnAndDroppedWithEscape)
{
    ASSERT_TRUE(press_keys("<Control>f", [&] { return focus_in(search_entry()); }));
    ASSERT_TRUE(wait_for_paint(shell.window));
    auto correct_button_of = [](GtkWidget* focused) -> GtkWidget* {
        for (GtkWidget* at = focused; at != nullptr; at = gtk_widget_get_parent(at))
            if (to_string(gtk_widget_get_tooltip_text(at)) == "Correct what was heard")
                return at;
        return nullptr;
    };
    ASSERT_TRUE(tab_until([&](GtkWidget* focused) { return correct_button_of(focused) != nullptr; }, 30))
        << "Tab from the search never reached a correct button; the focus is on " << describe_widget(focus());
    GtkWidget* correct = correct_button_of(focus());

    auto shown_popover = [correct]() -> GtkWidget* {
        return find_widget(correct, [](GtkWidget* widget) { return GTK_IS_POPOVER(widget) && gtk_widget_get_mapped(widget); });
    };
    auto popover_entry = [&]() -> GtkWidget* {
        GtkWidget* popover = shown_popover();
        return popover != nullptr ? find_of_type(popover, GTK_TYPE_ENTRY) : nullptr;
    };
    auto entry_text = [&] { return to_string(gtk_editable_get_text(GTK_EDITABLE(popover_entry()))); };
    auto open_popover = [&] {
        return press_keys("Return", [&] { return popover_entry() != nullptr && focus_in(popover_entry()); });
    };

    ASSERT_TRUE(open_popover()) << "the popover did not open with the focus in its entry; the focus is on "
                                << describe_widget(focus());
    const std::string heard = entry_text();
    EXPECT_TRUE(heard == REPORT || heard == BAKERY || heard == TRAIN) << heard;
    ASSERT_TRUE(press_keys("End", [&] {
        return gtk_editable_get_position(GTK_EDITABLE(popover_entry())) == static_cast<int>(heard.size());
    }));
    ASSERT_TRUE(type_keys(" today", [&] { return entry_text() == heard + " today"; }));
    EXPECT_TRUE(press_keys("Return", [&] { return shown_popover() == nullptr; })) << "Return left the popover open";
    EXPECT_EQ(shell.sent(), std::vector<std::string>{"CorrectTranscript " + heard + " today"});

    // Closing the popover hands the focus back to its button.
    EXPECT_TRUE(iterate_until([&] { return focus_in(correct); })) << "the focus went to " << describe_widget(focus());
    ASSERT_TRUE(open_popover()) << "the popover did not open again";
    ASSERT_TRUE(press_keys("End", [&] { return gtk_editable_get_position(GTK_EDITABLE(popover_entry())) > 0; }));
    ASSERT_TRUE(type_keys(" and Monday", [&] { return entry_text().ends_with(" and Monday"); }));
    EXPECT_TRUE(press_keys("Escape", [&] { return shown_popover() == nullptr; })) << "Escape left the popover open";
    EXPECT_TRUE(shell.sent().empty()) << "Escape sent a correction";
}

// ---------------------------------------------------------------------------
// Every control without a mouse

// Starting on a page's sidebar row, Tab goes down the sidebar's other
// rows, through the header and the page and back to the sidebar; on the
// way it reaches every control the page shows and the window's menu.
TEST_F(KeyboardTest, TabReachesEveryControlOfAPage)
{
    struct Case {
        const char* page;
        GtkWidget* root;
        std::vector<std::string> must_reach;   // as describe_widget ends
    };
    const Case cases[] = {
        {"overview", shell.main->overview->root.get(), {"\"Copy\"", "\"Play recording\"", "\"Test microphone\""}},
        {"speed", shell.main->speed()->root.get(), {"GtkDropDown"}},   // the range
        {"snippets", shell.main->snippets()->root.get(), {"\"Add snippet\"", "\"Delete snippet\""}},
        {"account", shell.main->account()->root.get(), {"\"Email\"", "\"Password\"", "\"Sign in\"", "\"Create account\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        focus_sidebar_row(c.page);

        GtkWidget* sidebar = GTK_WIDGET(shell.main->sidebar.get());
        std::vector<GtkWidget*> visited;
        bool left_sidebar = false;
        const bool came_round = tab_until([&](GtkWidget* focused) {
            visited.push_back(focused);
            left_sidebar = left_sidebar || !is_in(focused, sidebar);
            return left_sidebar && is_in(focused, sidebar);
        }, MAX_TABS);
        std::vector<std::string> last_stops;
        for (size_t index = visited.size() > 8 ? visited.size() - 8 : 0; index < visited.size(); ++index)
            last_stops.push_back(describe_widget(visited[index]));
        EXPECT_TRUE(came_round) << "Tab did not come back to the sidebar in " << MAX_TABS << " presses; it went on to:"
                                << joined(last_stops);

        std::vector<GtkWidget*> controls;
        collect_usable_controls(c.root, controls);
        collect_usable_controls(GTK_WIDGET(shell.main->content_page.get()), controls);
        std::vector<std::string> missed;
        std::vector<std::string> reached;
        for (GtkWidget* control : controls) {
            bool was_reached = false;
            for (GtkWidget* focused : visited)
                was_reached = was_reached || is_in(focused, control);
            (was_reached ? reached : missed).push_back(describe_widget(control));
        }
        EXPECT_TRUE(missed.empty()) << "Tab never reached:" << joined(missed);
        for (const std::string& name : c.must_reach) {
            bool found = false;
            for (const std::string& line : reached)
                found = found || line.ends_with(name);
            EXPECT_TRUE(found) << name << " was not among the controls reached:" << joined(reached);
        }
    }
    EXPECT_TRUE(shell.sent().empty());
}

TEST_F(KeyboardTest, ArrowKeysAndReturnOpenEveryPageFromTheSidebar)
{
    focus_sidebar_row("overview");
    struct Step {
        const char* key;
        const char* page;
        const char* title;
    };
    const Step steps[] = {
        {"Down", "history", "History"}, {"Down", "speed", "Speed"}, {"Down", "insights", "Insights"},
        {"Down", "snippets", "Snippets"}, {"Down", "account", "Account"}, {"Up", "snippets", "Snippets"},
        {"Home", "overview", "Overview"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string{step.key} + " to " + step.page);
        GtkWidget* row = GTK_WIDGET(shell.sidebar_row(step.page));
        ASSERT_TRUE(press_keys(step.key, [&] { return focus_in(row); })) << "the focus is on " << describe_widget(focus());
        ASSERT_TRUE(press_keys("Return", [&] { return shell.visible_page() == step.page; }));
        EXPECT_EQ(shell.header_title(), step.title);
        EXPECT_EQ(shell.content_page_title(), step.title);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // First, before any thread: an X server of this program's own.
    PrivateXServer x_server;
    if (!x_server.failure().empty()) {
        std::fprintf(stderr, "%s\n", x_server.failure().c_str());
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new ApplicationOnPrivateBus);
    return RUN_ALL_TESTS();
}
