// The Snippets page: short spoken phrases and the texts they expand to.
// For now an empty page that the window can already show.
#pragma once

#include "dbus_messages.hh"
#include "glib_glue.hh"

#include <gtk/gtk.h>

#include <memory>
#include <vector>

namespace murmel {

struct SnippetsPage {
    /* Owned references */
    RefPtr<GtkWidget> root;   // the vertical box shown as "snippets"
};

inline std::shared_ptr<SnippetsPage> build_snippets_page()
{
    auto page = std::make_shared<SnippetsPage>();
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_vexpand(box, TRUE);
    page->root = make_ref_sink(box);
    return page;
}

// Replaces the list with the service's snippets. Not built yet.
inline void show_snippets(SnippetsPage& /*page*/, const std::vector<Snippet>& /*snippets*/,
                          const CommandSender& /*commands*/)
{
}

}  // namespace murmel
