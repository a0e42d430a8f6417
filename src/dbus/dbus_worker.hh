// The service link: the only code that talks to the dictation service and to
// systemd. It runs on a thread of its own and meets the UI only through the
// command and event queues.
#pragma once

#include "dbus_messages.hh"
#include "dbus_names.hh"
#include "dbus_timings.hh"

namespace murmel {

// Starts the worker on a detached thread and returns at once. Failing to
// create the thread is fatal.
void start_service_link(EventSender events, CommandReceiver commands);

// The worker's main procedure, on the calling thread with a main context of
// its own. Runs until every command sender is gone.
void run_service_link(EventSender events, CommandReceiver commands,
                      const ServiceLinkTimings& timings = {});

}  // namespace murmel
