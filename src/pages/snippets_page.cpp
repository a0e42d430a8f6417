/*
 * Builds the Snippets page: a stack that shows either an empty-state page or a boxed list of
 * snippet rows, plus the modal dialog that adds a snippet. build_snippets_page stores the list and
 * the stack in SnippetsPage; show_snippets needs both, so it must only be called after the page is
 * built. Each call of show_snippets removes all rows and rebuilds them from the given vector.
 * Adding and deleting only send SetSnippet or DeleteSnippet through the CommandSender; the page
 * keeps no copy of the snippets.
 */
#include "snippets_page.hh"
#include "translation.hh"

#include "white_space.hh"
#include "widget_layout.hh"

#include <adwaita.h>

#include <string>
#include <utility>

namespace murmel {

namespace {

// Stack child names, used both when the children are added and when show_snippets switches between
// them.
constexpr char EMPTY_CHILD[] = "empty";
constexpr char LIST_CHILD[] = "list";
// Width of the trigger column in characters, so the arrows line up from row to row.
constexpr int TRIGGER_WIDTH_CHARS = 18;

// Returns null when the widget is not yet in a window or its root is not a GtkWindow; the dialog
// then opens without a parent.
GtkWindow* window_of(GtkWidget* widget)
{
    GtkRoot* root = gtk_widget_get_root(widget);
    return GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
}

// Both stack children get their own button from here; each opens the dialog over the window that
// holds the clicked button.
GtkWidget* add_snippet_button(const CommandSender& commands)
{
    GtkWidget* button = gtk_button_new_with_label(_("Add snippet"));
    gtk_widget_add_css_class(button, "suggested-action");
    connect_signal<GtkButton*>(button, "clicked", [commands](GtkButton* clicked) {
        open_add_snippet_dialog(window_of(GTK_WIDGET(clicked)), commands);
    });
    return button;
}

// Shown when there are no snippets: a status page with a centred pill-shaped add button.
GtkWidget* build_empty_child(const CommandSender& commands)
{
    GtkWidget* button = add_snippet_button(commands);
    gtk_widget_add_css_class(button, "pill");
    gtk_widget_set_halign(button, GTK_ALIGN_CENTER);

    GtkWidget* status_page = adw_status_page_new();
    adw_status_page_set_icon_name(ADW_STATUS_PAGE(status_page), "insert-text-symbolic");
    adw_status_page_set_title(ADW_STATUS_PAGE(status_page), _("No snippets yet"));
    adw_status_page_set_description(ADW_STATUS_PAGE(status_page), _("Say a short phrase, get a long text."));
    adw_status_page_set_child(ADW_STATUS_PAGE(status_page), button);
    return status_page;
}

GtkWidget* build_list_child(SnippetsPage& page, const CommandSender& commands)
{
    GtkWidget* list = gtk_list_box_new();
    gtk_widget_add_css_class(list, "boxed-list");
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_NONE);
    set_margins(list, 12, 12, 12, 8);
    // The page keeps its own reference to the list so show_snippets can fill it later without
    // searching the widget tree.
    page.snippets_list = make_ref(GTK_LIST_BOX(list));

    GtkWidget* button = add_snippet_button(commands);
    set_margins(button, 12, 12, 4, 12);
    gtk_widget_set_halign(button, GTK_ALIGN_START);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_append(GTK_BOX(box), list);
    gtk_box_append(GTK_BOX(box), button);

    GtkWidget* scrolled = vertical_scroller(box);
    gtk_widget_set_vexpand(scrolled, TRUE);
    return scrolled;
}

// Left-aligned and ellipsized at the end, so a long trigger or expansion is cut off instead of
// widening the row.
GtkWidget* ellipsized_label(const std::string& text)
{
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
    return label;
}

GtkWidget* build_snippet_row(const Snippet& snippet, const CommandSender& commands)
{
    GtkWidget* trigger = ellipsized_label(snippet.trigger);
    gtk_widget_add_css_class(trigger, "caption-heading");
    // Asks for a width of 18 characters, so short triggers take the same space as longer ones.
    gtk_label_set_width_chars(GTK_LABEL(trigger), TRIGGER_WIDTH_CHARS);

    GtkWidget* arrow = gtk_label_new("→");
    gtk_widget_add_css_class(arrow, "dim-label");

    GtkWidget* expansion = ellipsized_label(snippet.expansion);
    // The expansion takes all the width left over between the arrow and the delete button.
    gtk_widget_set_hexpand(expansion, TRUE);

    GtkWidget* delete_button = gtk_button_new_from_icon_name("edit-delete-symbolic");
    for (const char* style : {"flat", "circular", "destructive-action"})
        gtk_widget_add_css_class(delete_button, style);
    // The button shows only an icon, so it gets an accessible label and a tooltip with the same
    // text.
    gtk_accessible_update_property(GTK_ACCESSIBLE(delete_button), GTK_ACCESSIBLE_PROPERTY_LABEL, _("Delete snippet"), -1);
    gtk_widget_set_tooltip_text(delete_button, _("Delete snippet"));
    // The trigger text is copied into the handler; the delete command names the snippet by its
    // trigger alone.
    connect_signal<GtkButton*>(delete_button, "clicked", [trigger = snippet.trigger, commands](GtkButton*) {
        commands.send(command::DeleteSnippet{trigger});
    });

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    set_margins(box, 12, 8, 8, 8);
    gtk_box_append(GTK_BOX(box), trigger);
    gtk_box_append(GTK_BOX(box), arrow);
    gtk_box_append(GTK_BOX(box), expansion);
    gtk_box_append(GTK_BOX(box), delete_button);

    GtkWidget* row = gtk_list_box_row_new();
    gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), box);
    // Heard as its trigger, then what it expands to.
    gtk_accessible_update_relation(GTK_ACCESSIBLE(row), GTK_ACCESSIBLE_RELATION_LABELLED_BY, trigger, nullptr, -1);
    gtk_accessible_update_relation(GTK_ACCESSIBLE(row), GTK_ACCESSIBLE_RELATION_DESCRIBED_BY, expansion, nullptr, -1);
    return row;
}

GtkWidget* entry_row(const char* title)
{
    GtkWidget* row = adw_entry_row_new();
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title);
    name_entry_row_once(row, title);
    return row;
}

std::string trimmed_text(AdwEntryRow* row)
{
    // Whitespace is trimmed from both ends, so a field holding only spaces counts as empty.
    return std::string{trim_white_space(gtk_editable_get_text(GTK_EDITABLE(row)))};
}

}  // namespace

std::shared_ptr<SnippetsPage> build_snippets_page(const CommandSender& commands)
{
    auto page = std::make_shared<SnippetsPage>();
    GtkWidget* stack = gtk_stack_new();
    // No transition, so switching between empty and list is instant when show_snippets runs.
    gtk_stack_set_transition_type(GTK_STACK(stack), GTK_STACK_TRANSITION_TYPE_NONE);
    gtk_widget_set_vexpand(stack, TRUE);
    gtk_stack_add_named(GTK_STACK(stack), build_empty_child(commands), EMPTY_CHILD);
    gtk_stack_add_named(GTK_STACK(stack), build_list_child(*page, commands), LIST_CHILD);
    // The page starts empty until the first show_snippets call.
    gtk_stack_set_visible_child_name(GTK_STACK(stack), EMPTY_CHILD);
    page->snippets_stack = make_ref(GTK_STACK(stack));

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_vexpand(box, TRUE);
    gtk_box_append(GTK_BOX(box), stack);
    // make_ref_sink takes ownership of the floating box, so the page holds the whole widget tree
    // until it is dropped.
    page->root = make_ref_sink(box);
    return page;
}

void show_snippets(SnippetsPage& page, const std::vector<Snippet>& snippets, const CommandSender& commands)
{
    GtkListBox* list = page.snippets_list.get();
    // Row 0 is removed again and again, because the rows that remain are renumbered after each
    // removal; the loop ends when index 0 returns null.
    while (GtkListBoxRow* row = gtk_list_box_get_row_at_index(list, 0))
        gtk_list_box_remove(list, GTK_WIDGET(row));
    // With no snippets the list is left empty and the stack shows the status page instead.
    if (snippets.empty()) {
        gtk_stack_set_visible_child_name(page.snippets_stack.get(), EMPTY_CHILD);
        return;
    }
    gtk_stack_set_visible_child_name(page.snippets_stack.get(), LIST_CHILD);
    // Rows are appended in the order of the vector.
    for (const Snippet& snippet : snippets)
        gtk_list_box_append(list, build_snippet_row(snippet, commands));
}

GtkWindow* open_add_snippet_dialog(GtkWindow* parent, const CommandSender& commands)
{
    GtkWidget* trigger_row = entry_row(_("Trigger phrase"));
    GtkWidget* expansion_row = entry_row(_("Expansion text"));
    GtkWidget* group = adw_preferences_group_new();
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), trigger_row);
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), expansion_row);

    /* Translators: adds the snippet typed in the dialog */
    GtkWidget* add_button = gtk_button_new_with_label(C_("snippet", "Add"));
    gtk_widget_add_css_class(add_button, "suggested-action");
    gtk_widget_add_css_class(add_button, "pill");
    // The rows do not own the button, so holding them here makes no cycle.
    connect_signal<GtkButton*>(add_button, "clicked",
        [trigger_row = make_ref(ADW_ENTRY_ROW(trigger_row)), expansion_row = make_ref(ADW_ENTRY_ROW(expansion_row)),
         commands](GtkButton* button) {
            std::string trigger = trimmed_text(trigger_row.get());
            std::string expansion = trimmed_text(expansion_row.get());
            // If either field is empty after trimming, nothing is sent and the dialog stays open.
            if (trigger.empty() || expansion.empty())
                return;
            commands.send(command::SetSnippet{std::move(trigger), std::move(expansion)});
            // The dialog closes only after the command is sent; if the button is not in a window,
            // it stays open.
            if (GtkWindow* dialog = window_of(GTK_WIDGET(button)))
                gtk_window_close(dialog);
        });

    GtkWidget* fields = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    set_margins(fields, 16, 16, 8, 16);
    gtk_box_append(GTK_BOX(fields), group);
    gtk_box_append(GTK_BOX(fields), add_button);

    GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_append(GTK_BOX(content), adw_header_bar_new());
    gtk_box_append(GTK_BOX(content), fields);

    GtkWidget* dialog = adw_window_new();
    gtk_window_set_title(GTK_WINDOW(dialog), _("Add Snippet"));

    gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    // 400 pixels wide; -1 leaves the height to the content.
    gtk_window_set_default_size(GTK_WINDOW(dialog), 400, -1);
    adw_window_set_content(ADW_WINDOW(dialog), content);
    // A plain AdwWindow ignores Escape; a dialog is expected to close on it.
    GtkEventController* shortcuts = gtk_shortcut_controller_new();
    // Escape with no modifiers activates the "window.close" action.
    gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(shortcuts),
        gtk_shortcut_new(gtk_keyval_trigger_new(GDK_KEY_Escape, GdkModifierType{}), gtk_named_action_new("window.close")));
    gtk_widget_add_controller(dialog, shortcuts);
    gtk_window_present(GTK_WINDOW(dialog));
    return GTK_WINDOW(dialog);
}

}  // namespace murmel
