// The reference holders, the signal helper and the timer object: each must
// release exactly what it owns, exactly once.
#include "glib_glue.hh"
#include "test_support.hh"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <stdexcept>
#include <thread>
#include <vector>

using namespace murmel;
using murmel::testing_support::WeakWatch;

namespace {

// Five seconds from now on the monotonic clock, more in a slower run.
gint64 five_seconds_from_now()
{
    using namespace std::chrono;
    // Converts the scaled limit to microseconds, the unit g_get_monotonic_time counts in, so the
    // sum can be compared with later readings as a deadline.
    return g_get_monotonic_time() + duration_cast<microseconds>(testing_support::scaled_limit(seconds{5})).count();
}

// take_ref adopts the creation reference without adding one, while make_ref adds its own. After
// the first holder is reset, the second keeps the object alive until its scope ends.
TEST(GlibGlue, TakeRefReleasesOnceAtEndOfScope)
{
    // A plain GObject comes back with one full, non-floating reference, and that single count is
    // what take_ref takes over.
    GObject* raw = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    WeakWatch watch{raw};
    {
        RefPtr<GObject> owner = take_ref(raw);
        RefPtr<GObject> second = make_ref(raw);
        // Had take_ref added a reference of its own, the count would stay above zero after both
        // holders went, and the object would never be finalized.
        owner.reset();
        EXPECT_FALSE(watch.finalized());
    }
    EXPECT_TRUE(watch.finalized());
}

TEST(GlibGlue, MakeRefSinkAdoptsFloatingReference)
{
    // GInitiallyUnowned instances start with a floating reference. make_ref_sink must turn it into
    // the holder's own, so that the object is finalized once the holder goes.
    GObject* raw = G_OBJECT(g_object_new(G_TYPE_INITIALLY_UNOWNED, nullptr));
    WeakWatch watch{raw};
    {
        RefPtr<GObject> owner = make_ref_sink(raw);
        EXPECT_FALSE(g_object_is_floating(raw));
    }
    EXPECT_TRUE(watch.finalized());
}

TEST(GlibGlue, TakeVariantSinksFloatingAndKeepsFullReferences)
{
    // take_variant gets both kinds of variant: a floating one it must sink, and one already sunk
    // by g_variant_ref_sink, whose full reference it must keep without adding another.
    VariantPtr floating = take_variant(g_variant_new_int32(3));
    EXPECT_FALSE(g_variant_is_floating(floating.get()));
    VariantPtr full = take_variant(g_variant_ref_sink(g_variant_new_string("x")));
    EXPECT_STREQ(g_variant_get_string(full.get(), nullptr), "x");
}

TEST(GlibGlue, SignalHandlerRunsAndIsDestroyedWithTheInstance)
{
    GSimpleAction* action = g_simple_action_new("go", nullptr);
    // The lambda alone owns this shared_ptr, so the weak_ptr expires exactly when the stored
    // lambda is destroyed.
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    int calls = 0;
    // The template arguments are the types the lambda is called with. The parameter is null
    // because the action was made without a parameter type.
    connect_signal<GSimpleAction*, GVariant*>(action, "activate",
        [alive = std::move(alive), &calls](GSimpleAction* emitter, GVariant* parameter) {
            EXPECT_TRUE(G_IS_SIMPLE_ACTION(emitter));
            EXPECT_EQ(parameter, nullptr);
            ++calls;
        });
    g_action_activate(G_ACTION(action), nullptr);
    g_action_activate(G_ACTION(action), nullptr);
    // Two activations must reach the lambda twice, which shows the connection stays after its
    // first call.
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(watch.expired());
    // This drops the action's only reference. Finalizing the instance must also destroy the
    // connected lambda and its captures.
    g_object_unref(action);
    EXPECT_TRUE(watch.expired());   // the captured state went with the connection
}

TEST(GlibGlue, DisconnectDestroysHandler)
{
    RefPtr<GSimpleAction> action = take_ref(g_simple_action_new("go", nullptr));
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    // connect_signal returns the handler id that GLib's disconnect call takes. Disconnecting must
    // free the lambda at once, while the action still lives.
    gulong id = connect_signal<GSimpleAction*, GVariant*>(action.get(), "activate",
        [alive = std::move(alive)](GSimpleAction*, GVariant*) {});
    g_signal_handler_disconnect(action.get(), id);
    EXPECT_TRUE(watch.expired());
}

TEST(GlibGlue, ExceptionInHandlerStaysOnTheCppSide)
{
    RefPtr<GSimpleAction> action = take_ref(g_simple_action_new("go", nullptr));
    connect_signal<GSimpleAction*, GVariant*>(action.get(), "activate",
        [](GSimpleAction*, GVariant*) { throw std::runtime_error("boom"); });
    int reported = 0;
    // With only the always-fatal bits left, a critical message is logged instead of aborting the
    // run. The previous mask is restored afterwards.
    GLogLevelFlags previous = g_log_set_always_fatal(GLogLevelFlags(G_LOG_FATAL_MASK));
    // The exception must reach GLib's side as exactly one critical message that contains its text,
    // rather than propagating out of g_action_activate.
    guint handler = g_log_set_handler(nullptr, G_LOG_LEVEL_CRITICAL,
        [](const char*, GLogLevelFlags, const char* message, gpointer data) {
            EXPECT_NE(std::string{message}.find("boom"), std::string::npos);
            ++*static_cast<int*>(data);
        }, &reported);
    g_action_activate(G_ACTION(action.get()), nullptr);
    g_log_remove_handler(nullptr, handler);
    g_log_set_always_fatal(previous);
    EXPECT_EQ(reported, 1);
}

TEST(GlibGlue, TimeoutSourceRunsUntilDestroyed)
{
    int ticks = 0;
    guint id = 0;
    {
        TimeoutSource timer{std::chrono::milliseconds{1}, [&ticks, &id] {
            // The callback records its own GSource id, because after the timer is destroyed the
            // test has no other way to look the source up.
            id = g_source_get_id(g_main_current_source());
            // The callback asks to stop only at the thousandth tick, so any earlier halt comes
            // from destroying the TimeoutSource.
            return ++ticks < 1000;
        }};
        EXPECT_TRUE(timer.active());
        gint64 deadline = five_seconds_from_now();
        // Blocking iterations wait for the 1 ms timer, and the deadline keeps a broken timer from
        // hanging the test.
        while (ticks < 3 && g_get_monotonic_time() < deadline)
            g_main_context_iteration(nullptr, TRUE);
        EXPECT_GE(ticks, 3);
    }
    // The source is gone from the context, and ten of its intervals pass
    // without a tick.
    ASSERT_NE(id, 0u);
    EXPECT_EQ(g_main_context_find_source_by_id(nullptr, id), nullptr);
    const int after = ticks;
    bool waited = false;
    // This second timer fires once, after ten of the first timer's intervals; a first source that
    // survived would tick during that wait.
    TimeoutSource later{std::chrono::milliseconds{10}, [&waited] { waited = true; return false; }};
    gint64 deadline = five_seconds_from_now();
    while (!waited && g_get_monotonic_time() < deadline)
        g_main_context_iteration(nullptr, TRUE);
    ASSERT_TRUE(waited);
    EXPECT_EQ(ticks, after);
}

TEST(GlibGlue, TimeoutSourceStopsWhenCallbackSaysSo)
{
    int ticks = 0;
    // A false return on the first tick must remove the source and make active() false.
    TimeoutSource timer{std::chrono::milliseconds{1}, [&ticks] { ++ticks; return false; }};
    gint64 deadline = five_seconds_from_now();
    while (timer.active() && g_get_monotonic_time() < deadline)
        g_main_context_iteration(nullptr, TRUE);
    EXPECT_FALSE(timer.active());
    EXPECT_EQ(ticks, 1);
}

// Runs the default context until `done` or five seconds (more in a slower
// run); false on time-out.
bool iterate_until(const std::function<bool()>& done)
{
    gint64 deadline = five_seconds_from_now();
    // Iterating without blocking and sleeping 1 ms when nothing ran means done() is checked again
    // even if no source ever becomes ready.
    while (!done() && g_get_monotonic_time() < deadline) {
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(1000);
    }
    // done is asked once more, so a condition met right at the deadline still counts as success.
    return done();
}

TEST(GlibGlue, WakeSourceSleepsUntilWokenAndCoalescesWakesFromOtherThreads)
{
    int runs = 0;
    GThread* ran_on = nullptr;
    // The callback records its thread, to show that it runs on the thread iterating the default
    // context and not on a waker's thread.
    WakeSource source{[&] { ++runs; ran_on = g_thread_self(); }};
    // Nothing pending: an idle context has nothing to dispatch.
    EXPECT_FALSE(g_main_context_iteration(nullptr, FALSE));
    EXPECT_EQ(runs, 0);

    std::vector<std::thread> wakers;
    for (int i = 0; i < 4; ++i)
        wakers.emplace_back([waker = source.waker()] {
            for (int n = 0; n < 100; ++n)
                waker.wake();
        });
    for (std::thread& thread : wakers)
        thread.join();
    ASSERT_TRUE(iterate_until([&] { return runs > 0; }));
    EXPECT_EQ(runs, 1);   // 400 wakes before the context ran: one run
    EXPECT_EQ(ran_on, g_thread_self());
    // The single run consumed every wake, so one more non-blocking iteration finds nothing to
    // dispatch.
    EXPECT_FALSE(g_main_context_iteration(nullptr, FALSE));
    EXPECT_EQ(runs, 1);
}

TEST(GlibGlue, WakeDuringTheCallbackEarnsAnotherRun)
{
    int runs = 0;
    std::optional<WakeSource::Waker> waker;
    // A wake sent while the callback runs must not be swallowed by coalescing. It earns exactly
    // one more run and no third.
    WakeSource source{[&] {
        if (++runs == 1)
            waker->wake();
    }};
    // The optional is filled only once the source exists, and the callback uses it only when the
    // context dispatches.
    waker.emplace(source.waker());
    waker->wake();
    ASSERT_TRUE(iterate_until([&] { return runs >= 2; }));
    EXPECT_FALSE(g_main_context_iteration(nullptr, FALSE));
    EXPECT_EQ(runs, 2);
}

TEST(GlibGlue, WakerOutlivingItsSourceWakesNothing)
{
    int runs = 0;
    std::optional<WakeSource::Waker> waker;
    {
        WakeSource source{[&runs] { ++runs; }};
        waker.emplace(source.waker());
    }
    // This wake comes from another thread after the WakeSource has been destroyed; it must not run
    // the callback.
    std::thread{[&waker] { waker->wake(); }}.join();
    // Drains everything pending in the default context before the runs are counted.
    while (g_main_context_iteration(nullptr, FALSE)) {}
    EXPECT_EQ(runs, 0);
}

}  // namespace
