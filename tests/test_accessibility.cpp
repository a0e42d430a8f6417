// What a screen reader finds in the real main window and its dialogs: every
// control has a name, and the drawn widgets say what they are. What the
// keyboard reaches is tested with real key presses in test_keyboard.cpp.
#include "app_test_support.hh"
#include "history_test_support.hh"
#include "snippets_page.hh"

#include <adwaita.h>
#include <gtest/gtest.h>

#include <format>
#include <memory>
#include <string>
#include <vector>

using namespace murmel;
using namespace murmel::testing_support;

namespace {

bool has_label_text(GtkWidget* root)
{
    return find_widget(root, [](GtkWidget* widget) {
        return GTK_IS_LABEL(widget) && gtk_widget_get_visible(widget) && !label_text(GTK_LABEL(widget)).empty();
    }) != nullptr;
}

bool non_empty(const char* text)
{
    return text != nullptr && *text != '\0';
}

// Controls a person can focus or click. Their inner parts (a drop-down's
// button, a menu button's toggle, an entry's text) belong to them and are
// not walked; rows are, since they hold buttons of their own.
bool is_control(GtkWidget* widget)
{
    return GTK_IS_BUTTON(widget) || GTK_IS_MENU_BUTTON(widget) || GTK_IS_SWITCH(widget) || GTK_IS_DROP_DOWN(widget)
           || GTK_IS_CHECK_BUTTON(widget) || GTK_IS_EDITABLE(widget) || GTK_IS_SCALE(widget)
           || (GTK_IS_LIST_BOX_ROW(widget) && gtk_list_box_row_get_activatable(GTK_LIST_BOX_ROW(widget)));
}

bool has_parts_of_its_own(GtkWidget* widget)
{
    return is_control(widget) && !GTK_IS_LIST_BOX_ROW(widget);
}

// A control's accessible name: the label property or a labelled-by
// relation set on it, else the text it shows — a button's label or the
// label inside it, a row's title or a label inside it, an entry's
// placeholder — else, as GTK's name computation ends, its tooltip.
bool has_accessible_name(GtkWidget* widget)
{
    GtkAccessible* accessible = GTK_ACCESSIBLE(widget);
    if (gtk_test_accessible_has_property(accessible, GTK_ACCESSIBLE_PROPERTY_LABEL)
        || gtk_test_accessible_has_relation(accessible, GTK_ACCESSIBLE_RELATION_LABELLED_BY)
        || non_empty(gtk_widget_get_tooltip_text(widget)))
        return true;
    if (ADW_IS_PREFERENCES_ROW(widget))
        return non_empty(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(widget)));
    if (GTK_IS_BUTTON(widget))
        return non_empty(gtk_button_get_label(GTK_BUTTON(widget))) || has_label_text(widget);
    if (GTK_IS_MENU_BUTTON(widget))
        return non_empty(gtk_menu_button_get_label(GTK_MENU_BUTTON(widget)));
    if (GTK_IS_LIST_BOX_ROW(widget))
        return has_label_text(widget);
    if (GTK_IS_SEARCH_ENTRY(widget))
        return non_empty(gtk_search_entry_get_placeholder_text(GTK_SEARCH_ENTRY(widget)));
    if (GTK_IS_ENTRY(widget))
        return non_empty(gtk_entry_get_placeholder_text(GTK_ENTRY(widget)));
    return false;
}

std::string describe_widget(GtkWidget* widget)
{
    std::string path;
    for (GtkWidget* at = widget; at != nullptr; at = gtk_widget_get_parent(at))
        path = std::string{G_OBJECT_TYPE_NAME(at)} + (path.empty() ? "" : " > " + path);
    return path;
}

// The shown controls under `root`: how many were walked, and those without
// an accessible name as paths of widget types. Hidden widgets are skipped;
// pages a stack does not show are walked.
struct NameCheck {
    int walked = 0;
    std::vector<std::string> unnamed;
};

void check_names(GtkWidget* root, NameCheck& check)
{
    for (GtkWidget* child : children_of(root)) {
        if (!gtk_widget_get_visible(child))
            continue;
        if (is_control(child)) {
            ++check.walked;
            if (!has_accessible_name(child))
                check.unnamed.push_back(describe_widget(child));
        }
        if (!has_parts_of_its_own(child))
            check_names(child, check);
    }
}

NameCheck check_names(GtkWidget* root)
{
    NameCheck check;
    check_names(root, check);
    return check;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += "\n  " + line;
    return text;
}

// A session as the demo service shows it: a status, a few dictations (one
// with a recording), snippets, a signed-in account, models, and a
// performance log of three configurations.
class AccessibilityTest : public ::testing::Test {
protected:
    AccessibilityTest() : state_home_{"XDG_STATE_HOME", directory_.path().c_str()}
    {
        std::string log;
        const char* configurations[][2] = {{"large-v3", "cuda"}, {"small", "cpu"}, {"base", "cpu"}};
        for (int index = 0; index < 12; ++index) {
            const auto& [model, device] = configurations[index % 3];
            log += std::format(R"({{"t":{},"model":"{}","device":"{}","proc_s":{},"audio_s":{},"words":3}})",
                               1000 + index, model, device, 0.2 + 0.05 * index, 1.0 + index) + "\n";
        }
        directory_.write("murmel/performance.jsonl", log);

        const double now = now_unix_seconds();
        shell.start();
        shell.deliver({
            event::ServiceAvailable{true},
            event::Status{ServiceStatus{.state = "ready", .model = "large-v3", .device = "cuda", .compute_type = "float16"}},
            event::History{{
                DictationEntry{.timestamp = now - 60, .text = "Send the report by Friday", .processing_seconds = 0.4,
                               .audio_seconds = 2.1, .audio_path = "/nonexistent/recording.wav"},
                DictationEntry{.timestamp = now - 90000, .text = "Call the bakery", .processing_seconds = 0.3,
                               .audio_seconds = 1.2},
            }},
            event::Snippets{{{"sig", "Best regards, Ada"}, {"addr", "1 Main Street"}}},
            event::Account{AccountInfo{.email = "ada@example.org", .signed_in = true, .sync = true}},
            event::KeepRecordings{true},
        });
        shell.main->state->models = {{"large-v3", "Best quality"}, {"small", "Fast"}};
        refresh_speed_page(*shell.main->speed);
        shell.take_commands();   // what starting sends
    }

    TemporaryDirectory directory_;
    ScopedEnvironment state_home_;
    Shell shell;
};

// ---------------------------------------------------------------------------
// Names

// The controls each walk reaches in this session, so that a walk that
// stops early, or a window whose parts are hidden, cannot pass for one that
// found every name.
constexpr int MAIN_WINDOW_CONTROLS = 39;
constexpr int PREFERENCES_CONTROLS = 19;
constexpr int ADD_SNIPPET_CONTROLS = 8;
constexpr int CORRECTION_CONTROLS = 2;

TEST_F(AccessibilityTest, EveryControlOfTheMainWindowHasAName)
{
    // The History page builds the rows it shows.
    shell.click_sidebar_row("history");
    ASSERT_TRUE(wait_for_paint(shell.window));
    const NameCheck check = check_names(GTK_WIDGET(shell.window));
    EXPECT_GE(check.walked, MAIN_WINDOW_CONTROLS);
    EXPECT_TRUE(check.unnamed.empty()) << "controls without an accessible name:" << joined(check.unnamed);
}

TEST_F(AccessibilityTest, EveryControlOfThePreferencesWindowHasAName)
{
    g_action_group_activate_action(G_ACTION_GROUP(shell.window), "preferences", nullptr);
    std::vector<GtkWindow*> opened = toplevels_of_type(ADW_TYPE_PREFERENCES_WINDOW);
    ASSERT_EQ(opened.size(), 1u);
    const NameCheck check = check_names(GTK_WIDGET(opened.front()));
    EXPECT_GE(check.walked, PREFERENCES_CONTROLS);
    EXPECT_TRUE(check.unnamed.empty()) << "controls without an accessible name:" << joined(check.unnamed);
    EXPECT_TRUE(destroy_window(opened.front())) << "the Preferences window leaked";
}

TEST_F(AccessibilityTest, EveryControlOfTheAddSnippetDialogHasAName)
{
    GtkWindow* dialog = open_add_snippet_dialog(shell.window, shell.main->commands);
    const NameCheck check = check_names(GTK_WIDGET(dialog));
    EXPECT_GE(check.walked, ADD_SNIPPET_CONTROLS);
    EXPECT_TRUE(check.unnamed.empty()) << "controls without an accessible name:" << joined(check.unnamed);
    EXPECT_TRUE(destroy_window(dialog)) << "the dialog leaked";
}

// The icon-only buttons: what a screen reader says and what the tooltip
// shows must agree.
TEST_F(AccessibilityTest, IconButtonsSayWhatTheyDo)
{
    auto first_with_icon = [&](GtkWidget* root, const char* icon) {
        return find_widget(root, [icon](GtkWidget* widget) {
            const char* name = GTK_IS_BUTTON(widget) ? gtk_button_get_icon_name(GTK_BUTTON(widget))
                               : GTK_IS_MENU_BUTTON(widget) ? gtk_menu_button_get_icon_name(GTK_MENU_BUTTON(widget))
                                                            : nullptr;
            return name != nullptr && std::string{name} == icon;
        });
    };
    struct Case {
        GtkWidget* root;
        const char* icon;
        const char* says;
    };
    shell.click_sidebar_row("history");
    ASSERT_TRUE(wait_for_paint(shell.window));
    const Case cases[] = {
        {GTK_WIDGET(shell.main->history->list_view.get()), "media-playback-start-symbolic", "Play recording"},
        {GTK_WIDGET(shell.main->history->list_view.get()), "edit-copy-symbolic", "Copy text"},
        {GTK_WIDGET(shell.main->history->list_view.get()), "document-edit-symbolic", "Correct what was heard"},
        {shell.main->overview->root.get(), "media-playback-start-symbolic", "Play recording"},
        {shell.main->snippets->root.get(), "edit-delete-symbolic", "Delete snippet"},
        {GTK_WIDGET(shell.window), "open-menu-symbolic", "Main menu"},
    };
    for (const Case& c : cases) {
        GtkWidget* button = first_with_icon(c.root, c.icon);
        ASSERT_NE(button, nullptr) << c.icon;
        CharPtr mismatch{gtk_test_accessible_check_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL, c.says)};
        EXPECT_EQ(mismatch, nullptr) << c.icon << ": " << mismatch.get();
        EXPECT_EQ(to_string(gtk_widget_get_tooltip_text(button)), c.says) << c.icon;
    }
}

// A screen reader moving through the History list hears each row's day or
// text.
TEST_F(AccessibilityTest, HistoryRowsSayWhatTheyShow)
{
    shell.click_sidebar_row("history");
    ASSERT_TRUE(wait_for_paint(shell.window));
    std::vector<std::string> shown;
    for (std::string line : list_lines(*shell.main->history))
        shown.push_back(line.starts_with("# ") ? line.substr(2) : line);
    ASSERT_EQ(shown.size(), 4u);
    std::vector<std::string> heard;
    for (GtkWidget* row : children_of(GTK_WIDGET(shell.main->history->list_view.get())))
        for (const std::string& label : shown)
            if (gtk_widget_get_mapped(row)
                && CharPtr{gtk_test_accessible_check_property(GTK_ACCESSIBLE(row), GTK_ACCESSIBLE_PROPERTY_LABEL, label.c_str())} == nullptr)
                heard.push_back(label);
    EXPECT_EQ(heard, shown);
}

TEST_F(AccessibilityTest, DrawnWidgetsSayWhatTheyShow)
{
    GtkAccessible* chart = GTK_ACCESSIBLE(shell.main->speed->chart.area.get());
    CharPtr chart_label{gtk_test_accessible_check_property(chart, GTK_ACCESSIBLE_PROPERTY_LABEL,
                                                           "Processing time vs. clip length")};
    EXPECT_EQ(chart_label, nullptr) << chart_label.get();
    CharPtr chart_description{gtk_test_accessible_check_property(chart, GTK_ACCESSIBLE_PROPERTY_DESCRIPTION,
                                                                 "3 configurations")};
    EXPECT_EQ(chart_description, nullptr) << chart_description.get();

    GtkAccessible* meter = GTK_ACCESSIBLE(shell.main->overview->mic->meter_area.get());
    EXPECT_TRUE(gtk_test_accessible_has_role(meter, GTK_ACCESSIBLE_ROLE_METER));
    struct Value {
        GtkAccessibleProperty property;
        double value;
    };
    for (const Value& expected : {Value{GTK_ACCESSIBLE_PROPERTY_VALUE_MIN, 0}, Value{GTK_ACCESSIBLE_PROPERTY_VALUE_MAX, 100},
                                  Value{GTK_ACCESSIBLE_PROPERTY_VALUE_NOW, 0}}) {
        CharPtr mismatch{gtk_test_accessible_check_property(meter, expected.property, expected.value)};
        EXPECT_EQ(mismatch, nullptr) << mismatch.get();
    }
    CharPtr meter_label{gtk_test_accessible_check_property(meter, GTK_ACCESSIBLE_PROPERTY_LABEL, "Microphone level")};
    EXPECT_EQ(meter_label, nullptr) << meter_label.get();

    // The range bars and swatches repeat the rows' texts.
    std::vector<GtkWidget*> drawn;
    for (GtkWidget* box : {GTK_WIDGET(shell.main->speed->table_box.get()), GTK_WIDGET(shell.main->speed->legend_box.get())})
        find_widget(box, [&drawn](GtkWidget* widget) {
            if (GTK_IS_DRAWING_AREA(widget))
                drawn.push_back(widget);
            return false;
        });
    EXPECT_EQ(drawn.size(), 6u) << "three bars and three swatches";
    for (GtkWidget* widget : drawn)
        EXPECT_TRUE(gtk_test_accessible_has_role(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_ROLE_PRESENTATION));
}

TEST_F(AccessibilityTest, EveryControlOfTheCorrectionPopoverHasAName)
{
    shell.click_sidebar_row("history");
    ASSERT_TRUE(wait_for_paint(shell.window));
    GtkWidget* correct = find_widget(GTK_WIDGET(shell.main->history->list_view.get()), [](GtkWidget* widget) {
        return GTK_IS_MENU_BUTTON(widget);
    });
    ASSERT_NE(correct, nullptr);
    gtk_menu_button_popup(GTK_MENU_BUTTON(correct));
    GtkPopover* popover = gtk_menu_button_get_popover(GTK_MENU_BUTTON(correct));
    ASSERT_NE(popover, nullptr);
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(popover)); }));
    const NameCheck check = check_names(GTK_WIDGET(popover));
    EXPECT_GE(check.walked, CORRECTION_CONTROLS);
    EXPECT_TRUE(check.unnamed.empty()) << "controls without an accessible name:" << joined(check.unnamed);
    gtk_popover_popdown(popover);
}

}  // namespace

int main(int argc, char** argv)
{
    // The accessibility tree is kept for the test to read, not sent to a bus.
    g_setenv("GTK_A11Y", "test", TRUE);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new ApplicationOnPrivateBus);
    return RUN_ALL_TESTS();
}
