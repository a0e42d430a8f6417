// The History page: every dictation by day, newest first, with search,
// copy, replay and correction of what was heard.
//
// The list is a model of day headers and dictations; only the rows on
// screen exist as widgets, and scrolling binds them to other items, so a
// history of years opens as fast as one of a day.
#pragma once

#include "dbus/dbus_messages.hh"
#include "glib_glue.hh"
#include "history_shown.hh"
#include "time_format.hh"
#include "history_export_dialog.hh"

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmel {

struct HistoryRecords;

// The height a row stands in with until it is built: what rows of its kind
// measured on screen on average when last seen, at first a guess.
struct HistoryRowHeights {
    int dictation = 56;
    int day_header = 29;
};

struct HistoryPage {
    /* Owned references */
    RefPtr<GtkWidget> root;                  // the vertical box shown as "history"
    RefPtr<GtkSearchEntry> search_entry;
    RefPtr<GtkStack> stack;                  // "empty" or "list"
    RefPtr<MurmelHistoryAll> items;          // day headers and dictations, top to bottom
    RefPtr<MurmelHistoryShown> shown;        // those the search does not hide
    RefPtr<GtkListView> list_view;           // the rows on screen
    // What the items name: the dictations, day headers and search of the
    // latest rebuild and the insertions since.
    std::shared_ptr<HistoryRecords> records;
    // Rows the list view let go, kept to be taken again.
    std::vector<RefPtr<GtkWidget>> spare_rows;
    // Some row's labels still show it as before the latest search: they
    // follow as it comes on screen, in the layout of a frame of the window
    // the list is in (its clock, while the list is in one).
    bool rows_behind = false;
    HistoryRowHeights row_heights;
    RefPtr<GdkFrameClock> layout_clock;
    gulong layout_handler = 0;
    // The frame of the clock's latest layout.
    std::int64_t laid_out_frame = -1;

    // Where corrections go: the sender of the latest rebuild or insertion.
    std::optional<CommandSender> commands;
    // Told of each correction: the dictation, its text as it read before
    // and as it reads now.
    std::function<void(const DictationEntry& entry, std::string_view before, std::string_view after)> corrected;

    // Where the page reads "now" for its day headers: the system clock, or
    // a fixed instant a test chooses.
    std::function<double()> now = now_unix_seconds;

    // "history.export" (Control+E), enabled while the page is shown, lists
    // a dictation and no export is under way.
    RefPtr<GSimpleAction> export_action;
    // From the request until the file is written or the dialog closed: a
    // second export meanwhile would ask again and could write over the first.
    bool exporting = false;
    RefPtr<GtkMenuButton> menu_button;       // beside the search: "Export…"
    // Asks where to export. The tests, which cannot drive a save dialog,
    // put themselves here.
    ExportFileChooser choose_export_file = ask_for_export_file;
};

std::shared_ptr<HistoryPage> build_history_page();

// Replaces every row with the full history, newest first under day headers.
// The search text is not applied: every row is visible afterwards.
void rebuild_history(HistoryPage& page, std::vector<DictationEntry> entries, const CommandSender& commands);

// Adds a dictation that just finished at the top, under "Today", hidden when
// it does not match the search text.
void insert_new_dictation(HistoryPage& page, const DictationEntry& entry, const CommandSender& commands);

// Hides the dictation rows whose text does not contain the search text;
// day headers stay.
void apply_search(HistoryPage& page);

// Puts `text` on the clipboard of the default display, if there is one.
void copy_to_clipboard(const std::string& text);

// One item of `HistoryPage::items` as a person would read its row.
struct HistoryItemView {
    bool is_day_header = false;
    std::string text;               // the day, or the dictation's text as shown now
    bool hidden_by_search = false;
};

HistoryItemView view_history_item(GListModel* items, guint position);

// The dictations the page lists now, as shown: newest first, corrected
// texts as corrected, only those the search lets through.
std::vector<DictationEntry> listed_dictations(const HistoryPage& page);

// What "Export…" does: gathers what the page lists, in slices that leave
// the window free to draw, then asks where, and writes it there.
void request_export(const std::shared_ptr<HistoryPage>& page);

}  // namespace murmel
