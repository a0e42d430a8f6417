// A widget that appends its picture to the frame's snapshot as render nodes
// (colours, borders, text) instead of painting a cairo surface: a redraw
// then uploads nothing to the renderer. Its height follows its width.
#pragma once

#include <gtk/gtk.h>

#include <functional>

namespace murmel {

struct DrawnPicture {
    // Appends the picture for a widget `width` × `height` pixels.
    std::function<void(GtkWidget* widget, GtkSnapshot* snapshot, int width, int height)> draw;
    // The narrowest the picture may be.
    std::function<int(GtkWidget* widget)> minimum_width;
    // Its height at a given width.
    std::function<int(GtkWidget* widget, int width)> height_for_width;
};

// A floating widget that draws and measures itself with `picture`.
GtkWidget* drawn_picture_new(DrawnPicture picture);

}  // namespace murmel
