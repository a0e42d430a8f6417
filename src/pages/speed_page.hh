// The Speed page: transcription speed per configuration, as a table and a
// chart. For now an empty page that the window can already show.
#pragma once

#include "glib_glue.hh"

#include <gtk/gtk.h>

#include <memory>

namespace murmel {

struct SpeedPage {
    /* Owned references */
    RefPtr<GtkWidget> root;   // the scrolled window shown as "speed"
    RefPtr<GtkBox> content;   // its vertical box
};

inline std::shared_ptr<SpeedPage> build_speed_page()
{
    auto page = std::make_shared<SpeedPage>();
    GtkWidget* scrolled = gtk_scrolled_window_new();
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
    gtk_widget_set_margin_top(box, 16);
    gtk_widget_set_margin_bottom(box, 16);
    gtk_widget_set_margin_start(box, 16);
    gtk_widget_set_margin_end(box, 16);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), box);
    page->root = make_ref_sink(scrolled);
    page->content = make_ref(GTK_BOX(box));
    return page;
}

// Rereads the performance log and redraws table and chart. Not built yet.
inline void refresh_speed_page(SpeedPage& /*page*/) {}

}  // namespace murmel
