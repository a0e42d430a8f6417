// The service link: the only code that talks to the dictation service and to
// systemd. It runs on a thread of its own and meets the UI only through the
// command and event queues.
#pragma once

#include "dbus_messages.hh"
#include "dbus_names.hh"

#include <chrono>

namespace murmel {

// How long the worker waits in each of its pauses. Tests shorten them.
struct ServiceLinkTimings {
    std::chrono::milliseconds bus_retry{10'000};        // after the session bus could not be reached
    std::chrono::milliseconds subscribe_retry{5'000};   // after proxy creation or the StateChanged subscription failed
    std::chrono::milliseconds restart_settle{3'000};    // after asking systemd to restart, before reporting absence
    std::chrono::milliseconds restart_reconnect{2'000}; // after reporting absence, before reconnecting
};

// Starts the worker on a detached thread and returns at once. Failing to
// create the thread is fatal.
void start_service_link(EventSender events, CommandReceiver commands);

// The worker's main procedure, on the calling thread with a main context of
// its own. Runs until every command sender is gone.
void run_service_link(EventSender events, CommandReceiver commands,
                      const ServiceLinkTimings& timings = {});

}  // namespace murmel
