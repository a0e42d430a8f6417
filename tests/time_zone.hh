// Runs a test in a chosen time zone and restores the previous one after;
// or sets the zone of a whole test program, first thing in its main.
#pragma once

#include "test_support.hh"

#include <glib.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <time.h>

namespace murmel::testing_support {

// GLib reloads its local zone whenever TZ differs from the value it last
// read; tzset does the same for the C library. Changing TZ is safe only
// while no other thread runs: programs with threads (every window test)
// set their zone once in main with set_time_zone_of_run instead.
class TimeZone {
public:
    explicit TimeZone(const char* zone)
        : had_{g_getenv("TZ") != nullptr}, saved_{had_ ? g_getenv("TZ") : ""}
    {
        EXPECT_EQ(threads_once_settled(), 1) << "TZ changed while other threads run";
        g_setenv("TZ", zone, TRUE);
        tzset();
    }
    ~TimeZone()
    {
        if (had_)
            g_setenv("TZ", saved_.c_str(), TRUE);
        else
            g_unsetenv("TZ");
        tzset();
    }
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;

private:
    bool had_;
    std::string saved_;
};

// The zone of the whole program, set before any thread starts.
inline void set_time_zone_of_run(const char* zone)
{
    g_setenv("TZ", zone, TRUE);
    tzset();
}

// The Unix time of a local date and time, in the zone the program runs in.
inline double local_unix(int year, int month, int day, int hour, int minute = 0)
{
    std::unique_ptr<GDateTime, FreeWith<g_date_time_unref>> time{
        g_date_time_new_local(year, month, day, hour, minute, 0.0)};
    return static_cast<double>(g_date_time_to_unix(time.get()));
}

// Whether the program runs in `zone`, as its main set it.
inline ::testing::AssertionResult runs_in_time_zone(const char* zone)
{
    const char* set = g_getenv("TZ");
    if (g_strcmp0(set, zone) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "TZ is " << (set != nullptr ? set : "unset") << ", not " << zone
                                         << ": main sets it";
}

}  // namespace murmel::testing_support
