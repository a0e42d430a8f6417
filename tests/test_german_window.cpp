// The whole window in German: every page, the Preferences window and the
// add-snippet dialog are built once in the C locale and once in German, and every text a person reads or hears
// (labels, titles, subtitles, descriptions, list entries, menus, tooltips,
// accessible names) is collected. No German text may still be one of the
// English ones, unless it came from the service or is a name.
#include "app_test_support.hh"
#include "state_home.hh"
#include "history_test_support.hh"
#include "preferences_window.hh"
#include "snippets_page.hh"
#include "language.hh"
#include "translation.hh"

#include <adwaita.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <format>
#include <set>
#include <string>
#include <string_view>
#include <vector>

using namespace murmel;
using namespace murmel::testing_support;

namespace {

struct Shown {
    std::string text;
    std::string where;   // the widget types from the window down
};

std::string path_of(GtkWidget* widget)
{
    std::string path;
    for (GtkWidget* at = widget; at != nullptr; at = gtk_widget_get_parent(at))
        path = std::string{G_OBJECT_TYPE_NAME(at)} + (path.empty() ? "" : " > " + path);
    return path;
}

void add(std::vector<Shown>& shown, const char* text, GtkWidget* widget, std::string_view what)
{
    if (text != nullptr && *text != '\0')
        shown.push_back({text, std::format("{} ({})", path_of(widget), what)});
}

// The value of an accessible property the program set: GTK's test context
// hands back the value when it differs from the one asked about.
void add_accessible(std::vector<Shown>& shown, GtkWidget* widget, GtkAccessibleProperty property,
                    std::string_view what)
{
    GtkAccessible* accessible = GTK_ACCESSIBLE(widget);
    if (!gtk_test_accessible_has_property(accessible, property))
        return;
    CharPtr value{gtk_test_accessible_check_property(accessible, property, "\x01")};
    add(shown, value.get(), widget, what);
}

void add_strings(std::vector<Shown>& shown, GListModel* model, GtkWidget* widget)
{
    if (!GTK_IS_STRING_LIST(model))
        return;
    for (guint index = 0; index < g_list_model_get_n_items(model); ++index)
        add(shown, gtk_string_list_get_string(GTK_STRING_LIST(model), index), widget, "list entry");
}

void add_menu(std::vector<Shown>& shown, GMenuModel* menu, GtkWidget* widget)
{
    if (menu == nullptr)
        return;
    for (int index = 0; index < g_menu_model_get_n_items(menu); ++index) {
        GVariant* raw = g_menu_model_get_item_attribute_value(menu, index, G_MENU_ATTRIBUTE_LABEL, G_VARIANT_TYPE_STRING);
        if (raw != nullptr) {
            VariantPtr value{raw};
            add(shown, g_variant_get_string(value.get(), nullptr), widget, "menu item");
        }
    }
}

// Every text under `widget`, hidden ones too: a stack's other pages, the
// card's recording mark, the signed-out account form.
void collect(GtkWidget* widget, std::vector<Shown>& shown)
{
    if (GTK_IS_LABEL(widget))
        add(shown, gtk_label_get_text(GTK_LABEL(widget)), widget, "label");
    if (GTK_IS_BUTTON(widget))
        add(shown, gtk_button_get_label(GTK_BUTTON(widget)), widget, "button");
    if (GTK_IS_WINDOW(widget))
        add(shown, gtk_window_get_title(GTK_WINDOW(widget)), widget, "title");
    if (ADW_IS_WINDOW_TITLE(widget)) {
        add(shown, adw_window_title_get_title(ADW_WINDOW_TITLE(widget)), widget, "title");
        add(shown, adw_window_title_get_subtitle(ADW_WINDOW_TITLE(widget)), widget, "subtitle");
    }
    if (ADW_IS_NAVIGATION_PAGE(widget))
        add(shown, adw_navigation_page_get_title(ADW_NAVIGATION_PAGE(widget)), widget, "title");
    if (ADW_IS_STATUS_PAGE(widget)) {
        add(shown, adw_status_page_get_title(ADW_STATUS_PAGE(widget)), widget, "title");
        add(shown, adw_status_page_get_description(ADW_STATUS_PAGE(widget)), widget, "description");
    }
    if (ADW_IS_PREFERENCES_PAGE(widget))
        add(shown, adw_preferences_page_get_title(ADW_PREFERENCES_PAGE(widget)), widget, "title");
    if (ADW_IS_PREFERENCES_GROUP(widget)) {
        add(shown, adw_preferences_group_get_title(ADW_PREFERENCES_GROUP(widget)), widget, "title");
        add(shown, adw_preferences_group_get_description(ADW_PREFERENCES_GROUP(widget)), widget, "description");
    }
    if (ADW_IS_PREFERENCES_ROW(widget))
        add(shown, adw_preferences_row_get_title(ADW_PREFERENCES_ROW(widget)), widget, "title");
    if (ADW_IS_ACTION_ROW(widget))
        add(shown, adw_action_row_get_subtitle(ADW_ACTION_ROW(widget)), widget, "subtitle");
    if (ADW_IS_COMBO_ROW(widget))
        add_strings(shown, adw_combo_row_get_model(ADW_COMBO_ROW(widget)), widget);
    if (GTK_IS_DROP_DOWN(widget))
        add_strings(shown, gtk_drop_down_get_model(GTK_DROP_DOWN(widget)), widget);
    if (ADW_IS_ENTRY_ROW(widget))
        add(shown, gtk_editable_get_text(GTK_EDITABLE(widget)), widget, "entry text");
    if (GTK_IS_SEARCH_ENTRY(widget))
        add(shown, gtk_search_entry_get_placeholder_text(GTK_SEARCH_ENTRY(widget)), widget, "placeholder");
    if (GTK_IS_MENU_BUTTON(widget))
        add_menu(shown, gtk_menu_button_get_menu_model(GTK_MENU_BUTTON(widget)), widget);
    add(shown, gtk_widget_get_tooltip_text(widget), widget, "tooltip");
    add_accessible(shown, widget, GTK_ACCESSIBLE_PROPERTY_LABEL, "accessible name");
    add_accessible(shown, widget, GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, "accessible description");
    for (GtkWidget* child : children_of(widget))
        collect(child, shown);
}

// The service's words, shown as they come: model names and descriptions,
// dictations, snippets, the account's address, the compute types.
const std::vector<std::string> SERVICE_TEXTS = {
    "large-v3", "small", "base", "Qualität hoch", "Flink", "float16", "auto", "int8", "int8_float16", "float32",
    "Bericht bis Freitag", "Bäckerei anrufen", "Zahnarzt um drei", "mfg", "Mit freundlichen Grüßen, Ada",
    "adr", "Hauptstraße 1", "ada@example.org", "sync.murmel.app",
};
// Names that read the same in every language.
const std::vector<std::string> NAMES = {"murmel", "murmeld", "Whisper", "CPU", "GPU"};

// What is left of `text` once the service's words and the names are taken
// out; a text of no letters then (numbers, times, "—") says nothing in
// any language.
bool has_words_of_its_own(std::string text)
{
    for (const std::vector<std::string>* list : {&SERVICE_TEXTS, &NAMES})
        for (const std::string& known : *list)
            for (std::size_t at = text.find(known); at != std::string::npos; at = text.find(known))
                text.erase(at, known.size());
    return std::ranges::any_of(text, [](char c) { return g_ascii_isalpha(c); });
}

class GermanWindowTest : public ::testing::Test {
protected:
    GermanWindowTest()
    {
        std::string log = twelve_log_lines({{{"large-v3", "cuda"}, {"small", "cpu"}, {"base", "auto"}}});
        // Too few to count: the "not enough data" forms.
        log += R"({"t":2000,"model":"small","device":"cuda","proc_s":0.3,"audio_s":2,"words":1})" "\n";
        state_home_.write("murmel/performance.jsonl", log);
    }

    // Everything a person meets in one session, in the locale now set.
    std::vector<Shown> walk_every_window()
    {
        std::vector<Shown> shown;
        Shell shell;
        const double now = noon_of_today();
        pin_now(*shell.main, now);
        shell.start();
        shell.deliver({
            event::ServiceAvailable{true},
            event::Status{ServiceStatus{.state = "ready", .model = "large-v3", .device = "cuda",
                                        .compute_type = "float16"}},
            event::History{{
                DictationEntry{.timestamp = now - 60, .text = "Bericht bis Freitag", .processing_seconds = 0.4,
                               .audio_seconds = 2.1, .audio_path = "/nonexistent/recording.wav"},
                DictationEntry{.timestamp = start_of_yesterday(now) + 12 * 3600.0, .text = "Bäckerei anrufen", .processing_seconds = 0.3,
                               .audio_seconds = 1.2},
                DictationEntry{.timestamp = now - 10 * 86400, .text = "Zahnarzt um drei",
                               .processing_seconds = 0.3, .audio_seconds = 12.5},
            }},
            event::Snippets{{{"mfg", "Mit freundlichen Grüßen, Ada"}, {"adr", "Hauptstraße 1"}}},
            event::Account{AccountInfo{.email = "ada@example.org", .signed_in = true, .sync = true}},
            event::KeepRecordings{true},
            event::Recording{true},
        });
        shell.main->state->models = {{"large-v3", "Qualität hoch"}, {"small", "Flink"}};
        refresh_speed_page(*shell.main->speed());

        // The Insights page words its pictures and their summary once shown.
        shell.click_sidebar_row("insights");
        EXPECT_TRUE(wait_for_paint(shell.window));

        // The History builds the rows it shows, and a row its correction
        // popover when it opens.
        shell.click_sidebar_row("history");
        EXPECT_TRUE(wait_for_paint(shell.window));
        GtkWidget* correct = find_widget(GTK_WIDGET(shell.main->history()->list_view.get()),
                                         [](GtkWidget* widget) { return GTK_IS_MENU_BUTTON(widget); });
        EXPECT_NE(correct, nullptr) << "no History row with a correction button";
        GtkPopover* popover = correct != nullptr ? open_popover(GTK_MENU_BUTTON(correct)) : nullptr;
        collect(GTK_WIDGET(shell.window), shown);
        // Closed before its window goes, as Wayland wants.
        if (popover != nullptr)
            gtk_popover_popdown(popover);

        g_action_group_activate_action(G_ACTION_GROUP(shell.window), "preferences", nullptr);
        for (GtkWindow* preferences : toplevels_of_type(ADW_TYPE_PREFERENCES_WINDOW)) {
            collect(GTK_WIDGET(preferences), shown);
            EXPECT_TRUE(destroy_window(preferences)) << "the Preferences window leaked";
        }

        GtkWindow* add_snippet = open_add_snippet_dialog(shell.window, shell.main->commands);
        collect(GTK_WIDGET(add_snippet), shown);
        EXPECT_TRUE(destroy_window(add_snippet)) << "the add-snippet dialog leaked";

        return shown;
    }

    StateHome state_home_;
};

// What the walk must at least reach, so that one that stops early cannot
// pass for one that found no English.
constexpr std::size_t WALKED_TEXTS = 150;

TEST_F(GermanWindowTest, NoEnglishTextIsLeft)
{
    std::set<std::string> english;
    {
        Language c{"C.UTF-8"};
        for (const Shown& each : walk_every_window())
            english.insert(each.text);
    }
    std::vector<Shown> german;
    {
        Language de{"de_DE.UTF-8"};
        ASSERT_STREQ(_("Today"), "Heute") << "no German catalogue under MURMEL_GUI_LOCALEDIR, or no de_DE.UTF-8 "
                                             "under LOCPATH";
        german = walk_every_window();
    }
    EXPECT_GE(german.size(), WALKED_TEXTS);

    std::string still_english;
    for (const Shown& each : german)
        if (english.contains(each.text) && has_words_of_its_own(each.text))
            still_english += std::format("\n  \"{}\" in {}", each.text, each.where);
    EXPECT_TRUE(still_english.empty()) << "texts still in English:" << still_english;

    // The texts the test looks for are where it looks: the walk reached the
    // sidebar, the Preferences window, the dialog and a dated day header.
    std::set<std::string> german_texts;
    for (const Shown& each : german)
        german_texts.insert(each.text);
    for (const char* expected : {"Übersicht", "Verlauf", "Geschwindigkeit", "Textbausteine", "Konto",
                                 "Einstellungen", "Textbaustein hinzufügen", "Alle Aufnahmen löschen", "Heute",
                                 "Gestern", "Hört zu …", "Einblicke", "Das Jahr im Überblick", "Letzte 30 Tage",
                                 "2 Tage"})
        EXPECT_TRUE(german_texts.contains(expected)) << expected;
}

}  // namespace

int main(int argc, char** argv)
{
    const TemporaryDirectory state_home;
    StateHome::set_for_run(state_home);
    ::testing::InitGoogleTest(&argc, argv);
    // GTK keeps the accessible names for the test to read.
    g_setenv("GTK_A11Y", "test", TRUE);
    ::testing::AddGlobalTestEnvironment(new ApplicationOnPrivateBus);
    return RUN_ALL_TESTS();
}
