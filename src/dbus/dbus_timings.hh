// The service link's pauses and time limits, in one record that the tests
// shorten.
#pragma once

#include <chrono>

namespace murmel {

// How long the worker waits in each of its pauses. Tests shorten them.
struct ServiceLinkTimings {
    std::chrono::milliseconds bus_retry{10'000};        // after the session bus could not be reached
    std::chrono::milliseconds subscribe_retry{5'000};   // after proxy creation or the StateChanged subscription failed
    std::chrono::milliseconds restart_settle{3'000};    // after asking systemd to restart, before reporting absence
    std::chrono::milliseconds restart_reconnect{2'000}; // after reporting absence, before reconnecting

    // How long a call may wait for its reply before it gives up (see
    // call_limit for which method has which).
    std::chrono::milliseconds quick_call_limit{25'000};       // reads and quick settings
    std::chrono::milliseconds account_call_limit{120'000};    // the service asks the account's server
    std::chrono::milliseconds bulk_call_limit{600'000};       // DeleteRecordings
    std::chrono::milliseconds model_call_limit{1'800'000};    // loading a model, on a CPU perhaps
    // A service silent this long while a call waits is reported as not
    // responding; calls that may rightly take long are watched with pings.
    std::chrono::milliseconds unanswered_alarm{5'000};
    // How often the watch looks: the alarm is raised at most this late.
    std::chrono::milliseconds liveness_tick{250};
};

}  // namespace murmel
