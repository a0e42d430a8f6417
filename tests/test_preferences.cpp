// The Preferences window in a real X server, opened from the real main
// window's "win.preferences" action. The test plays the service link: it
// reads what the window sends from the real command queue.
#include "app_test_support.hh"
#include "pages/preferences_window.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace murmel;
using namespace murmel::testing_support;

namespace {

const std::vector<ModelInfo> MODELS{
    {"small.en", "Small, English only"},
    {"large-v3", "Large, all languages"},
    {"tiny", ""},
};

ServiceStatus typical_status()
{
    ServiceStatus status;
    status.state = "ready";
    status.model = "small.en";
    status.device = "cuda";
    status.compute_type = "float16";
    status.language = "de";
    status.beam_size = 5;
    status.filler_removal = true;
    return status;
}

// A Preferences window opened the way the user opens it, over a shell whose
// AppState holds `status`, `models` and `keep_recordings`.
class PreferencesWindow {
public:
    // The comma operator runs set_state first and then passes the shell to the one-argument
    // constructor, so AppState already holds `status`, `models` and `keep_recordings` when the
    // window is built from it.
    PreferencesWindow(Shell& shell, const ServiceStatus& status, const std::vector<ModelInfo>& models,
                      bool keep_recordings = true)
        : PreferencesWindow{(set_state(shell, status, models, keep_recordings), shell)}
    {
    }

    // Opened from whatever AppState holds now.
    explicit PreferencesWindow(Shell& shell)
    {
        // Activates the action on the main window's action group, the same path the
        // "win.preferences" menu entry takes, so the window is built exactly as the user gets it.
        g_action_group_activate_action(G_ACTION_GROUP(shell.window), "preferences", nullptr);
        // Exactly one Preferences window must exist afterwards; with none, `window` stays null,
        // the mapped check fails instead of crashing, and the destructor does nothing.
        std::vector<GtkWindow*> opened = toplevels_of_type(ADW_TYPE_PREFERENCES_WINDOW);
        EXPECT_EQ(opened.size(), 1u);
        window = opened.empty() ? nullptr : opened.front();
        EXPECT_TRUE(window != nullptr && iterate_until([this] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
    }
    ~PreferencesWindow()
    {
        if (window != nullptr) {
            // The window must really go away when the object ends; a false result from
            // destroy_window fails the test with the leak message.
            EXPECT_TRUE(destroy_window(window)) << "the Preferences window leaked";
        }
    }
    // Copies are deleted because each copy would try to destroy the same window in its destructor.
    PreferencesWindow(const PreferencesWindow&) = delete;
    PreferencesWindow& operator=(const PreferencesWindow&) = delete;

    // Writes AppState directly instead of delivering service events, so a test can set any
    // combination, including ones the service would not send.
    static void set_state(Shell& shell, const ServiceStatus& status, const std::vector<ModelInfo>& models,
                          bool keep_recordings)
    {
        shell.main->state->status = status;
        shell.main->state->models = models;
        shell.main->state->keep_recordings = keep_recordings;
    }

    // A missing row fails with its title in the message but still returns null, and the helpers
    // below cast that null without checking.
    GtkWidget* row(const char* title) const
    {
        GtkWidget* found = find_row(GTK_WIDGET(window), title);
        EXPECT_NE(found, nullptr) << title;
        return found;
    }
    AdwComboRow* combo(const char* title) const { return ADW_COMBO_ROW(row(title)); }
    AdwSwitchRow* switch_row(const char* title) const { return ADW_SWITCH_ROW(row(title)); }
    std::string subtitle(const char* title) const { return to_string(adw_action_row_get_subtitle(ADW_ACTION_ROW(row(title)))); }
    std::string text(const char* title) const { return gtk_editable_get_text(GTK_EDITABLE(row(title))); }

    GtkWindow* window = nullptr;
};

// Returns 0 when the combo row has no model at all, which the "no model list yet" case relies on
// to compare with an empty model list.
guint item_count(AdwComboRow* row)
{
    GListModel* model = adw_combo_row_get_model(row);
    return model != nullptr ? g_list_model_get_n_items(model) : 0;
}

// Assumes the row's model is a GtkStringList; the cast has no other check.
std::vector<std::string> item_texts(AdwComboRow* row)
{
    std::vector<std::string> texts;
    GtkStringList* list = GTK_STRING_LIST(adw_combo_row_get_model(row));
    for (guint index = 0; index < g_list_model_get_n_items(G_LIST_MODEL(list)); ++index)
        texts.push_back(gtk_string_list_get_string(list, index));
    return texts;
}

// ---------------------------------------------------------------------------
// Values shown and sent, without widgets

TEST(PreferenceValues, BeamSizeFromSpinValue)
{
    // These cases pin the conversion: fractions are cut toward zero (6.9 gives 6, -6.9 gives -6),
    // NaN gives 0, and anything beyond int32 is clamped to its limit, including infinity and
    // 2147483647.5, which would round past the maximum.
    const double huge = 1e12;
    const std::pair<double, int32_t> cases[] = {
        {6.0, 6}, {6.9, 6}, {-6.9, -6}, {0.0, 0}, {std::nan(""), 0},
        {huge, std::numeric_limits<int32_t>::max()}, {-huge, std::numeric_limits<int32_t>::min()},
        {std::numeric_limits<double>::infinity(), std::numeric_limits<int32_t>::max()},
        {2147483647.5, std::numeric_limits<int32_t>::max()},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(beam_size_from_value(value), expected) << value;
}

// Device positions follow Automatic, GPU, CPU, so position 1 is "cuda" and position 3 is past the
// end; compute types have five entries, so 4 is "float32" and 5 is out of range. No selection
// (GTK_INVALID_LIST_POSITION) sends nothing either.
TEST(PreferenceValues, ChoicesOutsideTheListsSendNothing)
{
    EXPECT_EQ(device_value(1), "cuda");
    EXPECT_EQ(device_value(3), std::nullopt);
    EXPECT_EQ(device_value(GTK_INVALID_LIST_POSITION), std::nullopt);
    EXPECT_EQ(compute_type_value(4), "float32");
    EXPECT_EQ(compute_type_value(5), std::nullopt);
    EXPECT_EQ(compute_type_value(GTK_INVALID_LIST_POSITION), std::nullopt);
}

// ---------------------------------------------------------------------------
// The window

TEST(Preferences, GroupsAndRows)
{
    Shell shell;
    shell.start();
    // Commands are read from the queue from here on; the final check shows that building and
    // inspecting the window sent none.
    shell.take_commands();
    PreferencesWindow preferences{shell, typical_status(), MODELS};
    GtkWindow* window = preferences.window;
    // The window belongs to the main window and blocks it while open.
    EXPECT_EQ(gtk_window_get_transient_for(window), shell.window);
    EXPECT_TRUE(gtk_window_get_modal(window));

    auto* page = ADW_PREFERENCES_PAGE(find_of_type(GTK_WIDGET(window), ADW_TYPE_PREFERENCES_PAGE));
    ASSERT_NE(page, nullptr);
    EXPECT_STREQ(adw_preferences_page_get_title(page), "Settings");
    std::vector<std::string> group_titles;
    std::vector<std::vector<std::string>> row_titles;
    // The walk visits every widget because the callback always returns false; a group starts a new
    // row list and each row joins the last group seen, so rows outside any group are ignored.
    find_widget(GTK_WIDGET(page), [&](GtkWidget* widget) {
        if (ADW_IS_PREFERENCES_GROUP(widget)) {
            group_titles.push_back(adw_preferences_group_get_title(ADW_PREFERENCES_GROUP(widget)));
            row_titles.emplace_back();
        } else if (ADW_IS_PREFERENCES_ROW(widget) && !row_titles.empty()) {
            row_titles.back().push_back(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(widget)));
        }
        return false;
    });
    EXPECT_EQ(group_titles, (std::vector<std::string>{"Recognition", "Performance", "Service", "Privacy"}));
    EXPECT_EQ(row_titles, (std::vector<std::vector<std::string>>{
        {"Model", "Language", "Remove filler words"},
        {"Device", "Compute type", "Beam size"},
        {"Restart service"},
        {"Keep recordings", "Delete all recordings"},
    }));

    auto* privacy = ADW_PREFERENCES_GROUP(gtk_widget_get_ancestor(preferences.row("Keep recordings"), ADW_TYPE_PREFERENCES_GROUP));
    EXPECT_STREQ(adw_preferences_group_get_description(privacy),
                 "Recordings let you replay a dictation and train your personal model. The text history is kept either way.");
    EXPECT_EQ(preferences.subtitle("Keep recordings"), "Save the audio of each dictation on this computer");

    // The Model combo lists the model names; the descriptions only appear as the row's subtitle.
    EXPECT_EQ(item_texts(preferences.combo("Model")), (std::vector<std::string>{"small.en", "large-v3", "tiny"}));
    EXPECT_EQ(item_texts(preferences.combo("Device")), (std::vector<std::string>{"Automatic", "GPU", "CPU"}));
    EXPECT_EQ(item_texts(preferences.combo("Compute type")),
              (std::vector<std::string>{"auto", "int8", "int8_float16", "float16", "float32"}));
    // The apply button matters because the language is sent only when it is applied, never while
    // typing.
    EXPECT_TRUE(adw_entry_row_get_show_apply_button(ADW_ENTRY_ROW(preferences.row("Language"))));

    // Beam size runs from 1 to 32 in whole steps; page size 0 keeps the upper bound reachable, and
    // 0 digits shows integers only.
    auto* beam = ADW_SPIN_ROW(preferences.row("Beam size"));
    GtkAdjustment* adjustment = adw_spin_row_get_adjustment(beam);
    EXPECT_EQ(gtk_adjustment_get_lower(adjustment), 1);
    EXPECT_EQ(gtk_adjustment_get_upper(adjustment), 32);
    EXPECT_EQ(gtk_adjustment_get_step_increment(adjustment), 1);
    EXPECT_EQ(gtk_adjustment_get_page_increment(adjustment), 5);
    EXPECT_EQ(gtk_adjustment_get_page_size(adjustment), 0);
    EXPECT_EQ(adw_spin_row_get_climb_rate(beam), 1);
    EXPECT_EQ(adw_spin_row_get_digits(beam), 0u);

    GtkWidget* restart = preferences.row("Restart service");
    EXPECT_TRUE(gtk_list_box_row_get_activatable(GTK_LIST_BOX_ROW(restart)));
    // Looks for a visible image that carries an icon name, which is the restart row's icon.
    GtkWidget* icon = find_widget(restart, [](GtkWidget* widget) {
        return GTK_IS_IMAGE(widget) && gtk_widget_get_visible(widget) && gtk_image_get_icon_name(GTK_IMAGE(widget)) != nullptr;
    });
    ASSERT_NE(icon, nullptr);
    EXPECT_STREQ(gtk_image_get_icon_name(GTK_IMAGE(icon)), "view-refresh-symbolic");

    GtkWidget* delete_button = find_button(preferences.row("Delete all recordings"), "Delete");
    ASSERT_NE(delete_button, nullptr);
    EXPECT_TRUE(gtk_widget_has_css_class(delete_button, "destructive-action"));
    EXPECT_EQ(gtk_widget_get_valign(delete_button), GTK_ALIGN_CENTER);
    EXPECT_TRUE(shell.sent().empty());
}

// One opening scenario: `change` edits a copy of typical_status, and device and compute_type are
// the expected combo positions. beam_size is a double because the spin row reports its value as
// one.
struct OpeningCase {
    const char* name;
    std::function<void(ServiceStatus&)> change;
    std::vector<ModelInfo> models;
    bool keep_recordings;
    std::optional<guint> model_selected;   // nothing: not looked at
    const char* model_subtitle;
    const char* language;
    guint device;
    guint compute_type;
    double beam_size;
};

// Whatever the service reported, opening the window shows it and sends
// nothing.
TEST(Preferences, OpeningShowsTheStatusAndSendsNothing)
{
    // Unknown or differently cased values fall back to the first entry: "tpu" and "CPU" show
    // Automatic, and "bfloat16" shows auto. A model not in the list leaves the subtitle empty. An
    // empty language shows "Automatic". Beam sizes are clamped to the 1 to 32 range, so 0 shows 1
    // and 40 shows 32.
    const OpeningCase cases[] = {
        {"typical", [](ServiceStatus&) {}, MODELS, true, 0u, "Small, English only", "de", 1, 3, 5},
        {"automatic language", [](ServiceStatus& s) { s.language = ""; }, MODELS, false, 0u, "Small, English only",
         "Automatic", 1, 3, 5},
        {"device auto", [](ServiceStatus& s) { s.device = "auto"; }, MODELS, true, 0u, "Small, English only", "de", 0, 3, 5},
        {"device cpu", [](ServiceStatus& s) { s.device = "cpu"; }, MODELS, true, 0u, "Small, English only", "de", 2, 3, 5},
        {"device unknown", [](ServiceStatus& s) { s.device = "tpu"; }, MODELS, true, 0u, "Small, English only", "de", 0, 3, 5},
        {"device in capitals", [](ServiceStatus& s) { s.device = "CPU"; }, MODELS, true, 0u, "Small, English only", "de", 0,
         3, 5},
        {"compute int8", [](ServiceStatus& s) { s.compute_type = "int8"; }, MODELS, true, 0u, "Small, English only", "de", 1,
         1, 5},
        {"compute int8_float16", [](ServiceStatus& s) { s.compute_type = "int8_float16"; }, MODELS, true, 0u,
         "Small, English only", "de", 1, 2, 5},
        {"compute float32", [](ServiceStatus& s) { s.compute_type = "float32"; }, MODELS, true, 0u, "Small, English only",
         "de", 1, 4, 5},
        {"compute unknown", [](ServiceStatus& s) { s.compute_type = "bfloat16"; }, MODELS, true, 0u, "Small, English only",
         "de", 1, 0, 5},
        {"model without description", [](ServiceStatus& s) { s.model = "tiny"; }, MODELS, true, 2u, "", "de", 1, 3, 5},
        {"model later in the list", [](ServiceStatus& s) { s.model = "large-v3"; }, MODELS, true, 1u,
         "Large, all languages", "de", 1, 3, 5},
        {"model not in the list", [](ServiceStatus& s) { s.model = "medium"; }, MODELS, true, std::nullopt, "", "de", 1, 3, 5},
        {"model differs in case", [](ServiceStatus& s) { s.model = "Small.en"; }, MODELS, true, std::nullopt, "", "de", 1, 3,
         5},
        {"no model list yet", [](ServiceStatus&) {}, {}, true, std::nullopt, "", "de", 1, 3, 5},
        {"nothing heard yet", [](ServiceStatus& s) { s = ServiceStatus{.beam_size = 0}; }, {}, true, std::nullopt, "",
         "Automatic", 0, 0, 1},
        {"beam size above the range", [](ServiceStatus& s) { s.beam_size = 40; }, MODELS, true, 0u, "Small, English only",
         "de", 1, 3, 32},
    };
    // One shell serves all cases; each window is destroyed at the end of its inner block before
    // sent() is checked, so a command sent while closing would also fail the case.
    Shell shell;
    shell.start();
    shell.take_commands();
    for (const OpeningCase& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceStatus status = typical_status();
        c.change(status);
        {
            PreferencesWindow preferences{shell, status, c.models, c.keep_recordings};
            // The window must paint before its values are read; otherwise the case stops here.
            ASSERT_TRUE(wait_for_paint(preferences.window));
            AdwComboRow* model = preferences.combo("Model");
            EXPECT_EQ(item_count(model), c.models.size());
            // Cases whose model is not in the list leave the selection unchecked and test only the
            // subtitle.
            if (c.model_selected) {
                EXPECT_EQ(adw_combo_row_get_selected(model), *c.model_selected);
            }
            EXPECT_EQ(preferences.subtitle("Model"), c.model_subtitle);
            EXPECT_EQ(preferences.text("Language"), c.language);
            EXPECT_EQ(adw_switch_row_get_active(preferences.switch_row("Remove filler words")), status.filler_removal);
            EXPECT_EQ(adw_combo_row_get_selected(preferences.combo("Device")), c.device);
            EXPECT_EQ(adw_combo_row_get_selected(preferences.combo("Compute type")), c.compute_type);
            EXPECT_EQ(adw_spin_row_get_value(ADW_SPIN_ROW(preferences.row("Beam size"))), c.beam_size);
            EXPECT_EQ(adw_switch_row_get_active(preferences.switch_row("Keep recordings")), c.keep_recordings);
        }
        // Empty here means neither building, showing nor destroying the window sent anything.
        EXPECT_EQ(shell.sent(), std::vector<std::string>{});
    }
}

// Each sent() check sees only the commands since the previous check, which is why every
// expectation lists just the newest ones.
TEST(Preferences, EachChangeSendsOneCommand)
{
    Shell shell;
    shell.start();
    shell.take_commands();
    PreferencesWindow preferences{shell, typical_status(), MODELS};

    AdwComboRow* model = preferences.combo("Model");
    // Selecting a model sends its name, not its position, and the subtitle follows the new model's
    // description; "tiny" has none, so its subtitle is empty.
    adw_combo_row_set_selected(model, 1);
    EXPECT_EQ(shell.sent(), std::vector<std::string>{"SetModel large-v3"});
    EXPECT_EQ(preferences.subtitle("Model"), "Large, all languages");
    adw_combo_row_set_selected(model, 2);
    EXPECT_EQ(shell.sent(), std::vector<std::string>{"SetModel tiny"});
    EXPECT_EQ(preferences.subtitle("Model"), "");

    // The language goes as typed; only empty and the exact "Automatic" mean
    // automatic detection.
    GtkWidget* language = preferences.row("Language");
    // The text is sent quoted and unchanged, spaces and lowercase "automatic" included; only the
    // exact "Automatic" is turned into the empty string.
    const std::pair<const char*, const char*> typed_and_sent[] = {
        {"de", "SetLanguage \"de\""}, {"en", "SetLanguage \"en\""}, {"automatic", "SetLanguage \"automatic\""},
        {"", "SetLanguage \"\""}, {"Automatic", "SetLanguage \"\""}, {" en ", "SetLanguage \" en \""},
    };
    for (const auto& [typed, sent] : typed_and_sent) {
        gtk_editable_set_text(GTK_EDITABLE(language), typed);
        EXPECT_EQ(shell.sent(), std::vector<std::string>{}) << "typing alone sends nothing";
        // Emitting "apply" stands in for pressing the row's apply button.
        g_signal_emit_by_name(language, "apply");
        EXPECT_EQ(shell.sent(), std::vector<std::string>{sent}) << typed;
    }

    AdwSwitchRow* filler = preferences.switch_row("Remove filler words");
    // The switch starts on (filler_removal is true), so both settings are real changes and each
    // sends one command.
    adw_switch_row_set_active(filler, FALSE);
    adw_switch_row_set_active(filler, TRUE);
    EXPECT_EQ(shell.sent(), (std::vector<std::string>{"SetFillerWordRemoval false", "SetFillerWordRemoval true"}));

    AdwComboRow* device = preferences.combo("Device");
    // The device starts at position 1 (cuda); the order 2, 0, 1 makes every step a change.
    for (guint index : {2u, 0u, 1u})
        adw_combo_row_set_selected(device, index);
    EXPECT_EQ(shell.sent(), (std::vector<std::string>{"SetDevice cpu", "SetDevice auto", "SetDevice cuda"}));

    AdwComboRow* compute_type = preferences.combo("Compute type");
    // The compute type starts at position 3 (float16), which is skipped because selecting it again
    // would be no change.
    for (guint index : {0u, 1u, 2u, 4u})
        adw_combo_row_set_selected(compute_type, index);
    EXPECT_EQ(shell.sent(), (std::vector<std::string>{"SetComputeType auto", "SetComputeType int8",
                                                      "SetComputeType int8_float16", "SetComputeType float32"}));

    // Two presses of the up arrow.
    auto* spin_button = GTK_SPIN_BUTTON(find_of_type(preferences.row("Beam size"), GTK_TYPE_SPIN_BUTTON));
    ASSERT_NE(spin_button, nullptr);
    // Each step adds the step increment of 1, so the initial 5 becomes 6 and then 7.
    g_signal_emit_by_name(spin_button, "change-value", GTK_SCROLL_STEP_UP);
    g_signal_emit_by_name(spin_button, "change-value", GTK_SCROLL_STEP_UP);
    EXPECT_EQ(shell.sent(), (std::vector<std::string>{"SetBeamSize 6", "SetBeamSize 7"}));
    // At the top of the range a further step changes nothing and sends nothing.
    adw_spin_row_set_value(ADW_SPIN_ROW(preferences.row("Beam size")), 32);
    g_signal_emit_by_name(spin_button, "change-value", GTK_SCROLL_STEP_UP);
    // The step at the upper bound leaves 32 unchanged, so only the command from the direct set is
    // listed.
    EXPECT_EQ(shell.sent(), std::vector<std::string>{"SetBeamSize 32"});

    // The restart row is activatable and sends its command on activation.
    adw_action_row_activate(ADW_ACTION_ROW(preferences.row("Restart service")));
    EXPECT_EQ(shell.sent(), std::vector<std::string>{"RestartService"});

    AdwSwitchRow* keep = preferences.switch_row("Keep recordings");
    adw_switch_row_set_active(keep, FALSE);
    adw_switch_row_set_active(keep, TRUE);
    EXPECT_EQ(shell.sent(), (std::vector<std::string>{"SetKeepRecordings false", "SetKeepRecordings true"}));
}

// An empty language is shown as "Automatic"; applying that text untouched must send the empty
// string, not the shown word.
TEST(Preferences, ApplyingTheUntouchedAutomaticLanguageSendsEmpty)
{
    Shell shell;
    shell.start();
    shell.take_commands();
    ServiceStatus status = typical_status();
    status.language = "";
    PreferencesWindow preferences{shell, status, MODELS};
    ASSERT_EQ(preferences.text("Language"), "Automatic");
    g_signal_emit_by_name(preferences.row("Language"), "apply");
    EXPECT_EQ(shell.sent(), std::vector<std::string>{"SetLanguage \"\""});
}

// The user's answers to "Delete all recordings?"; only "Delete" deletes.
TEST(Preferences, DeleteAsksFirst)
{
    // An answer acts on the confirmation dialog; `sent` is what the queue must hold once the
    // dialog is gone.
    struct Answer {
        const char* name;
        std::function<void(GtkWindow*)> give;
        std::vector<std::string> sent;
    };
    // Only the Delete response deletes; Cancel, Escape and closing the window each send nothing.
    const Answer answers[] = {
        {"Cancel", [](GtkWindow* dialog) { g_signal_emit_by_name(find_button(GTK_WIDGET(dialog), "Cancel"), "clicked"); }, {}},
        {"Escape", [](GtkWindow* dialog) { EXPECT_TRUE(press_escape(GTK_WIDGET(dialog))); }, {}},
        {"window closed", [](GtkWindow* dialog) { gtk_window_close(dialog); }, {}},
        {"Delete", [](GtkWindow* dialog) { g_signal_emit_by_name(find_button(GTK_WIDGET(dialog), "Delete"), "clicked"); },
         {"DeleteRecordings"}},
    };
    Shell shell;
    shell.start();
    shell.take_commands();
    PreferencesWindow preferences{shell, typical_status(), MODELS};
    GtkWidget* delete_button = find_button(preferences.row("Delete all recordings"), "Delete");
    ASSERT_NE(delete_button, nullptr);
    // The same button is clicked once per answer, so each answer must close its dialog or the next
    // round finds two dialogs.
    for (const Answer& answer : answers) {
        SCOPED_TRACE(answer.name);
        g_signal_emit_by_name(delete_button, "clicked");
        std::vector<GtkWindow*> dialogs = toplevels_of_type(ADW_TYPE_MESSAGE_DIALOG);
        ASSERT_EQ(dialogs.size(), 1u);
        GtkWindow* dialog = dialogs.front();
        auto* message = ADW_MESSAGE_DIALOG(dialog);
        // The dialog belongs to the Preferences window, not to the main window, and blocks it
        // while open.
        EXPECT_EQ(gtk_window_get_transient_for(dialog), preferences.window);
        EXPECT_TRUE(gtk_window_get_modal(dialog));
        EXPECT_STREQ(adw_message_dialog_get_heading(message), "Delete all recordings?");
        EXPECT_STREQ(adw_message_dialog_get_body(message), "The audio files are removed for good. Your text history stays.");
        EXPECT_STREQ(adw_message_dialog_get_response_label(message, "cancel"), "Cancel");
        EXPECT_STREQ(adw_message_dialog_get_response_label(message, "delete"), "Delete");
        EXPECT_EQ(adw_message_dialog_get_response_appearance(message, "delete"), ADW_RESPONSE_DESTRUCTIVE);
        // Cancel is the default response, not the destructive one.
        EXPECT_STREQ(adw_message_dialog_get_default_response(message), "cancel");
        // The dialog must be on screen before it is answered, and asking alone must not send
        // anything.
        ASSERT_TRUE(iterate_until([dialog] { return gtk_widget_get_mapped(GTK_WIDGET(dialog)); }));
        EXPECT_EQ(shell.sent(), std::vector<std::string>{}) << "asking sends nothing";

        // The weak watch checks that the dialog is finalized, not merely hidden, after the answer.
        WeakWatch watch{dialog};
        answer.give(dialog);
        EXPECT_TRUE(iterate_until([&watch] { return watch.finalized(); })) << "the dialog stayed";
        EXPECT_EQ(shell.sent(), answer.sent);
    }
}

// A new window each time, built from the state of that moment; an open
// window keeps the values it was built with.
TEST(Preferences, ReopeningReadsTheLatestState)
{
    // This test reads no commands; it checks only what the windows show.
    Shell shell;
    shell.start();
    ServiceStatus status = typical_status();
    // Status goes through the shell as a delivered event, the same way the service's reports
    // arrive, rather than through set_state.
    shell.deliver({event::Status{status}});
    {
        PreferencesWindow first{shell};
        EXPECT_EQ(first.text("Language"), "de");
        status.language = "fr";
        // The newer status reaches AppState while the first window is open, yet that window keeps
        // showing "de".
        shell.deliver({event::Status{status}});
        EXPECT_EQ(first.text("Language"), "de");
    }
    // The first window was destroyed when its block ended; this one is built from the newer status
    // and shows "fr".
    PreferencesWindow second{shell};
    EXPECT_EQ(second.text("Language"), "fr");
}

TEST(Screenshots, Preferences)
{
    Shell shell;
    shell.start();
    PreferencesWindow preferences{shell, typical_status(), MODELS, true};
    // The tall default size lets every row, down to the Delete button, fit into the capture.
    gtk_window_set_default_size(preferences.window, 640, 900);
    const WindowPixels picture = capture(preferences.window, "preferences.png");
    // Every setting fits: down to the last, deleting the recordings, in red.
    GtkWidget* delete_button = find_button(GTK_WIDGET(preferences.window), "Delete");
    ASSERT_NE(delete_button, nullptr);
    // More than 100 pixels over the Delete button must pass is_red, so the destructive style is
    // actually drawn in red.
    EXPECT_GT(picture.count(delete_button, is_red), 100);
}

}  // namespace

// The global environment runs around all tests; Google Test takes ownership of the object passed
// to AddGlobalTestEnvironment.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new ApplicationOnPrivateBus);
    return RUN_ALL_TESTS();
}
