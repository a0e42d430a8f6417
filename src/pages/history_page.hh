// The History page: every dictation by day, newest first, with search,
// copy, replay and correction of what was heard.
#pragma once

#include "dbus_messages.hh"
#include "glib_glue.hh"

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

namespace murmel {

inline constexpr char DAY_HEADER_NAME[] = "day-header";

struct HistoryPage {
    /* Owned references */
    RefPtr<GtkWidget> root;                // the vertical box shown as "history"
    RefPtr<GtkSearchEntry> search_entry;
    RefPtr<GtkStack> stack;                // "empty" or "list"
    RefPtr<GtkViewport> viewport;          // holds the list inside its scrolled window
    RefPtr<GtkListBox> list;               // day headers and dictation rows
};

std::shared_ptr<HistoryPage> build_history_page();

// Replaces every row with the full history, newest first under day headers.
// The search text is not applied: every row is visible afterwards.
void rebuild_history(HistoryPage& page, const std::vector<DictationEntry>& entries, const CommandSender& commands);

// Adds a dictation that just finished at the top, under "Today", hidden when
// it does not match the search text.
void insert_new_dictation(HistoryPage& page, const DictationEntry& entry, const CommandSender& commands);

// Hides the dictation rows whose text does not contain the search text;
// day headers stay.
void apply_search(HistoryPage& page);

GtkWidget* build_history_row(const DictationEntry& entry, const CommandSender& commands);
GtkWidget* build_day_header(const char* text);

// Puts `text` on the clipboard of the default display, if there is one.
void copy_to_clipboard(const std::string& text);

}  // namespace murmel
