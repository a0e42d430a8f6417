// Small helpers every test may use: waiting on the main loop with a
// deadline, watching an object's finalization, a temporary directory for
// fixture files and a scoped environment variable.
#pragma once

#include "glib_glue.hh"

#include <glib-object.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <format>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace murmel::testing_support {

// How many times slower than the plain build this run goes:
// MURMEL_TEST_SLOWDOWN, the factor the sanitizer passes multiply meson's
// time-outs by, or 1.
inline double test_slowdown()
{
    const char* setting = g_getenv("MURMEL_TEST_SLOWDOWN");
    const double factor = setting != nullptr ? g_ascii_strtod(setting, nullptr) : 1.0;
    return factor > 1.0 ? factor : 1.0;
}

// A test's own limit on how long something may take, grown with the run's
// slowdown, so that a sanitized build fails on faults and not on its pace.
template<typename Rep, typename Period>
std::chrono::milliseconds scaled_limit(std::chrono::duration<Rep, Period> limit)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double, std::milli>{limit} * test_slowdown());
}

// Runs the thread-default main context until `done` holds or `timeout`
// passes.
inline bool iterate_until(const std::function<bool()>& done,
                          std::chrono::milliseconds timeout = scaled_limit(std::chrono::seconds{10}))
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

// A directory of the test's own, removed with everything in it.
class TemporaryDirectory {
public:
    TemporaryDirectory()
    {
        CharPtr made{g_dir_make_tmp("murmel-test-XXXXXX", nullptr)};
        path_ = made.get();
    }
    ~TemporaryDirectory() { std::filesystem::remove_all(path_); }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }

    std::filesystem::path write(const std::filesystem::path& relative, std::string_view content) const
    {
        std::filesystem::path file = path_ / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream{file, std::ios::binary} << content;
        return file;
    }

private:
    std::filesystem::path path_;
};

// Twelve performance-log lines, the three configurations (model, device)
// taking turns: four dictations each, enough for a line but not for its
// figures to count.
inline std::string twelve_log_lines(const std::array<std::array<const char*, 2>, 3>& configurations)
{
    std::string log;
    for (int index = 0; index < 12; ++index) {
        const auto& [model, device] = configurations[index % 3];
        log += std::format(R"({{"t":{},"model":"{}","device":"{}","proc_s":{},"audio_s":{},"words":3}})",
                           1000 + index, model, device, 0.2 + 0.05 * index, 1.0 + index) + "\n";
    }
    return log;
}

// How many threads this process runs now. The environment may change only
// while this is 1: GLib and the C library read it from any thread.
inline int running_threads()
{
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer starts a background thread of its own with the
    // process's first thread, and it never touches the environment. One
    // thread made and ended here makes sure it runs, so that it can be left
    // out of the count below.
    static const bool background_thread_started = [] {
        std::thread{[] {}}.join();
        return true;
    }();
    (void)background_thread_started;
#endif
    GDir* tasks = g_dir_open("/proc/self/task", 0, nullptr);
    if (tasks == nullptr)
        return 0;
    int count = 0;
    while (g_dir_read_name(tasks) != nullptr)
        ++count;
    g_dir_close(tasks);
#if defined(__SANITIZE_THREAD__)
    --count;
#endif
    return count;
}

// Whether a thread of this process has this name, as the system shows it.
inline bool runs_thread_named(std::string_view name)
{
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator{"/proc/self/task", error}) {
        std::string shown;
        std::getline(std::ifstream{task.path() / "comm"}, shown);
        if (shown == name)
            return true;
    }
    return false;
}

// The number of threads once those that are ending have ended: a detached
// worker of an earlier case (an export's writer, say) may still be on its
// way out after its result arrived. Gives up after `timeout`.
inline int threads_once_settled(std::chrono::milliseconds timeout = scaled_limit(std::chrono::seconds{5}))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int count = running_threads();
    while (count > 1 && std::chrono::steady_clock::now() < deadline) {
        g_usleep(5'000);
        count = running_threads();
    }
    return count;
}

// Sets an environment variable for one scope, restoring the old value.
// Only while no other thread runs: a thread reading the environment as it
// changes may read freed memory. Programs with threads set what they need
// in main, or hand it to a child process.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : name_{name}
    {
        EXPECT_EQ(threads_once_settled(), 1) << name << " changed while other threads run";
        if (const char* old = g_getenv(name))
            old_ = old;
        if (value != nullptr)
            g_setenv(name, value, TRUE);
        else
            g_unsetenv(name);
    }
    ~ScopedEnvironment()
    {
        if (old_)
            g_setenv(name_, old_->c_str(), TRUE);
        else
            g_unsetenv(name_);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace murmel::testing_support
