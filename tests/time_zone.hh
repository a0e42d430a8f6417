// Runs a test in a chosen time zone and restores the previous one after.
#pragma once

#include <glib.h>

#include <string>
#include <time.h>

namespace murmel::testing_support {

// GLib reloads its local zone whenever TZ differs from the value it last
// read; tzset does the same for the C library.
class TimeZone {
public:
    explicit TimeZone(const char* zone)
        : had_{g_getenv("TZ") != nullptr}, saved_{had_ ? g_getenv("TZ") : ""}
    {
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

}  // namespace murmel::testing_support
