#include "history_page.hh"

#include "dictation_logic.hh"
#include "history_export.hh"
#include "playback.hh"
#include "time_format.hh"
#include "translation.hh"
#include "widget_layout.hh"

#include <adwaita.h>

#include <new>
#include <optional>
#include <utility>

namespace murmel::history_items {

// What one item of the list holds: a day header or a dictation.
struct HistoryItemData {
    bool is_day_header = false;
    DictationEntry entry;                         // a header keeps its day in entry.text
    std::optional<std::string> corrected_text;    // set by a correction until the next rebuild
    std::optional<std::string> lowered_text;      // the shown text lower-cased, once searched
    std::optional<std::string> correction_draft;  // what the correction entry held when its row was reused
    bool hidden_by_search = false;

    const std::string& shown_text() const { return corrected_text ? *corrected_text : entry.text; }
    const std::string& correction_text() const { return correction_draft ? *correction_draft : entry.text; }
};

}  // namespace murmel::history_items

G_DECLARE_FINAL_TYPE(MurmelHistoryItem, murmel_history_item, MURMEL, HISTORY_ITEM, GObject)

struct _MurmelHistoryItem {
    GObject parent_instance;
    murmel::history_items::HistoryItemData data;   // constructed in init, destroyed in finalize
};

G_DEFINE_FINAL_TYPE(MurmelHistoryItem, murmel_history_item, G_TYPE_OBJECT)

static void murmel_history_item_finalize(GObject* object) noexcept
{
    MURMEL_HISTORY_ITEM(object)->data.~HistoryItemData();
    G_OBJECT_CLASS(murmel_history_item_parent_class)->finalize(object);
}

static void murmel_history_item_class_init(MurmelHistoryItemClass* item_class)
{
    G_OBJECT_CLASS(item_class)->finalize = &murmel_history_item_finalize;
}

static void murmel_history_item_init(MurmelHistoryItem* item)
{
    new (&item->data) murmel::history_items::HistoryItemData{};
}

namespace murmel {

namespace {

using history_items::HistoryItemData;

RefPtr<MurmelHistoryItem> make_item(HistoryItemData data)
{
    RefPtr<MurmelHistoryItem> item = take_ref(MURMEL_HISTORY_ITEM(g_object_new(murmel_history_item_get_type(), nullptr)));
    item->data = std::move(data);
    return item;
}

RefPtr<MurmelHistoryItem> make_day_header(std::string day)
{
    return make_item({.is_day_header = true, .entry = {.text = std::move(day)}});
}

// The item at `position`, or nullptr past the end.
RefPtr<MurmelHistoryItem> item_at(GListModel* items, guint position)
{
    return take_ref(static_cast<MurmelHistoryItem*>(g_list_model_get_item(items, position)));
}

gboolean not_hidden_by_search(gpointer item, gpointer) noexcept
{
    return !MURMEL_HISTORY_ITEM(item)->data.hidden_by_search;
}

std::string lowered_search_text(HistoryPage& page)
{
    return lower_case(gtk_editable_get_text(GTK_EDITABLE(page.search_entry.get())));
}

// The widgets of one recycled row and the item it shows now. Owned by the
// row's top widget, so it outlives every handler inside the row.
struct RowWidgets {
    std::weak_ptr<HistoryPage> page;
    /* Owned references */
    RefPtr<MurmelHistoryItem> bound;           // nothing while the row is unbound
    /* Borrowed references: the row's own widgets, and its list item while bound */
    GtkListItem* list_item = nullptr;
    GtkWidget* separator = nullptr;            // the line above every row but the first
    GtkWidget* header = nullptr;               // the day label, shown for a header
    GtkWidget* dictation = nullptr;            // the row of a dictation, shown otherwise
    GtkLabel* text = nullptr;
    GtkLabel* details = nullptr;
    GtkMenuButton* correct = nullptr;
    GtkEditable* correction_entry = nullptr;   // built when the popover first opens
};

constexpr char ROW_WIDGETS_KEY[] = "murmel-history-row";

RowWidgets& row_widgets_of(GtkListItem* list_item)
{
    return *static_cast<RowWidgets*>(g_object_get_data(G_OBJECT(gtk_list_item_get_child(list_item)), ROW_WIDGETS_KEY));
}

// What a row's two lines can show of a text: a long dictation is never laid
// out or read out whole.
std::string shown_part(const std::string& text)
{
    return std::string{leading_characters(text, 2 * CHARACTERS_PER_LINE_AT_MOST)};
}

void show_text(GtkLabel* label, const std::string& text)
{
    gtk_label_set_text(label, shown_part(text).c_str());
}

void describe_list_item(GtkListItem* list_item, const std::string& text)
{
#if GTK_CHECK_VERSION(4, 12, 0)
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_list_item_set_accessible_label(list_item, shown_part(text).c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
#else
    (void)list_item;
    (void)text;
#endif
}

void close_correction(RowWidgets& row)
{
    if (GtkPopover* popover = gtk_menu_button_get_popover(row.correct))
        gtk_popover_popdown(popover);
}

void submit_correction(RowWidgets& row)
{
    if (row.bound != nullptr && row.correction_entry != nullptr) {
        HistoryItemData& data = row.bound->data;
        if (std::optional<std::string> corrected = correction_to_send(gtk_editable_get_text(row.correction_entry), data.entry.text)) {
            data.corrected_text = *corrected;
            data.lowered_text.reset();
            show_text(row.text, *corrected);
            if (row.list_item != nullptr)
                describe_list_item(row.list_item, *corrected);
            if (std::shared_ptr<HistoryPage> page = row.page.lock(); page != nullptr && page->commands)
                page->commands->send(command::CorrectTranscript{data.entry.timestamp, std::move(*corrected)});
        }
    }
    close_correction(row);
}

// Builds the popover the first time the correct button opens it: most rows
// are never corrected.
void attach_correction_popover(GtkMenuButton* button, gpointer data) noexcept
{
    if (gtk_menu_button_get_popover(button) != nullptr)
        return;
    RowWidgets* row = static_cast<RowWidgets*>(data);

    GtkWidget* entry = gtk_entry_new();
    if (row->bound != nullptr)
        gtk_editable_set_text(GTK_EDITABLE(entry), row->bound->data.correction_text().c_str());
    gtk_editable_set_width_chars(GTK_EDITABLE(entry), 40);
    gtk_accessible_update_property(GTK_ACCESSIBLE(entry), GTK_ACCESSIBLE_PROPERTY_LABEL, _("Corrected text"), -1);
    GtkWidget* save = gtk_button_new_with_label(_("Save"));
    gtk_widget_add_css_class(save, "suggested-action");
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_box_append(GTK_BOX(box), entry);
    gtk_box_append(GTK_BOX(box), save);
    GtkWidget* popover = gtk_popover_new();
    gtk_popover_set_child(GTK_POPOVER(popover), box);

    row->correction_entry = GTK_EDITABLE(entry);
    connect_signal<GtkButton*>(save, "clicked", [row](GtkButton*) { submit_correction(*row); });
    connect_signal<GtkEntry*>(entry, "activate", [row](GtkEntry*) { submit_correction(*row); });
    gtk_menu_button_set_popover(button, popover);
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

GtkWidget* build_day_header_label()
{
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_widget_add_css_class(label, "heading");
    gtk_widget_add_css_class(label, "dim-label");
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    set_margins(label, 12, 12, 8, 4);
    return label;
}

// One row that shows either a day header or a dictation: the day label,
// then the dictation's texts and its play, copy and correct buttons.
GtkWidget* build_row(std::weak_ptr<HistoryPage> page)
{
    auto row = std::make_unique<RowWidgets>();
    row->page = std::move(page);
    RowWidgets* widgets = row.get();

    GtkWidget* header = build_day_header_label();

    GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    set_margins(outer, 12, 8, 8, 8);
    GtkWidget* inner = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    gtk_widget_set_hexpand(inner, TRUE);
    gtk_box_append(GTK_BOX(outer), inner);

    GtkWidget* text = gtk_label_new(nullptr);
    gtk_label_set_xalign(GTK_LABEL(text), 0);
    gtk_label_set_lines(GTK_LABEL(text), 2);
    gtk_label_set_ellipsize(GTK_LABEL(text), PANGO_ELLIPSIZE_END);
    gtk_label_set_wrap(GTK_LABEL(text), TRUE);
    gtk_label_set_wrap_mode(GTK_LABEL(text), PANGO_WRAP_WORD_CHAR);
    GtkWidget* details = gtk_label_new(nullptr);
    gtk_widget_add_css_class(details, "dim-label");
    gtk_widget_add_css_class(details, "caption");
    gtk_label_set_xalign(GTK_LABEL(details), 0);
    gtk_box_append(GTK_BOX(inner), text);
    gtk_box_append(GTK_BOX(inner), details);

    // The handlers read the item the row shows when they fire.
    GtkWidget* play = icon_button("media-playback-start-symbolic", _("Play recording"));
    connect_signal<GtkButton*>(play, "clicked", [widgets](GtkButton*) {
        if (widgets->bound != nullptr)
            play_recording_if_present(widgets->bound->data.entry.audio_path);
    });
    GtkWidget* copy = icon_button("edit-copy-symbolic", _("Copy text"));
    connect_signal<GtkButton*>(copy, "clicked", [widgets](GtkButton*) {
        if (widgets->bound != nullptr)
            copy_to_clipboard(widgets->bound->data.entry.text);
    });
    GtkWidget* correct = gtk_menu_button_new();
    gtk_menu_button_set_icon_name(GTK_MENU_BUTTON(correct), "document-edit-symbolic");
    gtk_widget_add_css_class(correct, "flat");
    gtk_widget_add_css_class(correct, "circular");
    describe_icon_button(correct, _("Correct what was heard"));
    gtk_menu_button_set_create_popup_func(GTK_MENU_BUTTON(correct), &attach_correction_popover, widgets, nullptr);
    gtk_box_append(GTK_BOX(outer), play);
    gtk_box_append(GTK_BOX(outer), copy);
    gtk_box_append(GTK_BOX(outer), correct);

    // The rows draw the lines between them: a line under each row, as the
    // list view draws them, would leave one under the last row as well.
    GtkWidget* separator = gtk_separator_new(GTK_ORIENTATION_HORIZONTAL);

    GtkWidget* cell = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_append(GTK_BOX(cell), separator);
    gtk_box_append(GTK_BOX(cell), header);
    gtk_box_append(GTK_BOX(cell), outer);

    row->separator = separator;
    row->header = header;
    row->dictation = outer;
    row->text = GTK_LABEL(text);
    row->details = GTK_LABEL(details);
    row->correct = GTK_MENU_BUTTON(correct);
    g_object_set_data_full(G_OBJECT(cell), ROW_WIDGETS_KEY, row.release(),
                           [](gpointer data) noexcept { delete static_cast<RowWidgets*>(data); });
    return cell;
}

void show_separator_unless_first(GtkListItem* list_item)
{
    const guint position = gtk_list_item_get_position(list_item);
    gtk_widget_set_visible(row_widgets_of(list_item).separator, position != 0 && position != GTK_INVALID_LIST_POSITION);
}

void bind_row(GtkListItem* list_item)
{
    RowWidgets& row = row_widgets_of(list_item);
    close_correction(row);
    row.bound = make_ref(MURMEL_HISTORY_ITEM(gtk_list_item_get_item(list_item)));
    row.list_item = list_item;
    const HistoryItemData& data = row.bound->data;

    gtk_widget_set_visible(row.header, data.is_day_header);
    gtk_widget_set_visible(row.dictation, !data.is_day_header);
    if (data.is_day_header) {
        gtk_label_set_text(GTK_LABEL(row.header), data.entry.text.c_str());
    } else {
        show_text(row.text, data.shown_text());
        gtk_label_set_text(row.details, dictation_details(data.entry).c_str());
        if (row.correction_entry != nullptr)
            gtk_editable_set_text(row.correction_entry, data.correction_text().c_str());
    }
    show_separator_unless_first(list_item);
    describe_list_item(list_item, data.shown_text());
}

void unbind_row(GtkListItem* list_item)
{
    RowWidgets& row = row_widgets_of(list_item);
    close_correction(row);
    // The row goes to another dictation: what was typed stays with this one.
    if (row.bound != nullptr && row.correction_entry != nullptr && !row.bound->data.is_day_header)
        row.bound->data.correction_draft = gtk_editable_get_text(row.correction_entry);
    row.bound.reset();
    row.list_item = nullptr;
}

GtkListItemFactory* build_row_factory(const std::shared_ptr<HistoryPage>& page)
{
    GtkListItemFactory* factory = gtk_signal_list_item_factory_new();
    connect_signal<GtkSignalListItemFactory*, GObject*>(factory, "setup",
        [weak_page = std::weak_ptr<HistoryPage>{page}](GtkSignalListItemFactory*, GObject* object) {
            GtkListItem* list_item = GTK_LIST_ITEM(object);
            gtk_list_item_set_selectable(list_item, FALSE);
            gtk_list_item_set_activatable(list_item, FALSE);
            gtk_list_item_set_child(list_item, build_row(weak_page));
            // Rows above may come and go (a search, a new dictation) while
            // this one stays bound.
            connect_notify<GtkListItem*>(list_item, "notify::position",
                                         [](GtkListItem* item) { show_separator_unless_first(item); });
        });
    connect_signal<GtkSignalListItemFactory*, GObject*>(factory, "bind",
        [](GtkSignalListItemFactory*, GObject* object) { bind_row(GTK_LIST_ITEM(object)); });
    connect_signal<GtkSignalListItemFactory*, GObject*>(factory, "unbind",
        [](GtkSignalListItemFactory*, GObject* object) { unbind_row(GTK_LIST_ITEM(object)); });
    return factory;
}

GtkWidget* build_empty_status_page()
{
    GtkWidget* status_page = adw_status_page_new();
    adw_status_page_set_icon_name(ADW_STATUS_PAGE(status_page), "document-open-recent-symbolic");
    adw_status_page_set_title(ADW_STATUS_PAGE(status_page), _("No dictations yet"));
    adw_status_page_set_description(ADW_STATUS_PAGE(status_page), _("Hold the key and speak to create your first dictation."));
    return status_page;
}

// The page's own menu, beside the search: what concerns the whole list.
GtkWidget* build_page_menu_button()
{
    RefPtr<GMenu> menu = take_ref(g_menu_new());
    RefPtr<GMenuItem> export_item = take_ref(g_menu_item_new(_("Export…"), "history.export"));
    g_menu_item_set_attribute(export_item.get(), "accel", "s", "<Control>e");
    g_menu_append_item(menu.get(), export_item.get());
    GtkWidget* button = gtk_menu_button_new();
    gtk_menu_button_set_icon_name(GTK_MENU_BUTTON(button), "view-more-symbolic");
    gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(button), G_MENU_MODEL(menu.get()));
    gtk_widget_add_css_class(button, "flat");
    gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_end(button, 12);
    gtk_widget_set_tooltip_text(button, _("History Menu"));
    gtk_accessible_update_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL, _("History Menu"), -1);
    return button;
}

// Whether the search lets any dictation through. Headers are never hidden,
// so this looks past them to the first dictation, if any.
bool lists_a_dictation(GListModel* searched)
{
    const guint count = g_list_model_get_n_items(searched);
    for (guint position = 0; position < count; ++position)
        if (!item_at(searched, position)->data.is_day_header)
            return true;
    return false;
}

// Export works on what is shown: while the page is hidden, Control+E is
// left to the rest of the window, and an empty list offers nothing.
void add_export_action(const std::shared_ptr<HistoryPage>& page, GtkWidget* root, GListModel* searched)
{
    page->export_action = take_ref(g_simple_action_new("export", nullptr));
    GSimpleAction* action = page->export_action.get();
    g_simple_action_set_enabled(action, FALSE);
    auto update = [action, root, searched] {
        g_simple_action_set_enabled(action, gtk_widget_get_mapped(root) && lists_a_dictation(searched));
    };
    connect_signal<GtkWidget*>(root, "map", [update](GtkWidget*) { update(); });
    connect_signal<GtkWidget*>(root, "unmap", [update](GtkWidget*) { update(); });
    // The root owns the model chain, so the handler cannot outlive what it reads.
    connect_signal<GListModel*, guint, guint, guint>(searched, "items-changed",
        [update](GListModel*, guint, guint, guint) { update(); });
    connect_signal<GSimpleAction*, GVariant*>(action, "activate",
        [weak_page = std::weak_ptr<HistoryPage>{page}](GSimpleAction*, GVariant*) {
            if (auto alive = weak_page.lock())
                request_export(alive);
        });

    RefPtr<GSimpleActionGroup> group = take_ref(g_simple_action_group_new());
    g_action_map_add_action(G_ACTION_MAP(group.get()), G_ACTION(action));
    gtk_widget_insert_action_group(root, "history", G_ACTION_GROUP(group.get()));

    GtkEventController* shortcuts = gtk_shortcut_controller_new();
    gtk_shortcut_controller_set_scope(GTK_SHORTCUT_CONTROLLER(shortcuts), GTK_SHORTCUT_SCOPE_MANAGED);
    gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(shortcuts),
        gtk_shortcut_new(gtk_shortcut_trigger_parse_string("<Control>e"), gtk_named_action_new("history.export")));
    gtk_widget_add_controller(root, shortcuts);
}

}  // namespace

std::shared_ptr<HistoryPage> build_history_page()
{
    auto page = std::make_shared<HistoryPage>();
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);

    GtkWidget* search_entry = gtk_search_entry_new();
    gtk_search_entry_set_placeholder_text(GTK_SEARCH_ENTRY(search_entry), _("Search dictations"));
    set_margins(search_entry, 12, 12, 8, 8);
    gtk_widget_set_hexpand(search_entry, TRUE);
    GtkWidget* menu_button = build_page_menu_button();
    GtkWidget* header = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_box_append(GTK_BOX(header), search_entry);
    gtk_box_append(GTK_BOX(header), menu_button);
    gtk_box_append(GTK_BOX(box), header);
    gtk_box_append(GTK_BOX(box), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL));

    GtkWidget* stack = gtk_stack_new();
    gtk_stack_set_transition_type(GTK_STACK(stack), GTK_STACK_TRANSITION_TYPE_NONE);
    gtk_widget_set_vexpand(stack, TRUE);
    gtk_stack_add_named(GTK_STACK(stack), build_empty_status_page(), "empty");

    // Items → what the search lets through → rows, drawn as one card.
    page->items = take_ref(g_list_store_new(murmel_history_item_get_type()));
    page->search_filter = take_ref(gtk_custom_filter_new(&not_hidden_by_search, nullptr, nullptr));
    GtkFilterListModel* searched = gtk_filter_list_model_new(G_LIST_MODEL(make_ref(page->items.get()).release()),
                                                             GTK_FILTER(make_ref(page->search_filter.get()).release()));
    GtkNoSelection* selection = gtk_no_selection_new(G_LIST_MODEL(searched));
    GtkWidget* list_view = gtk_list_view_new(GTK_SELECTION_MODEL(selection), build_row_factory(page));
    gtk_widget_add_css_class(list_view, "card");
    set_margins(list_view, 12, 12, 8, 8);
    // The card is as tall as its rows, up to the page's height: a short
    // list does not leave an empty card below it.
    GtkWidget* scroller = vertical_scroller(list_view);
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroller), TRUE);
    gtk_widget_set_valign(scroller, GTK_ALIGN_START);
    gtk_widget_set_vexpand(scroller, TRUE);
    gtk_stack_add_named(GTK_STACK(stack), scroller, "list");
    gtk_stack_set_visible_child_name(GTK_STACK(stack), "empty");
    gtk_box_append(GTK_BOX(box), stack);

    page->root = make_ref_sink(box);
    page->search_entry = make_ref(GTK_SEARCH_ENTRY(search_entry));
    page->stack = make_ref(GTK_STACK(stack));
    page->list_view = make_ref(GTK_LIST_VIEW(list_view));
    page->menu_button = make_ref(GTK_MENU_BUTTON(menu_button));
    add_export_action(page, box, G_LIST_MODEL(searched));

    // Weak: the entry lives inside the page's own widgets.
    connect_signal<GtkSearchEntry*>(search_entry, "search-changed",
        [weak_page = std::weak_ptr<HistoryPage>{page}](GtkSearchEntry*) {
            if (auto alive = weak_page.lock())
                apply_search(*alive);
        });
    return page;
}

void rebuild_history(HistoryPage& page, const std::vector<DictationEntry>& entries, const CommandSender& commands)
{
    page.commands = commands;
    std::vector<RefPtr<MurmelHistoryItem>> items;
    items.reserve(entries.size() + entries.size() / 8 + 1);
    const DayStarts starts = day_starts(page.now());
    std::optional<DaySpan> day;
    std::optional<std::string> current_day;
    for (DictationEntry& entry : newest_first(entries)) {
        if (!day || !day->holds(entry.timestamp))
            day = day_span(entry.timestamp, starts);
        if (day->label != current_day) {
            items.push_back(make_day_header(day->label));
            current_day = day->label;
        }
        items.push_back(make_item({.entry = std::move(entry)}));
    }

    // One change for the whole list: its views update once.
    std::vector<gpointer> added;
    added.reserve(items.size());
    for (const RefPtr<MurmelHistoryItem>& item : items)
        added.push_back(item.get());
    GListStore* store = page.items.get();
    g_list_store_splice(store, 0, g_list_model_get_n_items(G_LIST_MODEL(store)), added.data(),
                        static_cast<guint>(added.size()));
    gtk_stack_set_visible_child_name(page.stack.get(), entries.empty() ? "empty" : "list");
}

void insert_new_dictation(HistoryPage& page, const DictationEntry& entry, const CommandSender& commands)
{
    page.commands = commands;
    gtk_stack_set_visible_child_name(page.stack.get(), "list");
    GListStore* store = page.items.get();
    RefPtr<MurmelHistoryItem> first = item_at(G_LIST_MODEL(store), 0);
    if (first == nullptr || !first->data.is_day_header || first->data.entry.text != _("Today"))
        g_list_store_insert(store, 0, make_day_header(_("Today")).get());


    RefPtr<MurmelHistoryItem> item = make_item({.entry = entry});
    if (const std::string search = lowered_search_text(page); !search.empty()) {
        item->data.lowered_text = lower_case(entry.text);
        item->data.hidden_by_search = item->data.lowered_text->find(search) == std::string::npos;
    }
    g_list_store_insert(store, 1, item.get());
}

void apply_search(HistoryPage& page)
{
    const std::string search = lowered_search_text(page);
    GListModel* items = G_LIST_MODEL(page.items.get());
    const guint count = g_list_model_get_n_items(items);
    for (guint position = 0; position < count; ++position) {
        RefPtr<MurmelHistoryItem> item = item_at(items, position);
        HistoryItemData& data = item->data;
        if (data.is_day_header)
            continue;
        // Typing a search runs this at every pause: each text is lower-cased
        // once, not at every key.
        if (!search.empty() && !data.lowered_text)
            data.lowered_text = lower_case(data.shown_text());
        data.hidden_by_search = !search.empty() && data.lowered_text->find(search) == std::string::npos;
    }
    gtk_filter_changed(GTK_FILTER(page.search_filter.get()), GTK_FILTER_CHANGE_DIFFERENT);
}

void copy_to_clipboard(const std::string& text)
{
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr)
        return;
    gdk_clipboard_set_text(gdk_display_get_clipboard(display), text.c_str());
}

HistoryItemView view_history_item(GListModel* items, guint position)
{
    RefPtr<MurmelHistoryItem> item = item_at(items, position);
    if (item == nullptr)
        return {};
    const HistoryItemData& data = item->data;
    return {.is_day_header = data.is_day_header, .text = data.shown_text(), .hidden_by_search = data.hidden_by_search};
}

std::vector<DictationEntry> listed_dictations(const HistoryPage& page)
{
    GListModel* items = G_LIST_MODEL(page.items.get());
    const guint count = g_list_model_get_n_items(items);
    std::vector<DictationEntry> listed;
    listed.reserve(count);
    for (guint position = 0; position < count; ++position) {
        RefPtr<MurmelHistoryItem> item = item_at(items, position);
        const HistoryItemData& data = item->data;
        if (data.is_day_header || data.hidden_by_search)
            continue;
        listed.push_back(data.entry);
        if (data.corrected_text)
            listed.back().text = *data.corrected_text;
    }
    return listed;
}

namespace {

// Gathering 100,000 dictations at once would hold up the window for longer
// than a frame: the page's list is read in slices of a few milliseconds.
constexpr gint64 GATHER_SLICE_MICROSECONDS = 8000;

struct ExportGathering {
    std::weak_ptr<HistoryPage> page;
    std::vector<DictationEntry> listed;
    std::size_t all = 0;        // dictations in the list, shown or not
    guint next = 0;             // the next position to read
    bool restart = false;       // the list changed under the gathering
    /* Owned references */
    RefPtr<GListStore> items;   // watched for changes until the gathering ends
    gulong items_changed = 0;
};

void ask_where_to_export(HistoryPage& page, const std::shared_ptr<HistoryPage>& alive, ExportGathering& gathering)
{
    // "all" only when the search hides nothing, whatever its text.
    const bool searched = gathering.listed.size() < gathering.all;
    const double now = page.now();
    auto request = std::make_shared<ExportRequest>(ExportRequest{
        .title = export_dialog_title(gathering.listed.size(), searched),
        .initial_name = proposed_export_name(now),
        .initial_folder = documents_folder(),
        .dictations = std::move(gathering.listed),
        .now = now,
    });
    GtkRoot* root = gtk_widget_get_root(page.root.get());
    page.choose_export_file(GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr, *request,
        [request, weak_page = std::weak_ptr<HistoryPage>{alive}](GFile* file) {
            // The toasts show where the page stands when the export ends.
            AdwToastOverlay* toasts = nullptr;
            if (auto shown = weak_page.lock())
                toasts = ADW_TOAST_OVERLAY(gtk_widget_get_ancestor(shown->root.get(), ADW_TYPE_TOAST_OVERLAY));
            export_to_file(std::move(request->dictations), file, request->now, toasts);
        });
}

gboolean gather_slice(gpointer data) noexcept
{
    auto& gathering = *static_cast<ExportGathering*>(data);
    std::shared_ptr<HistoryPage> page = gathering.page.lock();
    if (!page)
        return G_SOURCE_REMOVE;
    try {
        if (gathering.restart) {
            gathering.listed.clear();
            gathering.all = 0;
            gathering.next = 0;
            gathering.restart = false;
        }
        GListModel* items = G_LIST_MODEL(page->items.get());
        const guint count = g_list_model_get_n_items(items);
        const gint64 until = g_get_monotonic_time() + GATHER_SLICE_MICROSECONDS;
        for (; gathering.next < count; ++gathering.next) {
            if (gathering.next % 256 == 0 && g_get_monotonic_time() > until)
                return G_SOURCE_CONTINUE;
            RefPtr<MurmelHistoryItem> item = item_at(items, gathering.next);
            const HistoryItemData& item_data = item->data;
            if (item_data.is_day_header)
                continue;
            ++gathering.all;
            if (item_data.hidden_by_search)
                continue;
            gathering.listed.push_back(item_data.entry);
            gathering.listed.back().text = item_data.shown_text();
        }
        if (!gathering.listed.empty())
            ask_where_to_export(*page, page, gathering);
    } catch (const std::exception& error) {
        g_critical("gathering the export failed: %s", error.what());
    }
    return G_SOURCE_REMOVE;
}

}  // namespace

void request_export(const std::shared_ptr<HistoryPage>& page)
{
    auto gathering = std::make_unique<ExportGathering>(
        ExportGathering{.page = page, .items = make_ref(page->items.get())});
    ExportGathering* state = gathering.get();
    // A rebuild or a new dictation while gathering: start over on the new list.
    state->items_changed = connect_signal<GListModel*, guint, guint, guint>(state->items.get(), "items-changed",
        [state](GListModel*, guint, guint, guint) { state->restart = true; });
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &gather_slice, gathering.release(), [](gpointer data) noexcept {
        std::unique_ptr<ExportGathering> done{static_cast<ExportGathering*>(data)};
        g_signal_handler_disconnect(done->items.get(), done->items_changed);
    });
}

}  // namespace murmel
