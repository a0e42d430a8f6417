// The service link: the only code that talks to the dictation service and to
// systemd. It runs on a thread of its own and meets the UI only through the
// command and event queues.
#pragma once

#include "dbus_messages.hh"
#include "dbus_names.hh"
#include "dbus_timings.hh"

#include <functional>
#include <string>
#include <vector>

namespace murmel {

// Told, on the thread that started the link, once it has ended: the
// failures of commands that the UI, gone by then, could not show.
using ServiceLinkFinished = std::function<void(std::vector<std::string> undelivered)>;

// Starts the worker on a thread of its own and returns at once. Once every
// command sender is gone, the worker delivers what is still queued (within
// the quit limit) and ends; the thread is then joined on the calling
// thread's main context and `finished` runs there. Failing to create the
// thread is fatal.
void start_service_link(EventSender events, CommandReceiver commands, ServiceLinkFinished finished = {});

// The worker's main procedure, on the calling thread with a main context of
// its own. Runs until every command sender is gone and the commands left
// are delivered or given up; returns the failures of those.
// `bus_address` is where the session bus is (see session_bus_address).
std::vector<std::string> run_service_link(EventSender events, CommandReceiver commands, std::string bus_address,
                                          const ServiceLinkTimings& timings = {});

}  // namespace murmel
