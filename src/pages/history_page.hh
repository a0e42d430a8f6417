// The History page: every dictation by day, with search, copy, replay and
// correction. For now an empty page that the window can already show.
#pragma once

#include "dbus_messages.hh"
#include "glib_glue.hh"

#include <gtk/gtk.h>

#include <memory>
#include <vector>

namespace murmel {

struct HistoryPage {
    /* Owned references */
    RefPtr<GtkWidget> root;   // the vertical box shown as "history"
};

inline std::shared_ptr<HistoryPage> build_history_page()
{
    auto page = std::make_shared<HistoryPage>();
    page->root = make_ref_sink(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
    return page;
}

// Replaces the list with a full history. Not built yet.
inline void rebuild_history(HistoryPage& /*page*/, const std::vector<DictationEntry>& /*entries*/,
                            const CommandSender& /*commands*/)
{
}

// Adds a dictation that just finished under "Today". Not built yet.
inline void insert_new_dictation(HistoryPage& /*page*/, const DictationEntry& /*entry*/,
                                 const CommandSender& /*commands*/)
{
}

}  // namespace murmel
