// Small helpers every test may use: waiting on the main loop with a
// deadline, and watching an object's finalization.
#pragma once

#include "glib_glue.hh"

#include <glib-object.h>

#include <chrono>
#include <functional>

namespace murmel::testing_support {

// Runs the thread-default main context until `done` holds or `timeout`
// passes.
inline bool iterate_until(const std::function<bool()>& done,
                          std::chrono::milliseconds timeout = std::chrono::seconds{10})
{
    bool timed_out = false;
    TimeoutSource deadline{timeout, [&timed_out] {
        timed_out = true;
        return false;
    }};
    // Other threads and processes change what `done` looks at: look often.
    TimeoutSource wake{std::chrono::milliseconds{10}, [] { return true; }};
    GMainContext* context = g_main_context_get_thread_default();
    for (int round = 0; round < 100'000 && !timed_out && !done(); ++round)
        g_main_context_iteration(context, TRUE);
    return done();
}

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
