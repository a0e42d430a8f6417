// The service link's pauses and time limits, in one record that the tests
// shorten.
#pragma once

#include <chrono>

namespace murmel {

struct ServiceLinkTimings {
    std::chrono::milliseconds bus_retry{10'000};        // after the session bus could not be reached
    std::chrono::milliseconds subscribe_retry{5'000};   // after the StateChanged subscription failed, or the link failed
    // How long connecting to the bus may take, authentication included.
    std::chrono::milliseconds connect_limit{25'000};
    // After asking systemd to restart the service, how long commands wait
    // for its name to change hands (further restart requests join this one
    // meanwhile).
    std::chrono::milliseconds restart_limit{30'000};
    // Once the window has closed, how long what it queued may take to be
    // delivered, in all.
    std::chrono::milliseconds quit_limit{30'000};

    // How long a call may wait for its reply before it gives up (see
    // call_limit for which method has which).
    std::chrono::milliseconds quick_call_limit{25'000};       // reads and quick settings
    std::chrono::milliseconds account_call_limit{120'000};    // the service asks the account's server
    std::chrono::milliseconds bulk_call_limit{600'000};       // DeleteRecordings
    std::chrono::milliseconds model_call_limit{1'800'000};    // loading a model, on a CPU perhaps
    // A service silent this long while a call waits is reported as not
    // responding; calls that may rightly take long are watched with pings.
    std::chrono::milliseconds unanswered_alarm{5'000};
    // How often the watch looks while a call waits or a hang is shown: the
    // alarm is raised at most this late. An idle link has no timer at all.
    std::chrono::milliseconds liveness_tick{250};
};

}  // namespace murmel
