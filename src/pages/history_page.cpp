#include "history_page.hh"

#include "dictation_logic.hh"
#include "playback.hh"
#include "time_format.hh"

#include <adwaita.h>

#include <cstring>
#include <optional>
#include <utility>

namespace murmel {

namespace {

// What a row's correction popover needs; shared by the popover's builder
// and its two handlers.
struct CorrectionState {
    std::string initial_text;
    double timestamp = 0;
    CommandSender commands;
    /* Borrowed references: the row's widgets, which outlive every handler
       that fires inside the row. */
    GtkLabel* text_label = nullptr;
    GtkEditable* entry = nullptr;
    GtkPopover* popover = nullptr;
};

void submit_correction(CorrectionState& state)
{
    if (std::optional<std::string> corrected = correction_to_send(gtk_editable_get_text(state.entry), state.initial_text)) {
        gtk_label_set_text(state.text_label, corrected->c_str());
        state.commands.send(command::CorrectTranscript{state.timestamp, std::move(*corrected)});
    }
    gtk_popover_popdown(state.popover);
}

// Builds the popover the first time the correct button opens it: most rows
// are never corrected, and a popover per row would double their cost.
void attach_correction_popover(GtkMenuButton* button, gpointer data) noexcept
{
    if (gtk_menu_button_get_popover(button) != nullptr)
        return;
    auto state = *static_cast<std::shared_ptr<CorrectionState>*>(data);

    GtkWidget* entry = gtk_entry_new();
    gtk_editable_set_text(GTK_EDITABLE(entry), state->initial_text.c_str());
    gtk_editable_set_width_chars(GTK_EDITABLE(entry), 40);
    gtk_accessible_update_property(GTK_ACCESSIBLE(entry), GTK_ACCESSIBLE_PROPERTY_LABEL, "Corrected text", -1);
    GtkWidget* save = gtk_button_new_with_label("Save");
    gtk_widget_add_css_class(save, "suggested-action");
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_box_append(GTK_BOX(box), entry);
    gtk_box_append(GTK_BOX(box), save);
    GtkWidget* popover = gtk_popover_new();
    gtk_popover_set_child(GTK_POPOVER(popover), box);

    state->entry = GTK_EDITABLE(entry);
    state->popover = GTK_POPOVER(popover);
    connect_signal<GtkButton*>(save, "clicked", [state](GtkButton*) { submit_correction(*state); });
    connect_signal<GtkEntry*>(entry, "activate", [state](GtkEntry*) { submit_correction(*state); });
    gtk_menu_button_set_popover(button, popover);
}

void forget_correction_state(gpointer data) noexcept
{
    delete static_cast<std::shared_ptr<CorrectionState>*>(data);
}

// Names an icon-only button for screen readers and the pointer. A visible
// widget asks the display where the pointer is when its tooltip is set, a
// round trip to the X server per row; a hidden one does not.
void describe_icon_button(GtkWidget* button, const char* what_it_does)
{
    gtk_accessible_update_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL, what_it_does, -1);
    gtk_widget_set_visible(button, FALSE);
    gtk_widget_set_tooltip_text(button, what_it_does);
    gtk_widget_set_visible(button, TRUE);
}

GtkWidget* icon_button(const char* icon_name, const char* what_it_does)
{
    GtkWidget* button = gtk_button_new_from_icon_name(icon_name);
    gtk_widget_add_css_class(button, "flat");
    gtk_widget_add_css_class(button, "circular");
    describe_icon_button(button, what_it_does);
    return button;
}

bool is_day_header(GtkWidget* row)
{
    return std::strcmp(gtk_widget_get_name(row), DAY_HEADER_NAME) == 0;
}

bool is_today_header(GtkWidget* row)
{
    if (row == nullptr || !GTK_IS_LIST_BOX_ROW(row) || !is_day_header(row))
        return false;
    GtkWidget* label = gtk_list_box_row_get_child(GTK_LIST_BOX_ROW(row));
    return label != nullptr && GTK_IS_LABEL(label) && std::strcmp(gtk_label_get_text(GTK_LABEL(label)), "Today") == 0;
}

// row → box → box → label, or nullptr for a row built otherwise.
GtkLabel* text_label_of(GtkWidget* row)
{
    GtkWidget* outer = gtk_list_box_row_get_child(GTK_LIST_BOX_ROW(row));
    GtkWidget* inner = outer != nullptr && GTK_IS_BOX(outer) ? gtk_widget_get_first_child(outer) : nullptr;
    GtkWidget* label = inner != nullptr && GTK_IS_BOX(inner) ? gtk_widget_get_first_child(inner) : nullptr;
    return label != nullptr && GTK_IS_LABEL(label) ? GTK_LABEL(label) : nullptr;
}

bool matches_search(GtkWidget* row, const std::string& lowered_search)
{
    GtkLabel* label = text_label_of(row);
    return label != nullptr && lower_case(gtk_label_get_text(label)).find(lowered_search) != std::string::npos;
}

std::string lowered_search_text(HistoryPage& page)
{
    return lower_case(gtk_editable_get_text(GTK_EDITABLE(page.search_entry.get())));
}

GtkWidget* build_empty_status_page()
{
    GtkWidget* status_page = adw_status_page_new();
    adw_status_page_set_icon_name(ADW_STATUS_PAGE(status_page), "document-open-recent-symbolic");
    adw_status_page_set_title(ADW_STATUS_PAGE(status_page), "No dictations yet");
    adw_status_page_set_description(ADW_STATUS_PAGE(status_page), "Hold the key and speak to create your first dictation.");
    return status_page;
}

}  // namespace

std::shared_ptr<HistoryPage> build_history_page()
{
    auto page = std::make_shared<HistoryPage>();
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);

    GtkWidget* search_entry = gtk_search_entry_new();
    gtk_search_entry_set_placeholder_text(GTK_SEARCH_ENTRY(search_entry), "Search dictations");
    gtk_widget_set_margin_start(search_entry, 12);
    gtk_widget_set_margin_end(search_entry, 12);
    gtk_widget_set_margin_top(search_entry, 8);
    gtk_widget_set_margin_bottom(search_entry, 8);
    gtk_box_append(GTK_BOX(box), search_entry);
    gtk_box_append(GTK_BOX(box), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL));

    GtkWidget* stack = gtk_stack_new();
    gtk_stack_set_transition_type(GTK_STACK(stack), GTK_STACK_TRANSITION_TYPE_NONE);
    gtk_widget_set_vexpand(stack, TRUE);
    gtk_stack_add_named(GTK_STACK(stack), build_empty_status_page(), "empty");

    GtkWidget* list = gtk_list_box_new();
    gtk_widget_add_css_class(list, "boxed-list");
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_NONE);
    gtk_widget_set_margin_start(list, 12);
    gtk_widget_set_margin_end(list, 12);
    gtk_widget_set_margin_top(list, 8);
    gtk_widget_set_margin_bottom(list, 8);
    GtkWidget* scroller = gtk_scrolled_window_new();
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_widget_set_vexpand(scroller, TRUE);
    GtkWidget* viewport = gtk_viewport_new(nullptr, nullptr);
    gtk_viewport_set_child(GTK_VIEWPORT(viewport), list);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), viewport);
    gtk_stack_add_named(GTK_STACK(stack), scroller, "list");
    gtk_stack_set_visible_child_name(GTK_STACK(stack), "empty");
    gtk_box_append(GTK_BOX(box), stack);

    page->root = make_ref_sink(box);
    page->search_entry = make_ref(GTK_SEARCH_ENTRY(search_entry));
    page->stack = make_ref(GTK_STACK(stack));
    page->viewport = make_ref(GTK_VIEWPORT(viewport));
    page->list = make_ref(GTK_LIST_BOX(list));

    // Weak: the entry lives inside the page's own widgets.
    connect_signal<GtkSearchEntry*>(search_entry, "search-changed",
        [weak_page = std::weak_ptr<HistoryPage>{page}](GtkSearchEntry*) {
            if (auto alive = weak_page.lock())
                apply_search(*alive);
        });
    return page;
}

GtkWidget* build_history_row(const DictationEntry& entry, const CommandSender& commands)
{
    GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_widget_set_margin_start(outer, 12);
    gtk_widget_set_margin_end(outer, 8);
    gtk_widget_set_margin_top(outer, 8);
    gtk_widget_set_margin_bottom(outer, 8);

    GtkWidget* inner = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    gtk_widget_set_hexpand(inner, TRUE);
    gtk_box_append(GTK_BOX(outer), inner);

    GtkWidget* text = gtk_label_new(entry.text.c_str());
    gtk_label_set_xalign(GTK_LABEL(text), 0);
    gtk_label_set_lines(GTK_LABEL(text), 2);
    gtk_label_set_ellipsize(GTK_LABEL(text), PANGO_ELLIPSIZE_END);
    gtk_label_set_wrap(GTK_LABEL(text), TRUE);
    gtk_label_set_wrap_mode(GTK_LABEL(text), PANGO_WRAP_WORD_CHAR);
    GtkWidget* details = gtk_label_new(dictation_details(entry).c_str());
    gtk_widget_add_css_class(details, "dim-label");
    gtk_widget_add_css_class(details, "caption");
    gtk_label_set_xalign(GTK_LABEL(details), 0);
    gtk_box_append(GTK_BOX(inner), text);
    gtk_box_append(GTK_BOX(inner), details);

    GtkWidget* play = icon_button("media-playback-start-symbolic", "Play recording");
    connect_signal<GtkButton*>(play, "clicked", [path = entry.audio_path](GtkButton*) {
        play_recording_if_present(path);
    });
    GtkWidget* copy = icon_button("edit-copy-symbolic", "Copy text");
    connect_signal<GtkButton*>(copy, "clicked", [initial_text = entry.text](GtkButton*) {
        copy_to_clipboard(initial_text);
    });
    GtkWidget* correct = gtk_menu_button_new();
    gtk_menu_button_set_icon_name(GTK_MENU_BUTTON(correct), "document-edit-symbolic");
    gtk_widget_add_css_class(correct, "flat");
    gtk_widget_add_css_class(correct, "circular");
    describe_icon_button(correct, "Correct what was heard");
    auto correction = std::make_shared<CorrectionState>(CorrectionState{
        .initial_text = entry.text, .timestamp = entry.timestamp, .commands = commands, .text_label = GTK_LABEL(text)});
    gtk_menu_button_set_create_popup_func(GTK_MENU_BUTTON(correct), &attach_correction_popover,
                                          new std::shared_ptr<CorrectionState>(std::move(correction)),
                                          &forget_correction_state);
    gtk_box_append(GTK_BOX(outer), play);
    gtk_box_append(GTK_BOX(outer), copy);
    gtk_box_append(GTK_BOX(outer), correct);

    GtkWidget* row = gtk_list_box_row_new();
    gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), outer);
    return row;
}

GtkWidget* build_day_header(const char* text)
{
    GtkWidget* label = gtk_label_new(text);
    gtk_widget_add_css_class(label, "heading");
    gtk_widget_add_css_class(label, "dim-label");
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_widget_set_margin_start(label, 12);
    gtk_widget_set_margin_end(label, 12);
    gtk_widget_set_margin_top(label, 8);
    gtk_widget_set_margin_bottom(label, 4);

    GtkWidget* row = gtk_list_box_row_new();
    gtk_widget_set_name(row, DAY_HEADER_NAME);
    gtk_list_box_row_set_selectable(GTK_LIST_BOX_ROW(row), FALSE);
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), FALSE);
    gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), label);
    return row;
}

void rebuild_history(HistoryPage& page, const std::vector<DictationEntry>& entries, const CommandSender& commands)
{
    // Off screen, rows are neither unmapped nor mapped one by one, and the
    // window does not lay out again after each of them.
    GtkListBox* list = page.list.get();
    gtk_viewport_set_child(page.viewport.get(), nullptr);
    while (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(list)))
        gtk_list_box_remove(list, child);

    if (entries.empty()) {
        gtk_stack_set_visible_child_name(page.stack.get(), "empty");
    } else {
        gtk_stack_set_visible_child_name(page.stack.get(), "list");
        const DayStarts starts = day_starts(now_unix_seconds());
        std::optional<std::string> current_day;
        for (const DictationEntry& entry : newest_first(entries)) {
            std::string day = day_label(entry.timestamp, starts);
            if (day != current_day) {
                gtk_list_box_append(list, build_day_header(day.c_str()));
                current_day = std::move(day);
            }
            gtk_list_box_append(list, build_history_row(entry, commands));
        }
    }
    gtk_viewport_set_child(page.viewport.get(), GTK_WIDGET(list));
}

void insert_new_dictation(HistoryPage& page, const DictationEntry& entry, const CommandSender& commands)
{
    gtk_stack_set_visible_child_name(page.stack.get(), "list");
    GtkListBox* list = page.list.get();
    if (!is_today_header(gtk_widget_get_first_child(GTK_WIDGET(list))))
        gtk_list_box_prepend(list, build_day_header("Today"));

    GtkWidget* row = build_history_row(entry, commands);
    const std::string search = lowered_search_text(page);
    if (!search.empty() && lower_case(entry.text).find(search) == std::string::npos)
        gtk_widget_set_visible(row, FALSE);
    gtk_list_box_insert(list, row, 1);
}

void apply_search(HistoryPage& page)
{
    const std::string search = lowered_search_text(page);
    for (GtkWidget* row = gtk_widget_get_first_child(GTK_WIDGET(page.list.get())); row != nullptr;
         row = gtk_widget_get_next_sibling(row)) {
        if (!GTK_IS_LIST_BOX_ROW(row) || is_day_header(row))
            continue;
        gtk_widget_set_visible(row, search.empty() || matches_search(row, search));
    }
}

void copy_to_clipboard(const std::string& text)
{
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr)
        return;
    gdk_clipboard_set_text(gdk_display_get_clipboard(display), text.c_str());
}

}  // namespace murmel
