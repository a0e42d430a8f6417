/*
 * Builds the Preferences window from an AppState snapshot: one page with four groups (recognition,
 * performance, service, privacy) in that order. Each row gets its value from the state first, and
 * only then is its handler connected, which sends one command through the state's CommandSender.
 * The free functions after the anonymous namespace convert in both directions between the
 * service's values and combo-row positions, so a status value not in a list shows entry 0. The
 * delete button does not send anything itself; it opens confirm_delete_recordings, and only that
 * dialog's "delete" response sends DeleteRecordings.
 */
#include "preferences_window.hh"

#include "glib_glue.hh"
#include "widget_layout.hh"

#include <adwaita.h>

#include <cmath>
#include <limits>
#include <utility>

namespace murmel {

namespace {

// Marked with N_ so it is extracted for translation but stored in English; build_privacy_group
// translates it with _() when the group is built.
constexpr char PRIVACY_DESCRIPTION[] =
    N_("Recordings let you replay a dictation and train your personal model. The text history is kept either way.");

// A null description leaves the group without one, which is what every group here except Privacy
// gets.
GtkWidget* preferences_group(const char* title, const char* description = nullptr)
{
    GtkWidget* group = adw_preferences_group_new();
    adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(group), title);
    if (description != nullptr)
        adw_preferences_group_set_description(ADW_PREFERENCES_GROUP(group), description);
    return group;
}

void add_row(GtkWidget* group, GtkWidget* row)
{
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), row);
}

// A combo row over `labels`, showing entry `selected` when there is one.
GtkWidget* combo_row(const char* title, const std::vector<const char*>& labels, std::optional<guint> selected)
{
    // gtk_string_list_new reads a nullptr-terminated array, so the labels are copied and the
    // terminator appended; without it the list would read past the vector.
    std::vector<const char*> strings = labels;
    strings.push_back(nullptr);
    // take_ref adopts the new list's reference; the combo row keeps its own through set_model, so
    // the list stays alive when this reference is dropped at return.
    RefPtr<GtkStringList> list = take_ref(gtk_string_list_new(strings.data()));
    GtkWidget* row = adw_combo_row_new();
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title);
    adw_combo_row_set_model(ADW_COMBO_ROW(row), G_LIST_MODEL(list.get()));
    // With no selection given, the row keeps whatever selection it has by default; nothing is
    // forced.
    if (selected)
        adw_combo_row_set_selected(ADW_COMBO_ROW(row), *selected);
    return row;
}

GtkWidget* switch_row(const char* title, bool active)
{
    GtkWidget* row = adw_switch_row_new();
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title);
    adw_switch_row_set_active(ADW_SWITCH_ROW(row), active);
    return row;
}

// Each builder below sets its rows' values first and connects their
// handlers last, so that building the window sends nothing.

GtkWidget* build_recognition_group(const AppState& state)
{
    GtkWidget* group = preferences_group(_("Recognition"));

    std::vector<const char*> model_names;
    for (const ModelInfo& model : state.models)
        model_names.push_back(model.name.c_str());
    // Empty when the status model is not among the listed models; the row then gets no forced
    // selection and no subtitle.
    std::optional<guint> current_model = model_index(state.models, state.status.model);
    GtkWidget* model_row = combo_row(_("Model"), model_names, current_model);
    // The descriptions come from the service: text, not markup.
    adw_preferences_row_set_use_markup(ADW_PREFERENCES_ROW(model_row), FALSE);
    if (current_model && !state.models[*current_model].description.empty())
        adw_action_row_set_subtitle(ADW_ACTION_ROW(model_row), state.models[*current_model].description.c_str());
    // The handler captures copies of the model list and the sender, because `state` is only
    // borrowed while the window is built; it is connected after the initial selection, so building
    // sends no SetModel.
    connect_notify<AdwComboRow*>(model_row, "notify::selected",
        [models = state.models, commands = state.commands](AdwComboRow* row) {
            const guint selected = adw_combo_row_get_selected(row);
            // adw_combo_row_get_selected gives GTK_INVALID_LIST_POSITION when nothing is selected;
            // that or any position past the list clears the subtitle and sends nothing.
            if (selected >= models.size()) {
                adw_action_row_set_subtitle(ADW_ACTION_ROW(row), "");
                return;
            }
            adw_action_row_set_subtitle(ADW_ACTION_ROW(row), models[selected].description.c_str());
            // The model is sent by name, not by position, so the service never depends on the
            // order of this list.
            commands.send(command::SetModel{models[selected].name});
        });
    add_row(group, model_row);

    GtkWidget* language_row = adw_entry_row_new();
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(language_row), _("Language"));
    name_entry_row_once(language_row, _("Language"));
    // An empty status language shows the translated "Automatic" (see language_text).
    gtk_editable_set_text(GTK_EDITABLE(language_row), language_text(state.status.language).c_str());
    adw_entry_row_set_show_apply_button(ADW_ENTRY_ROW(language_row), TRUE);
    // Connected to "apply" rather than a text change, so a command goes out once per confirmed
    // entry, not on every keystroke.
    connect_signal<AdwEntryRow*>(language_row, "apply", [commands = state.commands](AdwEntryRow* row) {
        // language_to_send turns "Automatic", in either language, back into the empty string the
        // service takes as automatic detection.
        commands.send(command::SetLanguage{language_to_send(to_string(gtk_editable_get_text(GTK_EDITABLE(row))))});
    });
    add_row(group, language_row);

    GtkWidget* filler_row = switch_row(_("Remove filler words"), state.status.filler_removal);
    connect_notify<AdwSwitchRow*>(filler_row, "notify::active",
        [commands = state.commands](AdwSwitchRow* row) {
            commands.send(command::SetFillerWordRemoval{adw_switch_row_get_active(row) != FALSE});
        });
    add_row(group, filler_row);
    return group;
}

GtkWidget* build_performance_group(const AppState& state)
{
    GtkWidget* group = preferences_group(_("Performance"));

    std::vector<const char*> device_labels;
    for (const DeviceChoice& choice : DEVICE_CHOICES)
        device_labels.push_back(_(choice.label));
    // device_index gives 0 for any unknown device, so an unexpected status value shows
    // "Automatic".
    GtkWidget* device_row = combo_row(_("Device"), device_labels, device_index(state.status.device));
    connect_notify<AdwComboRow*>(device_row, "notify::selected",
        [commands = state.commands](AdwComboRow* row) {
            // device_value returns nothing for an invalid position, and then no SetDevice is sent.
            if (std::optional<std::string> device = device_value(adw_combo_row_get_selected(row)))
                commands.send(command::SetDevice{std::move(*device)});
        });
    add_row(group, device_row);

    // The array is copied into a vector of its C strings; these entries are not translated.
    GtkWidget* compute_row = combo_row(_("Compute type"), {COMPUTE_TYPES.begin(), COMPUTE_TYPES.end()},
                                       compute_type_index(state.status.compute_type));
    connect_notify<AdwComboRow*>(compute_row, "notify::selected",
        [commands = state.commands](AdwComboRow* row) {
            if (std::optional<std::string> compute_type = compute_type_value(adw_combo_row_get_selected(row)))
                commands.send(command::SetComputeType{std::move(*compute_type)});
        });
    add_row(group, compute_row);

    // Value from the status, bounds MIN_BEAM_SIZE..MAX_BEAM_SIZE, step 1, page step 5, page size
    // 0.
    GtkAdjustment* beam_sizes = gtk_adjustment_new(state.status.beam_size, MIN_BEAM_SIZE, MAX_BEAM_SIZE, 1, 5, 0);
    // Zero digits, so the row shows and steps through whole numbers.
    GtkWidget* beam_row = adw_spin_row_new(beam_sizes, 1, 0);   // sinks the adjustment
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(beam_row), _("Beam size"));
    g_object_set(beam_row, "accessible-role", GTK_ACCESSIBLE_ROLE_LIST_ITEM, nullptr);
    connect_notify<AdwSpinRow*>(beam_row, "notify::value",
        [commands = state.commands](AdwSpinRow* row) {
            // The double from the spin row goes through beam_size_from_value to become the int32
            // the command carries.
            commands.send(command::SetBeamSize{beam_size_from_value(adw_spin_row_get_value(row))});
        });
    add_row(group, beam_row);
    return group;
}

GtkWidget* build_service_group(const AppState& state)
{
    GtkWidget* group = preferences_group(_("Service"));
    GtkWidget* restart_row = adw_action_row_new();
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(restart_row), _("Restart service"));
    adw_action_row_add_suffix(ADW_ACTION_ROW(restart_row), gtk_image_new_from_icon_name("view-refresh-symbolic"));
    // Without this the row would never emit "activated", and the restart could not be triggered by
    // clicking or keyboard.
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(restart_row), TRUE);
    connect_signal<AdwActionRow*>(restart_row, "activated", [commands = state.commands](AdwActionRow*) {
        commands.send(command::RestartService{});
    });
    add_row(group, restart_row);
    return group;
}

GtkWidget* build_privacy_group(const AppState& state)
{
    GtkWidget* group = preferences_group(_("Privacy"), _(PRIVACY_DESCRIPTION));

    GtkWidget* keep_row = switch_row(_("Keep recordings"), state.keep_recordings);
    adw_action_row_set_subtitle(ADW_ACTION_ROW(keep_row), _("Save the audio of each dictation on this computer"));
    connect_notify<AdwSwitchRow*>(keep_row, "notify::active",
        [commands = state.commands](AdwSwitchRow* row) {
            commands.send(command::SetKeepRecordings{adw_switch_row_get_active(row) != FALSE});
        });
    add_row(group, keep_row);

    GtkWidget* delete_button = gtk_button_new_with_label(_("Delete"));
    gtk_widget_add_css_class(delete_button, "destructive-action");
    gtk_widget_set_valign(delete_button, GTK_ALIGN_CENTER);
    connect_signal<GtkButton*>(delete_button, "clicked", [commands = state.commands](GtkButton* button) {
        GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(button));
        // The button's root might not be a window, in which case the dialog is shown with a null
        // parent.
        confirm_delete_recordings(GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr, commands);
    });
    GtkWidget* delete_row = adw_action_row_new();
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(delete_row), _("Delete all recordings"));
    adw_action_row_add_suffix(ADW_ACTION_ROW(delete_row), delete_button);
    add_row(group, delete_row);
    return group;
}

}  // namespace

// The search starts at 1 because entry 0 is also the fallback: "cuda" gives 1, "cpu" gives 2, and
// "auto", "" or anything else falls through to 0.
guint device_index(std::string_view device)
{
    for (guint index = 1; index < DEVICE_CHOICES.size(); ++index)
        if (device == DEVICE_CHOICES[index].value)
            return index;
    return 0;   // "Automatic"
}

// Position 0 sends "auto"; position 3 or more (including GTK_INVALID_LIST_POSITION) gives nothing.
std::optional<std::string> device_value(guint index)
{
    if (index >= DEVICE_CHOICES.size())
        return std::nullopt;
    return DEVICE_CHOICES[index].value;
}

// Same scheme as device_index: "float16" gives 3, "auto" or an unknown type such as "bfloat16"
// gives 0.
guint compute_type_index(std::string_view compute_type)
{
    for (guint index = 1; index < COMPUTE_TYPES.size(); ++index)
        if (compute_type == COMPUTE_TYPES[index])
            return index;
    return 0;   // "auto"
}

std::optional<std::string> compute_type_value(guint index)
{
    if (index >= COMPUTE_TYPES.size())
        return std::nullopt;
    return COMPUTE_TYPES[index];
}

// Exact, case-sensitive comparison; with duplicate names the first position wins.
std::optional<guint> model_index(const std::vector<ModelInfo>& models, std::string_view model)
{
    for (std::size_t index = 0; index < models.size(); ++index)
        if (models[index].name == model)
            return static_cast<guint>(index);
    return std::nullopt;
}

// An empty status language means automatic detection, shown with the translated word.
std::string language_text(std::string_view language)
{
    return language.empty() ? std::string{_(AUTOMATIC_LANGUAGE)} : std::string{language};
}

// Example: in a German locale, both the translated word and "Automatic" give ""; an empty field
// passes through as "", and "en" goes as "en". The text is compared as typed, without trimming.
std::string language_to_send(std::string_view typed)
{
    // The English word too, in case it was typed from habit or a guide.
    return typed == _(AUTOMATIC_LANGUAGE) || typed == AUTOMATIC_LANGUAGE ? std::string{} : std::string{typed};
}

// The range checks come before the cast because converting a double outside the int32 range is
// undefined behaviour. Examples: 4.9 gives 4, -0.5 gives 0, NaN gives 0, 1e12 gives INT32_MAX.
int32_t beam_size_from_value(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (value <= static_cast<double>(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);   // truncates toward zero
}

GtkWindow* open_preferences(GtkWindow* parent, const AppState& state)
{
    // Groups are added in display order: recognition, performance, service, privacy.
    GtkWidget* page = adw_preferences_page_new();
    adw_preferences_page_set_title(ADW_PREFERENCES_PAGE(page), _("Settings"));
    adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(build_recognition_group(state)));
    adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(build_performance_group(state)));
    adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(build_service_group(state)));
    adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(build_privacy_group(state)));

    GtkWidget* window = adw_preferences_window_new();
    gtk_window_set_transient_for(GTK_WINDOW(window), parent);
    // Modal, so the main window takes no input while Preferences is open.
    gtk_window_set_modal(GTK_WINDOW(window), TRUE);
    // Closing the main window ends the application; this one goes with it.
    gtk_window_set_destroy_with_parent(GTK_WINDOW(window), TRUE);
    adw_preferences_window_add(ADW_PREFERENCES_WINDOW(window), ADW_PREFERENCES_PAGE(page));
    gtk_window_present(GTK_WINDOW(window));
    return GTK_WINDOW(window);
}

GtkWindow* confirm_delete_recordings(GtkWindow* parent, const CommandSender& commands)
{
    // The heading and body make clear that only audio goes, not the text history.
    GtkWidget* dialog = adw_message_dialog_new(parent, _("Delete all recordings?"),
                                               _("The audio files are removed for good. Your text history stays."));
    AdwMessageDialog* message = ADW_MESSAGE_DIALOG(dialog);
    adw_message_dialog_add_response(message, "cancel", _("Cancel"));
    adw_message_dialog_add_response(message, "delete", _("Delete"));

    adw_message_dialog_set_response_appearance(message, "delete", ADW_RESPONSE_DESTRUCTIVE);
    // Cancel is the default response, so pressing Enter keeps the recordings.
    adw_message_dialog_set_default_response(message, "cancel");
    // Escape and the window's close button mean "keep them".
    adw_message_dialog_set_close_response(message, "cancel");
    // The sender is captured by copy, since the dialog can outlive the button that opened it; any
    // response other than "delete" sends nothing.
    connect_signal<AdwMessageDialog*, const char*>(dialog, "response",
        [commands](AdwMessageDialog*, const char* response) {
            if (std::string_view{response} == "delete")
                commands.send(command::DeleteRecordings{});
        });
    gtk_window_present(GTK_WINDOW(dialog));
    return GTK_WINDOW(dialog);
}

}  // namespace murmel
