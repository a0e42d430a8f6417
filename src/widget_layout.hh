// Small layout helpers the window and its pages share.
#pragma once

#include <gtk/gtk.h>

namespace murmel {

inline void set_margins(GtkWidget* widget, int start, int end, int top, int bottom)
{
    gtk_widget_set_margin_start(widget, start);
    gtk_widget_set_margin_end(widget, end);
    gtk_widget_set_margin_top(widget, top);
    gtk_widget_set_margin_bottom(widget, bottom);
}

// An entry row lends a screen reader both its title labels, the one over
// the text and the one shown in the text's place while it is empty, so
// its name says the title twice. Named by its title alone, it says it once.
inline void name_entry_row_once(GtkWidget* row, const char* title)
{
    gtk_accessible_reset_relation(GTK_ACCESSIBLE(row), GTK_ACCESSIBLE_RELATION_LABELLED_BY);
    gtk_accessible_update_property(GTK_ACCESSIBLE(row), GTK_ACCESSIBLE_PROPERTY_LABEL, title, -1);
}

// `child` in a scrolled window that scrolls up and down only.
inline GtkWidget* vertical_scroller(GtkWidget* child)
{
    GtkWidget* scrolled = gtk_scrolled_window_new();
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), child);
    return scrolled;
}

}  // namespace murmel
