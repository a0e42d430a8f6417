// Tells whether a GObject has been finalized, for tests that check who
// releases what.
#pragma once

#include <glib-object.h>

namespace murmel::testing_support {

// Tells whether a GObject has been finalized.
struct WeakWatch {
    explicit WeakWatch(gpointer watched) : object{watched} { g_object_add_weak_pointer(G_OBJECT(watched), &object); }
    ~WeakWatch()
    {
        if (object != nullptr)
            g_object_remove_weak_pointer(G_OBJECT(object), &object);
    }
    WeakWatch(const WeakWatch&) = delete;
    WeakWatch& operator=(const WeakWatch&) = delete;
    bool finalized() const { return object == nullptr; }
    gpointer object;
};

}  // namespace murmel::testing_support
