// The Snippets page: short spoken phrases and the texts the service puts in
// their place. The list lives in the service; the page shows the last list
// it received and sends additions and deletions.
#pragma once

#include "dbus/dbus_messages.hh"
#include "glib_glue.hh"

#include <gtk/gtk.h>

#include <memory>
#include <vector>

namespace murmel {

struct SnippetsPage {
    /* Owned references */
    RefPtr<GtkWidget> root;             // the vertical box shown as "snippets"
    RefPtr<GtkStack> snippets_stack;    // "empty" or "list"
    RefPtr<GtkListBox> snippets_list;
};

// The page, showing "No snippets yet" until the first list arrives. Both
// "Add snippet" buttons open the add dialog over their window.
std::shared_ptr<SnippetsPage> build_snippets_page(const CommandSender& commands);

// Replaces the rows with `snippets`, in their order; each row's delete
// button sends DeleteSnippet with its trigger.
void show_snippets(SnippetsPage& page, const std::vector<Snippet>& snippets, const CommandSender& commands);

// The "Add Snippet" dialog, modal over `parent` (may be null). "Add" sends
// SetSnippet with both texts trimmed and closes it, unless either is blank.
// Returns the dialog, borrowed: GTK's list of toplevels holds it.
GtkWindow* open_add_snippet_dialog(GtkWindow* parent, const CommandSender& commands);

}  // namespace murmel
