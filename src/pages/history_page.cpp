#include "history_page.hh"

#include "dictation_logic.hh"
#include "history_export.hh"
#include "playback.hh"
#include "time_format.hh"
#include "translation.hh"
#include "widget_layout.hh"

#include <adwaita.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>
#include <unordered_map>
#include <utility>

namespace murmel {

// The dictations and day headers of one rebuild and the dictations
// inserted since, each held once: the list's items only name them. A
// rebuild starts a new record; rows still bound to the old items read the
// old one until they are bound anew.
struct HistoryRecords {
    // Numbered as `search` numbers their texts: the history's, then those
    // inserted since (apart, so that one more never moves the history).
    std::vector<DictationEntry> history;
    std::vector<DictationEntry> inserted;
    std::vector<std::string> days;            // the day headers' texts
    DictationSearch search;
    // A correction's text, until the next rebuild.
    std::unordered_map<std::uint32_t, std::string> corrected;
    // What a correction entry held when its row went to another dictation.
    std::unordered_map<std::uint32_t, std::string> drafts;
    // The search that decided which dictations show, found in their texts
    // in bold; none after a rebuild, which shows them all.
    std::string highlighted;
    // The items alive now, by their keys, for each list: a list that asks
    // for an item again gets the same one, so that a list view knows the
    // rows it already has.
    std::unordered_map<std::uint32_t, GObject*> alive_shown;
    std::unordered_map<std::uint32_t, GObject*> alive_in_all;
    // While a search changes the shown list: the items it takes from the
    // list view, each given to a dictation the search brings.
    std::vector<RefPtr<GObject>> leaving;

    std::unordered_map<std::uint32_t, GObject*>& alive(HistoryList list)
    {
        return list == HistoryList::All ? alive_in_all : alive_shown;
    }

    const DictationEntry& dictation(std::uint32_t number) const
    {
        return number < history.size() ? history[number] : inserted[number - history.size()];
    }
    const std::string& shown_text(std::uint32_t number) const
    {
        auto found = corrected.find(number);
        return found != corrected.end() ? found->second : dictation(number).text;
    }
    const std::string& correction_text(std::uint32_t number) const
    {
        auto found = drafts.find(number);
        return found != drafts.end() ? found->second : dictation(number).text;
    }
};

}  // namespace murmel

G_DECLARE_FINAL_TYPE(MurmelHistoryItem, murmel_history_item, MURMEL, HISTORY_ITEM, GObject)

// One item of the list: a day header or a dictation, by its number in the
// records. A long history has one per dictation, so it holds nothing else.
struct _MurmelHistoryItem {
    GObject parent_instance;
    std::shared_ptr<murmel::HistoryRecords> records;   // constructed in init, destroyed in finalize
    std::uint32_t number;
    bool is_day_header;
    murmel::HistoryList list;                          // the list that handed it out
};

static murmel::HistoryKey key_of(const MurmelHistoryItem& item)
{
    return item.is_day_header ? murmel::HistoryKey::day_header(item.number) : murmel::HistoryKey::dictation(item.number);
}

G_DEFINE_FINAL_TYPE(MurmelHistoryItem, murmel_history_item, G_TYPE_OBJECT)

static void murmel_history_item_finalize(GObject* object) noexcept
{
    using Records = std::shared_ptr<murmel::HistoryRecords>;
    MurmelHistoryItem* item = MURMEL_HISTORY_ITEM(object);
    if (item->records != nullptr) {
        auto& alive = item->records->alive(item->list);
        if (auto found = alive.find(key_of(*item).value); found != alive.end() && found->second == object)
            alive.erase(found);
    }
    item->records.~Records();
    G_OBJECT_CLASS(murmel_history_item_parent_class)->finalize(object);
}

static void murmel_history_item_class_init(MurmelHistoryItemClass* item_class)
{
    G_OBJECT_CLASS(item_class)->finalize = &murmel_history_item_finalize;
}

static void murmel_history_item_init(MurmelHistoryItem* item)
{
    new (&item->records) std::shared_ptr<murmel::HistoryRecords>{};
}

namespace murmel {

namespace {

RefPtr<MurmelHistoryItem> make_item(const std::shared_ptr<HistoryRecords>& records, HistoryKey key, HistoryList list)
{
    RefPtr<MurmelHistoryItem> item = take_ref(MURMEL_HISTORY_ITEM(g_object_new(murmel_history_item_get_type(), nullptr)));
    item->records = records;
    item->number = key.number();
    item->is_day_header = key.is_day_header();
    item->list = list;
    return item;
}

// Items are made as the lists are read: a long history keeps none.
//
// A list view builds a new row for each item new to it, which costs several
// times what showing another text in a row it has costs, and it keeps about
// 200 rows bound whatever the screen shows. So while a search changes the
// shown list, an item it takes from the list view becomes one that comes:
// the list view finds an item it had, keeps its row, and the page shows the
// new dictation in that row (refresh_rows).
HistoryItemMaker item_maker(const std::shared_ptr<HistoryRecords>& records)
{
    return [records](HistoryKey key, HistoryList list) -> gpointer {
        auto& alive = records->alive(list);
        if (auto found = alive.find(key.value); found != alive.end()) {
            // Asked for as itself, an item the search meant to hand on
            // stays: the list view has it where the search thought no row
            // would show it, and handed on as well it would stand twice.
            if (list == HistoryList::Shown)
                std::erase_if(records->leaving, [&](const auto& leaving) { return leaving.get() == found->second; });
            return g_object_ref(found->second);
        }
        RefPtr<MurmelHistoryItem> item;
        if (list == HistoryList::Shown && !records->leaving.empty()) {
            item = take_ref(MURMEL_HISTORY_ITEM(records->leaving.back().release()));
            records->leaving.pop_back();
            alive.erase(key_of(*item).value);
            item->number = key.number();
            item->is_day_header = key.is_day_header();
        } else {
            item = make_item(records, key, list);
        }
        alive.emplace(key.value, G_OBJECT(item.get()));
        return item.release();
    };
}

const std::string& day_of(const MurmelHistoryItem& header)
{
    return header.records->days[header.number];
}

const std::string& shown_text_of(const MurmelHistoryItem& item)
{
    return item.is_day_header ? day_of(item) : item.records->shown_text(item.number);
}

bool hidden_by_search(const MurmelHistoryItem& item)
{
    return !item.is_day_header && !item.records->search.shown(item.number);
}

// Decoding a long history passes through far more memory than the list
// keeps: GDBus builds the reply as a tree of values on its own thread, and
// the service link decodes it on another. glibc keeps what those threads
// freed in their arenas, for a reuse that does not come; once the list is
// drawn, it goes back to the system.
void return_freed_memory_when_idle()
{
#if defined(__GLIBC__)
    g_idle_add_full(G_PRIORITY_LOW, [](gpointer) noexcept -> gboolean {
        malloc_trim(0);
        return G_SOURCE_REMOVE;
    }, nullptr, nullptr);
#endif
}

// The item at `position`, or nullptr past the end.
RefPtr<MurmelHistoryItem> item_at(GListModel* items, guint position)
{
    return take_ref(static_cast<MurmelHistoryItem*>(g_list_model_get_item(items, position)));
}

const char* search_text(HistoryPage& page)
{
    return gtk_editable_get_text(GTK_EDITABLE(page.search_entry.get()));
}

// The widgets of one recycled row and the item it shows now. Owned by the
// row's top widget, so it outlives every handler inside the row.
//
// The list view keeps some 200 rows bound of which a screenful shows, and
// styling and measuring a row's dozen widgets is most of what a new row
// costs. So a row is built as its top widget alone, which stands in for it
// at the height rows of its kind have on screen, and gets the rest when it
// first comes near the screen (see show_rows_on_screen).
struct RowWidgets {
    std::weak_ptr<HistoryPage> page;
    /* Owned references */
    RefPtr<MurmelHistoryItem> bound;           // nothing while the row is unbound
    HistoryKey showing;                        // the bound item's key, until a search gives the item another
    /* Borrowed references: the row's own widgets, and its list item while bound */
    GtkListItem* list_item = nullptr;
    GtkWidget* cell = nullptr;                 // the row's top widget: all the rest, once built
    // Until the row is built, the widgets below are nullptr.
    GtkWidget* separator = nullptr;            // the line above every row but the first
    GtkWidget* header = nullptr;               // the day label, shown for a header
    GtkWidget* dictation = nullptr;            // the row of a dictation, shown otherwise
    GtkLabel* text = nullptr;
    GtkLabel* details = nullptr;
    GtkMenuButton* correct = nullptr;
    GtkEditable* correction_entry = nullptr;   // built when the popover first opens
    // The labels still show the row as it was before a search or a new
    // item changed it, or the row is not built yet (see show_rows_on_screen).
    bool labels_behind = false;

    bool built() const { return dictation != nullptr; }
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

using AttrListPtr = std::unique_ptr<PangoAttrList, FreeWith<pango_attr_list_unref>>;

// The parts of `text` that the search found, in bold: attributes over the
// plain text, which is never read as markup.
AttrListPtr bold_search_hits(std::string_view text, std::string_view search)
{
    const std::vector<TextRange> hits = search_hits(text, search);
    if (hits.empty())
        return nullptr;
    AttrListPtr attributes{pango_attr_list_new()};
    for (const TextRange& hit : hits) {
        PangoAttribute* bold = pango_attr_weight_new(PANGO_WEIGHT_BOLD);
        bold->start_index = static_cast<guint>(hit.start);
        bold->end_index = static_cast<guint>(hit.end);
        pango_attr_list_insert(attributes.get(), bold);
    }
    return attributes;
}

void show_text(GtkLabel* label, const std::string& text, std::string_view search)
{
    const std::string shown = shown_part(text);
    if (gtk_label_get_text(label) != shown)
        gtk_label_set_text(label, shown.c_str());
    // New attributes lay the text out anew: only when they differ.
    AttrListPtr attributes = bold_search_hits(shown, search);
    PangoAttrList* current = gtk_label_get_attributes(label);
    const bool same = attributes == nullptr ? current == nullptr
                                            : current != nullptr && pango_attr_list_equal(current, attributes.get());
    if (!same)
        gtk_label_set_attributes(label, attributes.get());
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
    if (!row.built())
        return;
    if (GtkPopover* popover = gtk_menu_button_get_popover(row.correct))
        gtk_popover_popdown(popover);
}

void submit_correction(RowWidgets& row)
{
    if (row.bound != nullptr && row.correction_entry != nullptr) {
        HistoryRecords& records = *row.bound->records;
        const std::uint32_t number = row.bound->number;
        const DictationEntry& entry = records.dictation(number);
        if (std::optional<std::string> corrected = correction_to_send(gtk_editable_get_text(row.correction_entry), entry.text)) {
            const std::string before = records.shown_text(number);
            records.corrected[number] = *corrected;
            records.search.replace(number, *corrected);
            show_text(row.text, *corrected, records.highlighted);
            if (row.list_item != nullptr)
                describe_list_item(row.list_item, *corrected);
            std::shared_ptr<HistoryPage> page = row.page.lock();
            if (page != nullptr && page->corrected)
                page->corrected(entry, before, *corrected);
            if (page != nullptr && page->commands)
                page->commands->send(command::CorrectTranscript{entry.timestamp, std::move(*corrected)});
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
        gtk_editable_set_text(GTK_EDITABLE(entry), row->bound->records->correction_text(row->bound->number).c_str());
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

// A row's top widget, which holds the rest once the row is built.
GtkWidget* build_row(std::weak_ptr<HistoryPage> page)
{
    auto row = std::make_unique<RowWidgets>();
    row->page = std::move(page);
    GtkWidget* cell = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    row->cell = cell;
    g_object_set_data_full(G_OBJECT(cell), ROW_WIDGETS_KEY, row.release(),
                           [](gpointer data) noexcept { delete static_cast<RowWidgets*>(data); });
    return cell;
}

void show_separator_unless_first(GtkListItem* list_item);

// The rest of a row, which shows either a day header or a dictation: the
// day label, then the dictation's texts and its play, copy and correct
// buttons.
void build_row_contents(RowWidgets& row)
{
    RowWidgets* widgets = &row;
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
            play_recording_if_present(widgets->bound->records->dictation(widgets->bound->number).audio_path);
    });
    GtkWidget* copy = icon_button("edit-copy-symbolic", _("Copy text"));
    connect_signal<GtkButton*>(copy, "clicked", [widgets](GtkButton*) {
        if (widgets->bound != nullptr)
            copy_to_clipboard(widgets->bound->records->dictation(widgets->bound->number).text);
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

    gtk_box_append(GTK_BOX(row.cell), separator);
    gtk_box_append(GTK_BOX(row.cell), header);
    gtk_box_append(GTK_BOX(row.cell), outer);
    gtk_widget_set_size_request(row.cell, -1, -1);

    row.separator = separator;
    row.header = header;
    row.dictation = outer;
    row.text = GTK_LABEL(text);
    row.details = GTK_LABEL(details);
    row.correct = GTK_MENU_BUTTON(correct);
    if (row.list_item != nullptr)
        show_separator_unless_first(row.list_item);
}

void show_separator_unless_first(GtkListItem* list_item)
{
    const RowWidgets& row = row_widgets_of(list_item);
    const guint position = gtk_list_item_get_position(list_item);
    if (row.built())
        gtk_widget_set_visible(row.separator, position != 0 && position != GTK_INVALID_LIST_POSITION);
}

// The row's labels show its bound item as the search now finds it.
void show_labels(RowWidgets& row)
{
    const MurmelHistoryItem& item = *row.bound;
    const HistoryRecords& records = *item.records;
    gtk_widget_set_visible(row.header, item.is_day_header);
    gtk_widget_set_visible(row.dictation, !item.is_day_header);
    if (item.is_day_header) {
        gtk_label_set_text(GTK_LABEL(row.header), day_of(item).c_str());
    } else {
        show_text(row.text, records.shown_text(item.number), records.highlighted);
        gtk_label_set_text(row.details, dictation_details(records.dictation(item.number)).c_str());
    }
    row.labels_behind = false;
}

// The row takes its bound item, which it did not show, in all but its
// labels: what a correction edits and what a screen reader hears.
void take_bound_item(RowWidgets& row)
{
    const MurmelHistoryItem& item = *row.bound;
    row.showing = key_of(item);
    if (!item.is_day_header && row.correction_entry != nullptr)
        gtk_editable_set_text(row.correction_entry, item.records->correction_text(item.number).c_str());
    describe_list_item(row.list_item, shown_text_of(item));
    row.labels_behind = true;
}

// The row goes to another dictation: what was typed stays with the one it
// showed.
void leave_shown_item(RowWidgets& row)
{
    close_correction(row);
    if (row.bound != nullptr && row.correction_entry != nullptr && !row.showing.is_day_header())
        row.bound->records->drafts[row.showing.number()] = gtk_editable_get_text(row.correction_entry);
}

// A row not built yet stands in at the height rows of its kind have on
// screen.
void stand_in(RowWidgets& row, const HistoryPage& page)
{
    if (!row.built())
        gtk_widget_set_size_request(row.cell, -1,
                                    row.bound->is_day_header ? page.row_heights.day_header : page.row_heights.dictation);
}

// The row takes its item at once and shows it as it comes on screen.
void bind_row(GtkListItem* list_item)
{
    RowWidgets& row = row_widgets_of(list_item);
    close_correction(row);
    row.bound = make_ref(MURMEL_HISTORY_ITEM(gtk_list_item_get_item(list_item)));
    row.list_item = list_item;
    take_bound_item(row);
    show_separator_unless_first(list_item);
    std::shared_ptr<HistoryPage> page = row.page.lock();
    if (page == nullptr)
        return;
    page->rows_behind = true;
    stand_in(row, *page);
}

void unbind_row(GtkListItem* list_item)
{
    RowWidgets& row = row_widgets_of(list_item);
    leave_shown_item(row);
    row.bound.reset();
    row.list_item = nullptr;
}

// The rows the list view has built, each with what it shows.
template<typename Visit>
void for_each_bound_row(const HistoryPage& page, Visit&& visit)
{
    for (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(page.list_view.get())); child != nullptr;
         child = gtk_widget_get_next_sibling(child)) {
        GtkWidget* cell = gtk_widget_get_first_child(child);
        auto* row = cell != nullptr ? static_cast<RowWidgets*>(g_object_get_data(G_OBJECT(cell), ROW_WIDGETS_KEY))
                                    : nullptr;
        if (row != nullptr && row->bound != nullptr && row->list_item != nullptr)
            visit(*row);
    }
}

// Whether the row stands on screen, as the list view last placed it. The
// list view unmaps the rows it does not show, which may keep where they
// stood when they last did.
bool stands_on_screen(const RowWidgets& row, GtkWidget* list)
{
    graphene_rect_t bounds;
    return gtk_widget_get_mapped(row.cell) && gtk_widget_compute_bounds(row.cell, list, &bounds) && bounds.size.height > 0
           && bounds.origin.y + bounds.size.height > 0 && bounds.origin.y < static_cast<float>(gtk_widget_get_height(list));
}

// The positions of the first and last rows on screen.
struct ScreenRows {
    std::uint32_t first = UINT32_MAX;
    std::uint32_t last = 0;
};

// Where the list view stands: the positions it has rows for, and those of
// them on screen.
std::pair<std::optional<ShownRows>, std::optional<ScreenRows>> where_rows_stand(const HistoryPage& page)
{
    GtkWidget* list = GTK_WIDGET(page.list_view.get());
    std::optional<ShownRows> rows;
    std::optional<ScreenRows> screen;
    for_each_bound_row(page, [&](RowWidgets& row) {
        const guint position = gtk_list_item_get_position(row.list_item);
        if (position == GTK_INVALID_LIST_POSITION)
            return;
        if (!rows)
            rows = ShownRows{.first_bound = position, .last_bound = position};
        rows->first_bound = std::min(rows->first_bound, position);
        rows->last_bound = std::max(rows->last_bound, position);
        if (stands_on_screen(row, list)) {
            screen = screen.value_or(ScreenRows{});
            screen->first = std::min(screen->first, position);
            screen->last = std::max(screen->last, position);
        }
    });
    if (rows)
        rows->first_on_screen = screen ? screen->first : rows->first_bound;
    return {rows, screen};
}

std::optional<ShownRows> shown_rows(const HistoryPage& page)
{
    return where_rows_stand(page).first;
}

// A row whose text or bold hits change is measured again, about 0.2 ms a
// row, and the list view keeps some 200 rows bound of which a screenful
// shows. So a search changes at once what the rows act on and what a screen
// reader hears, and their labels only as they come on screen: in each
// frame's layout, once the list view has placed its rows for it and before
// anything is drawn. A label changed then has the frame clock lay the
// window out again within the same frame, so a row is never drawn behind.

// After a search: the rows whose items it gave to other dictations take
// those, and every row is to show what the search finds in it.
void refresh_rows(HistoryPage& page)
{
    for_each_bound_row(page, [&page](RowWidgets& row) {
        if (row.showing.value != key_of(*row.bound).value) {
            leave_shown_item(row);
            take_bound_item(row);
            stand_in(row, page);
        }
        row.labels_behind = true;
    });
    page.rows_behind = true;
    // A search that hides nothing more changes no item, and the rows still
    // catch up in the layout this asks for.
    gtk_widget_queue_allocate(GTK_WIDGET(page.list_view.get()));
}

// The average height of the rows of one kind on screen.
struct RowHeightAverage {
    int sum = 0;
    int count = 0;

    void add(int height)
    {
        sum += height;
        ++count;
    }
    // Rows not built yet stand in at it; with none on screen, as before.
    void update(int& height) const
    {
        if (count > 0)
            height = (sum + count / 2) / count;
    }
};

// In a frame's layout: the rows on screen are built and show what the
// latest search found. A row brought up to date may change its height (one
// line or two, a day header for a dictation, or built at other than the
// height it stood in with) and so move others on screen, which the next
// layout of the frame places; the frame clock lays a frame out a few times
// over while layouts ask for more. The first layout brings the rows on
// screen and those just beside it up to date, which is all most frames need
// (a row costs a few tenths of a millisecond). Should a later layout of the
// frame still find rows on screen behind, it reaches from a screenful above
// to two below, which covers all that rows half as tall or twice as tall
// can bring on screen, so the next finds none behind.
void show_rows_on_screen(HistoryPage& page)
{
    const std::int64_t frame = gdk_frame_clock_get_frame_counter(page.layout_clock.get());
    const bool first_layout = frame != page.laid_out_frame;
    page.laid_out_frame = frame;
    GtkWidget* list = GTK_WIDGET(page.list_view.get());
    if (!page.rows_behind || !gtk_widget_get_mapped(list))
        return;
    const std::optional<ScreenRows> screen = where_rows_stand(page).second;
    if (!screen)
        return;
    auto among = [](guint position, std::uint32_t first, std::uint32_t last) {
        return position != GTK_INVALID_LIST_POSITION && position >= first && position <= last;
    };
    bool behind_on_screen = false;
    if (!first_layout)
        for_each_bound_row(page, [&](const RowWidgets& row) {
            if (row.labels_behind && among(gtk_list_item_get_position(row.list_item), screen->first, screen->last))
                behind_on_screen = true;
        });
    const std::uint32_t on_screen = screen->last - screen->first + 1;
    const std::uint32_t above = behind_on_screen ? on_screen : on_screen / 4;
    const std::uint32_t below = behind_on_screen ? 2 * on_screen : on_screen / 2;
    const std::uint32_t from = screen->first - std::min(screen->first, above);
    const std::uint32_t to = screen->last + below;
    bool behind = false;
    RowHeightAverage dictations, day_headers;
    for_each_bound_row(page, [&](RowWidgets& row) {
        const guint position = gtk_list_item_get_position(row.list_item);
        if (!row.labels_behind) {
            if (among(position, screen->first, screen->last))
                (row.bound->is_day_header ? day_headers : dictations).add(gtk_widget_get_height(row.cell));
            return;
        }
        if (among(position, from, to)) {
            if (!row.built())
                build_row_contents(row);
            show_labels(row);
        } else {
            behind = true;
        }
    });
    dictations.update(page.row_heights.dictation);
    day_headers.update(page.row_heights.day_header);
    page.rows_behind = behind;
}

// While the list is in a window: show_rows_on_screen in each layout of its
// frames, after the window's own.
void follow_layouts(const std::shared_ptr<HistoryPage>& page)
{
    GtkWidget* list = GTK_WIDGET(page->list_view.get());
    connect_signal<GtkWidget*>(list, "realize", [weak_page = std::weak_ptr<HistoryPage>{page}](GtkWidget* realized) {
        std::shared_ptr<HistoryPage> alive = weak_page.lock();
        if (alive == nullptr)
            return;
        alive->layout_clock = make_ref(gtk_widget_get_frame_clock(realized));
        alive->layout_handler = connect_signal<GdkFrameClock*>(alive->layout_clock.get(), "layout",
            [weak_page](GdkFrameClock*) {
                if (std::shared_ptr<HistoryPage> laid_out = weak_page.lock())
                    show_rows_on_screen(*laid_out);
            }, G_CONNECT_AFTER);
    });
    connect_signal<GtkWidget*>(list, "unrealize", [weak_page = std::weak_ptr<HistoryPage>{page}](GtkWidget*) {
        std::shared_ptr<HistoryPage> alive = weak_page.lock();
        if (alive == nullptr || alive->layout_clock == nullptr)
            return;
        g_signal_handler_disconnect(alive->layout_clock.get(), alive->layout_handler);
        alive->layout_clock.reset();
    });
}

// Before a search changes the shown list: the items it takes from the list
// view are handed on to those it brings.
void hand_on_items(HistoryRecords& records, const std::vector<HistoryKey>& keys)
{
    records.leaving.clear();
    for (const HistoryKey key : keys)
        if (auto found = records.alive_shown.find(key.value); found != records.alive_shown.end())
            records.leaving.push_back(make_ref(found->second));
}

// About as many rows as a tall screen shows, and those the list view keeps
// around them.
constexpr std::size_t SPARE_ROWS_AT_MOST = 256;

GtkListItemFactory* build_row_factory(const std::shared_ptr<HistoryPage>& page)
{
    GtkListItemFactory* factory = gtk_signal_list_item_factory_new();
    connect_signal<GtkSignalListItemFactory*, GObject*>(factory, "setup",
        [weak_page = std::weak_ptr<HistoryPage>{page}](GtkSignalListItemFactory*, GObject* object) {
            GtkListItem* list_item = GTK_LIST_ITEM(object);
            gtk_list_item_set_selectable(list_item, FALSE);
            gtk_list_item_set_activatable(list_item, FALSE);
            // A search that changes the rows on screen lets the list view
            // drop their widgets and ask for new ones: a spare row is
            // taken again rather than built anew.
            std::shared_ptr<HistoryPage> alive = weak_page.lock();
            if (alive != nullptr && !alive->spare_rows.empty()) {
                RefPtr<GtkWidget> spare = std::move(alive->spare_rows.back());
                alive->spare_rows.pop_back();
                gtk_list_item_set_child(list_item, spare.get());
            } else {
                gtk_list_item_set_child(list_item, build_row(weak_page));
            }
            // Rows above may come and go (a search, a new dictation) while
            // this one stays bound.
            connect_notify<GtkListItem*>(list_item, "notify::position",
                                         [](GtkListItem* item) { show_separator_unless_first(item); });
        });
    connect_signal<GtkSignalListItemFactory*, GObject*>(factory, "bind",
        [](GtkSignalListItemFactory*, GObject* object) { bind_row(GTK_LIST_ITEM(object)); });
    connect_signal<GtkSignalListItemFactory*, GObject*>(factory, "unbind",
        [](GtkSignalListItemFactory*, GObject* object) { unbind_row(GTK_LIST_ITEM(object)); });
    connect_signal<GtkSignalListItemFactory*, GObject*>(factory, "teardown",
        [weak_page = std::weak_ptr<HistoryPage>{page}](GtkSignalListItemFactory*, GObject* object) {
            GtkListItem* list_item = GTK_LIST_ITEM(object);
            GtkWidget* row = gtk_list_item_get_child(list_item);
            std::shared_ptr<HistoryPage> alive = weak_page.lock();
            if (row != nullptr && alive != nullptr && alive->spare_rows.size() < SPARE_ROWS_AT_MOST)
                alive->spare_rows.push_back(make_ref(row));
            gtk_list_item_set_child(list_item, nullptr);
        });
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
    name_menu_items_when_shown(GTK_MENU_BUTTON(button));
    gtk_widget_add_css_class(button, "flat");
    gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_end(button, 12);
    gtk_widget_set_tooltip_text(button, _("History Menu"));
    gtk_accessible_update_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL, _("History Menu"), -1);
    return button;
}

// Export works on what is shown: while the page is hidden, Control+E is
// left to the rest of the window, and an empty list offers nothing.
void update_export_action(const HistoryPage& page)
{
    g_simple_action_set_enabled(page.export_action.get(), !page.exporting && gtk_widget_get_mapped(page.root.get())
                                                              && history_shown_dictations(page.shown.get()) > 0);
}

void add_export_action(const std::shared_ptr<HistoryPage>& page, GtkWidget* root, GListModel* searched)
{
    page->export_action = take_ref(g_simple_action_new("export", nullptr));
    GSimpleAction* action = page->export_action.get();
    g_simple_action_set_enabled(action, FALSE);
    auto update = [weak_page = std::weak_ptr<HistoryPage>{page}] {
        if (auto alive = weak_page.lock())
            update_export_action(*alive);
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
    page->records = std::make_shared<HistoryRecords>();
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
    HistoryLists lists = make_history_lists(murmel_history_item_get_type(), item_maker(page->records));
    page->items = std::move(lists.all);
    page->shown = std::move(lists.shown);
    GListModel* searched = G_LIST_MODEL(page->shown.get());
    GtkNoSelection* selection = gtk_no_selection_new(G_LIST_MODEL(make_ref(searched).release()));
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
    add_export_action(page, box, searched);
    follow_layouts(page);

    // Weak: the entry lives inside the page's own widgets.
    connect_signal<GtkSearchEntry*>(search_entry, "search-changed",
        [weak_page = std::weak_ptr<HistoryPage>{page}](GtkSearchEntry*) {
            if (auto alive = weak_page.lock())
                apply_search(*alive);
        });
    return page;
}

void rebuild_history(HistoryPage& page, std::vector<DictationEntry> entries, const CommandSender& commands)
{
    page.commands = commands;
    const bool empty = entries.empty();
    auto records = std::make_shared<HistoryRecords>();
    sort_newest_first(entries);
    records->history = std::move(entries);
    const std::vector<DictationEntry>& dictations = records->history;

    std::vector<HistoryKey> keys;
    keys.reserve(dictations.size() + dictations.size() / 4 + 1);
    std::size_t text_bytes = 0;
    for (const DictationEntry& entry : dictations)
        text_bytes += entry.text.size();
    records->search.reserve(dictations.size(), text_bytes);
    const DayStarts starts = day_starts(page.now());
    std::optional<DaySpan> day;
    for (std::uint32_t number = 0; number < dictations.size(); ++number) {
        const DictationEntry& entry = dictations[number];
        if (!day || !day->holds(entry.timestamp))
            day = day_span(entry.timestamp, starts);
        if (records->days.empty() || day->label != records->days.back()) {
            records->days.push_back(day->label);
            keys.push_back(HistoryKey::day_header(static_cast<std::uint32_t>(records->days.size() - 1)));
        }
        // Every text is lower-cased here, once, not while the user types.
        records->search.add(entry.text);
        keys.push_back(HistoryKey::dictation(number));
    }
    page.records = records;
    reset_history_lists(page.items.get(), page.shown.get(), std::move(keys), item_maker(records));
    gtk_stack_set_visible_child_name(page.stack.get(), empty ? "empty" : "list");
    return_freed_memory_when_idle();
}

void insert_new_dictation(HistoryPage& page, const DictationEntry& entry, const CommandSender& commands)
{
    page.commands = commands;
    gtk_stack_set_visible_child_name(page.stack.get(), "list");
    const std::shared_ptr<HistoryRecords>& records = page.records;
    RefPtr<MurmelHistoryItem> first = item_at(G_LIST_MODEL(page.items.get()), 0);
    if (first == nullptr || !first->is_day_header || day_of(*first) != _("Today")) {
        records->days.emplace_back(_("Today"));
        const auto header = static_cast<std::uint32_t>(records->days.size() - 1);
        insert_history_item(page.items.get(), page.shown.get(), 0, HistoryKey::day_header(header), true);
    }

    records->inserted.push_back(entry);
    const std::uint32_t number = records->search.add(entry.text, search_text(page));
    insert_history_item(page.items.get(), page.shown.get(), 1, HistoryKey::dictation(number),
                        records->search.shown(number));
}

void apply_search(HistoryPage& page)
{
    HistoryRecords& records = *page.records;
    RefilterScope scope = RefilterScope::All;
    switch (records.search.search(search_text(page))) {
    case SearchChange::None:
        return;
    case SearchChange::MoreStrict:
        scope = RefilterScope::Shown;
        break;
    case SearchChange::LessStrict:
    case SearchChange::Different:
        break;
    }
    records.highlighted = search_text(page);
    refilter_history_shown(
        page.shown.get(), [&records](std::uint32_t number) { return records.search.shown(number); }, scope,
        shown_rows(page), [&records](const std::vector<HistoryKey>& keys) { hand_on_items(records, keys); });
    records.leaving.clear();
    refresh_rows(page);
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
    return {.is_day_header = item->is_day_header, .text = shown_text_of(*item), .hidden_by_search = hidden_by_search(*item)};
}

std::vector<DictationEntry> listed_dictations(const HistoryPage& page)
{
    GListModel* items = G_LIST_MODEL(page.items.get());
    const guint count = g_list_model_get_n_items(items);
    std::vector<DictationEntry> listed;
    listed.reserve(count);
    for (guint position = 0; position < count; ++position) {
        RefPtr<MurmelHistoryItem> item = item_at(items, position);
        if (item->is_day_header || hidden_by_search(*item))
            continue;
        listed.push_back(item->records->dictation(item->number));
        listed.back().text = item->records->shown_text(item->number);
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
    RefPtr<MurmelHistoryAll> items;   // watched for changes until the gathering ends
    gulong items_changed = 0;
};

// The export is over: written, failed, or not wanted after all.
void end_export(const std::weak_ptr<HistoryPage>& weak_page)
{
    if (auto page = weak_page.lock()) {
        page->exporting = false;
        update_export_action(*page);
    }
}

AdwToastOverlay* toast_overlay_of(const std::weak_ptr<HistoryPage>& weak_page)
{
    auto page = weak_page.lock();
    return page ? ADW_TOAST_OVERLAY(gtk_widget_get_ancestor(page->root.get(), ADW_TYPE_TOAST_OVERLAY)) : nullptr;
}

void ask_where_to_export(HistoryPage& page, const std::shared_ptr<HistoryPage>& alive, ExportGathering& gathering)
{
    // "all" only when the search hides nothing, whatever its text.
    const bool searched = gathering.listed.size() < gathering.all;
    auto request = std::make_shared<ExportRequest>(ExportRequest{
        .title = export_dialog_title(gathering.listed.size(), searched),
        .initial_name = proposed_export_name(page.now()),
        .initial_folder = documents_folder(),
        .dictations = std::move(gathering.listed),
    });
    GtkRoot* root = gtk_widget_get_root(page.root.get());
    GtkWindow* window = GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
    page.choose_export_file(window, *request,
        [request, weak_page = std::weak_ptr<HistoryPage>{alive}](ExportChoice choice) {
            // The toasts show where the page stands when the export ends.
            AdwToastOverlay* toasts = toast_overlay_of(weak_page);
            if (!choice.file) {
                show_export_failure(toasts, choice.failure.get());
                end_export(weak_page);
                return;
            }
            RefPtr<GFile> parent = take_ref(g_file_get_parent(choice.file.get()));
            CharPtr name{g_file_get_basename(choice.file.get())};
            const ExportTarget target = export_target(name ? name.get() : "", choice.filter);
            RefPtr<GFile> file = parent ? take_ref(g_file_get_child(parent.get(), target.file_name.c_str()))
                                        : std::move(choice.file);
            GtkRoot* shown_in = toasts != nullptr ? gtk_widget_get_root(GTK_WIDGET(toasts)) : nullptr;
            GtkApplication* application = GTK_IS_WINDOW(shown_in) ? gtk_window_get_application(GTK_WINDOW(shown_in))
                                                                  : nullptr;
            export_to_file(std::move(request->dictations), file.get(), target.format, toasts,
                           application != nullptr ? G_APPLICATION(application) : nullptr,
                           [weak_page] { end_export(weak_page); });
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
            if (item->is_day_header)
                continue;
            ++gathering.all;
            if (hidden_by_search(*item))
                continue;
            gathering.listed.push_back(item->records->dictation(item->number));
            gathering.listed.back().text = item->records->shown_text(item->number);
        }
        if (!gathering.listed.empty()) {
            ask_where_to_export(*page, page, gathering);
            return G_SOURCE_REMOVE;
        }
    } catch (const std::exception& error) {
        g_critical("gathering the export failed: %s", error.what());
    }
    end_export(page);
    return G_SOURCE_REMOVE;
}

}  // namespace

void request_export(const std::shared_ptr<HistoryPage>& page)
{
    if (page->exporting)
        return;
    page->exporting = true;
    update_export_action(*page);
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
