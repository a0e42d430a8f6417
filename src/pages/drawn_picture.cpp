/*
 * Wraps a set of drawing and measuring callbacks in a final GTK widget class so that C++ code can
 * draw it and size it without subclassing. The instance init allocates an empty callback set,
 * drawn_picture_new then fills it, and finalize deletes it. Snapshot and measure run the callbacks
 * inside guarded, so an exception is logged and the widget draws nothing or measures as zero.
 */
#include "drawn_picture.hh"

#include <algorithm>
#include <exception>
#include <new>
#include <utility>

G_DECLARE_FINAL_TYPE(MurmelDrawnPicture, murmel_drawn_picture, MURMEL, DRAWN_PICTURE, GtkWidget)

struct _MurmelDrawnPicture {
    GtkWidget parent_instance;
    // Owned; made in init and destroyed in finalize, as GObject knows
    // nothing of C++ members.
    murmel::DrawnPicture* picture;
};

G_DEFINE_FINAL_TYPE(MurmelDrawnPicture, murmel_drawn_picture, GTK_TYPE_WIDGET)

namespace {

// Exceptions never cross into GTK: a picture that fails draws nothing.
template<typename Callable>
void guarded(const char* what, Callable&& callable) noexcept
{
    try {
        std::forward<Callable>(callable)();
    } catch (const std::exception& error) {
        g_critical("%s failed: %s", what, error.what());
    } catch (...) {
        g_critical("%s failed", what);
    }
}

void picture_snapshot(GtkWidget* widget, GtkSnapshot* snapshot) noexcept
{
    const murmel::DrawnPicture& picture = *MURMEL_DRAWN_PICTURE(widget)->picture;
    const int width = gtk_widget_get_width(widget), height = gtk_widget_get_height(widget);
    // An unset draw callback or a zero-sized allocation leaves the snapshot empty rather than
    // calling draw with nothing to fill.
    if (!picture.draw || width <= 0 || height <= 0)
        return;
    guarded("drawing a picture", [&] { picture.draw(widget, snapshot, width, height); });
}

GtkSizeRequestMode picture_request_mode(GtkWidget*) noexcept
{
    return GTK_SIZE_REQUEST_HEIGHT_FOR_WIDTH;
}

void picture_measure(GtkWidget* widget, GtkOrientation orientation, int for_size, int* minimum, int* natural,
                     int* minimum_baseline, int* natural_baseline) noexcept
{
    const murmel::DrawnPicture& picture = *MURMEL_DRAWN_PICTURE(widget)->picture;
    *minimum = *natural = 0;
    *minimum_baseline = *natural_baseline = -1;
    guarded("measuring a picture", [&] {
        // Negative answers clamp to 0, and the width is both minimum and natural.
        const int narrowest = picture.minimum_width ? std::max(0, picture.minimum_width(widget)) : 0;
        if (orientation == GTK_ORIENTATION_HORIZONTAL) {
            *minimum = *natural = narrowest;
            return;
        }
        // The height is asked at no less than the narrowest width: GTK passes -1 for an
        // unconstrained width, so with narrowest 120 the callback gets 120.
        if (picture.height_for_width)
            *minimum = *natural = std::max(0, picture.height_for_width(widget, std::max(for_size, narrowest)));
    });
}

void picture_finalize(GObject* object) noexcept
{
    // Deleted before chaining up, while the instance struct still exists.
    delete MURMEL_DRAWN_PICTURE(object)->picture;
    G_OBJECT_CLASS(murmel_drawn_picture_parent_class)->finalize(object);
}

}  // namespace

static void murmel_drawn_picture_class_init(MurmelDrawnPictureClass* type)
{
    G_OBJECT_CLASS(type)->finalize = picture_finalize;
    GtkWidgetClass* widget = GTK_WIDGET_CLASS(type);
    widget->snapshot = picture_snapshot;
    widget->get_request_mode = picture_request_mode;
    widget->measure = picture_measure;
    gtk_widget_class_set_accessible_role(widget, GTK_ACCESSIBLE_ROLE_IMG);
}

static void murmel_drawn_picture_init(MurmelDrawnPicture* self)
{
    self->picture = new (std::nothrow) murmel::DrawnPicture;
    if (self->picture == nullptr)
        g_error("out of memory for a picture");
}

namespace murmel {

GtkWidget* drawn_picture_new(DrawnPicture picture)
{
    auto* widget = MURMEL_DRAWN_PICTURE(g_object_new(murmel_drawn_picture_get_type(), nullptr));
    *widget->picture = std::move(picture);
    return GTK_WIDGET(widget);
}

}  // namespace murmel
