// Ownership and callback glue between C++ and the GLib family of C APIs.
//
// Every reference the program keeps lives in one of the holders below, and
// the verbs say what happens to the reference: `take_ref` adopts one the
// caller already owns, `make_ref` adds one, `make_ref_sink` sinks a floating
// one. Signal handlers are C++ callables connected through `connect_signal`;
// timers and wake-ups are objects that remove their source when they die.
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace murmel {

template<auto FreeFunction>
struct FreeWith {
    template<typename T>
    void operator()(T* pointer) const noexcept
    {
        if (pointer != nullptr)
            FreeFunction(pointer);
    }
};

// A strong reference to a GObject (or anything released with g_object_unref).
template<typename T>
using RefPtr = std::unique_ptr<T, FreeWith<g_object_unref>>;

template<typename T>
RefPtr<T> take_ref(T* object) noexcept
{
    return RefPtr<T>{object};
}

template<typename T>
RefPtr<T> make_ref(T* object) noexcept
{
    if (object != nullptr)
        g_object_ref(object);
    return RefPtr<T>{object};
}

template<typename T>
RefPtr<T> make_ref_sink(T* object) noexcept
{
    if (object != nullptr)
        g_object_ref_sink(object);
    return RefPtr<T>{object};
}

using VariantPtr = std::unique_ptr<GVariant, FreeWith<g_variant_unref>>;
using ErrorPtr = std::unique_ptr<GError, FreeWith<g_error_free>>;
using CharPtr = std::unique_ptr<char, FreeWith<g_free>>;
using MainContextPtr = std::unique_ptr<GMainContext, FreeWith<g_main_context_unref>>;
using MainLoopPtr = std::unique_ptr<GMainLoop, FreeWith<g_main_loop_unref>>;
using VariantBuilderPtr = std::unique_ptr<GVariantBuilder, FreeWith<g_variant_builder_unref>>;

// Adopts a GVariant, sinking it when it is floating, so that variants fresh
// from a constructor and variants returned with a full reference are held
// the same way.
inline VariantPtr take_variant(GVariant* variant) noexcept
{
    if (variant != nullptr && g_variant_is_floating(variant))
        g_variant_ref_sink(variant);
    return VariantPtr{variant};
}

inline std::string to_string(const char* text)
{
    return text != nullptr ? std::string{text} : std::string{};
}

namespace detail {

template<typename Callable, typename Return, typename... Args>
struct SignalTrampoline {
    static Return call(Args... args, gpointer data) noexcept
    {
        auto& callable = *static_cast<Callable*>(data);
        try {
            if constexpr (std::is_void_v<Return>)
                callable(args...);
            else
                return callable(args...);
        } catch (const std::exception& error) {
            g_critical("signal handler failed: %s", error.what());
        } catch (...) {
            g_critical("signal handler failed");
        }
        if constexpr (!std::is_void_v<Return>)
            return Return{};
    }

    static void destroy(gpointer data, GClosure*) noexcept
    {
        delete static_cast<Callable*>(data);
    }
};

}  // namespace detail

// Connects `handler` to `signal` of `instance`. `Args` are the signal's C
// parameters, the emitting instance first (without the trailing user data):
//
//     connect_signal<GtkButton*>(button, "clicked", [](GtkButton*) { ... });
//
// The handler is owned by the connection and destroyed when it is
// disconnected or the instance is finalized. Exceptions never cross into C.
template<typename... Args, typename Handler>
gulong connect_signal(gpointer instance, const char* signal, Handler&& handler,
                      GConnectFlags flags = GConnectFlags(0))
{
    using Callable = std::decay_t<Handler>;
    using Return = std::invoke_result_t<Callable&, Args...>;
    using Trampoline = detail::SignalTrampoline<Callable, Return, Args...>;
    return g_signal_connect_data(instance, signal, G_CALLBACK(&Trampoline::call),
                                 new Callable(std::forward<Handler>(handler)),
                                 &Trampoline::destroy, flags);
}

// Connects `handler` to the change of one property of `instance`, named in
// `signal` as "notify::property"; the handler gets the instance alone.
template<typename Instance, typename Handler>
gulong connect_notify(gpointer instance, const char* signal, Handler&& handler)
{
    return connect_signal<Instance, gpointer>(instance, signal,
        [handler = std::forward<Handler>(handler)](Instance changed, gpointer) { handler(changed); });
}

// A GLib timeout on the thread-default main context that is removed when the
// object is destroyed. The callback returns whether the timer keeps running.
class TimeoutSource {
public:
    TimeoutSource() = default;
    TimeoutSource(std::chrono::milliseconds interval, std::function<bool()> callback)
        : callback_{std::make_unique<std::function<bool()>>(std::move(callback))}
    {
        GSource* source = g_timeout_source_new(static_cast<guint>(interval.count()));
        g_source_set_callback(source, &TimeoutSource::dispatch, callback_.get(), nullptr);
        id_ = g_source_attach(source, g_main_context_get_thread_default());
        source_ = source;
    }
    TimeoutSource(const TimeoutSource&) = delete;
    TimeoutSource& operator=(const TimeoutSource&) = delete;
    TimeoutSource(TimeoutSource&& other) noexcept { *this = std::move(other); }
    TimeoutSource& operator=(TimeoutSource&& other) noexcept
    {
        if (this != &other) {
            remove();
            source_ = std::exchange(other.source_, nullptr);
            id_ = std::exchange(other.id_, 0);
            callback_ = std::move(other.callback_);
        }
        return *this;
    }
    ~TimeoutSource() { remove(); }

    bool active() const noexcept { return source_ != nullptr && !g_source_is_destroyed(source_); }

    void remove() noexcept
    {
        if (source_ != nullptr) {
            g_source_destroy(source_);
            g_source_unref(source_);
            source_ = nullptr;
            id_ = 0;
        }
    }

private:
    static gboolean dispatch(gpointer data) noexcept
    {
        try {
            return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        } catch (...) {
            g_critical("timer callback failed");
            return G_SOURCE_REMOVE;
        }
    }

    GSource* source_ = nullptr;
    guint id_ = 0;
    std::unique_ptr<std::function<bool()>> callback_;
};

// A source on the thread-default main context that runs its callback once
// after one or more calls of `wake`, which any thread may make. Wakes that
// come before the callback runs are coalesced into that one run, so the
// context sleeps until there is work instead of polling on a timer.
class WakeSource {
public:
    // What another thread keeps to wake the source. It holds a reference to
    // the source, so a wake after the source was removed does nothing.
    class Waker {
    public:
        explicit Waker(GSource* source) : source_{g_source_ref(source)} {}
        Waker(const Waker& other) : Waker{other.source_.get()} {}
        Waker(Waker&&) noexcept = default;
        Waker& operator=(const Waker&) = delete;
        Waker& operator=(Waker&&) = delete;

        // Marks the source ready: g_source_set_ready_time locks the source's
        // context and wakes it, so it is safe from any thread.
        void wake() const noexcept
        {
            if (!g_source_is_destroyed(source_.get()))
                g_source_set_ready_time(source_.get(), 0);
        }

    private:
        std::unique_ptr<GSource, FreeWith<g_source_unref>> source_;
    };

    WakeSource() = default;
    explicit WakeSource(std::function<void()> callback)
        : callback_{std::make_unique<std::function<void()>>(std::move(callback))}
    {
        static GSourceFuncs funcs = {nullptr, nullptr, &WakeSource::dispatch, nullptr, nullptr, nullptr};
        GSource* source = g_source_new(&funcs, sizeof(GSource));
        g_source_set_name(source, "murmel wake source");
        g_source_set_callback(source, &WakeSource::run, callback_.get(), nullptr);
        g_source_attach(source, g_main_context_get_thread_default());
        source_ = source;
    }
    WakeSource(const WakeSource&) = delete;
    WakeSource& operator=(const WakeSource&) = delete;
    WakeSource(WakeSource&& other) noexcept { *this = std::move(other); }
    WakeSource& operator=(WakeSource&& other) noexcept
    {
        if (this != &other) {
            remove();
            source_ = std::exchange(other.source_, nullptr);
            callback_ = std::move(other.callback_);
        }
        return *this;
    }
    ~WakeSource() { remove(); }

    bool active() const noexcept { return source_ != nullptr && !g_source_is_destroyed(source_); }

    Waker waker() const
    {
        g_assert(source_ != nullptr);
        return Waker{source_};
    }

    void remove() noexcept
    {
        if (source_ != nullptr) {
            g_source_destroy(source_);
            g_source_unref(source_);
            source_ = nullptr;
        }
    }

private:
    static gboolean dispatch(GSource* source, GSourceFunc callback, gpointer data) noexcept
    {
        // Unready first: a wake during the callback earns another run.
        g_source_set_ready_time(source, -1);
        return callback(data);
    }

    static gboolean run(gpointer data) noexcept
    {
        try {
            (*static_cast<std::function<void()>*>(data))();
        } catch (...) {
            g_critical("wake-up callback failed");
        }
        return G_SOURCE_CONTINUE;
    }

    GSource* source_ = nullptr;
    std::unique_ptr<std::function<void()>> callback_;
};

}  // namespace murmel
