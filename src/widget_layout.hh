// Small layout and drawing helpers the window and its pages share.
#pragma once

#include "glib_glue.hh"

#include <gtk/gtk.h>

#include <utility>

namespace murmel {

// Installs `draw` (called as draw(area, cr, width, height)) as the area's
// draw function; the area owns it.
template<typename Draw>
void set_draw_function(GtkDrawingArea* area, Draw draw)
{
    gtk_drawing_area_set_draw_func(
        area,
        [](GtkDrawingArea* drawn, cairo_t* cr, int width, int height, gpointer data) noexcept {
            try {
                (*static_cast<Draw*>(data))(drawn, cr, width, height);
            } catch (...) {
                g_critical("drawing failed");
            }
        },
        new Draw(std::move(draw)), [](gpointer data) noexcept { delete static_cast<Draw*>(data); });
}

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

// The first label with a text under `root`, or nullptr.
inline GtkLabel* first_label(GtkWidget* root)
{
    for (GtkWidget* child = gtk_widget_get_first_child(root); child; child = gtk_widget_get_next_sibling(child)) {
        if (GTK_IS_LABEL(child) && *gtk_label_get_text(GTK_LABEL(child)) != '\0')
            return GTK_LABEL(child);
        if (GtkLabel* found = first_label(child))
            return found;
    }
    return nullptr;
}

// A popover menu's items are labelled by their text labels, which a screen
// reader hears as nothing: each item under `root` is named by its text
// instead (its first label; a shortcut follows).
inline void name_menu_items(GtkWidget* root)
{
    for (GtkWidget* child = gtk_widget_get_first_child(root); child; child = gtk_widget_get_next_sibling(child)) {
        const GtkAccessibleRole role = gtk_accessible_get_accessible_role(GTK_ACCESSIBLE(child));
        if (role != GTK_ACCESSIBLE_ROLE_MENU_ITEM && role != GTK_ACCESSIBLE_ROLE_MENU_ITEM_CHECKBOX
            && role != GTK_ACCESSIBLE_ROLE_MENU_ITEM_RADIO) {
            name_menu_items(child);
        } else if (GtkLabel* text = first_label(child)) {
            gtk_accessible_reset_relation(GTK_ACCESSIBLE(child), GTK_ACCESSIBLE_RELATION_LABELLED_BY);
            gtk_accessible_update_property(GTK_ACCESSIBLE(child), GTK_ACCESSIBLE_PROPERTY_LABEL, gtk_label_get_text(text),
                                           -1);
        }
    }
}

// The menu of `button` with every item named each time it opens: GTK labels
// the items again as they are shown.
inline void name_menu_items_when_shown(GtkMenuButton* button)
{
    connect_signal<GtkWidget*>(gtk_menu_button_get_popover(button), "map",
                               [](GtkWidget* popover) { name_menu_items(popover); });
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
