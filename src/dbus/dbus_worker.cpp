// The service link's thread and its connection cycle: connect, subscribe,
// fetch everything, serve until a restart, and start again.
#include "dbus_worker.hh"

#include "dbus_link.hh"
#include "translation.hh"

#include <memory>
#include <stdexcept>

namespace murmel {

ServiceLink::ServiceLink(EventSender events, CommandReceiver commands, const ServiceLinkTimings& timings,
                         GMainContext* context)
    : events_{std::move(events)},
      commands_{std::move(commands)},
      timings_{timings},
      context_{context},
      answers_{timings.unanswered_alarm},
      liveness_tick_{timings.liveness_tick, [this] {
          check_liveness();
          return true;
      }}
{
    commands_.set_wake([context] { g_main_context_wakeup(context); });
}

void ServiceLink::run()
{
    while (true) {
        Connection connection;
        std::string failure;
        restart_requested_ = false;

        connection.bus = connect_session_bus(failure);
        if (!connection.bus) {
            send(event::ServiceAvailable{false});
            /* Translators: {} says why, in the words of the system */
            send(event::Toast{translated_format("D-Bus unavailable: {}", failure)});
            if (!wait(timings_.bus_retry))
                return;
            continue;
        }

        connection.service = make_proxy(connection.bus.get(), SERVICE_BUS_NAME, SERVICE_OBJECT_PATH,
                                         SERVICE_INTERFACE, failure);
        if (!connection.service) {
            send(event::ServiceAvailable{false});
            /* Translators: {} says why, in the words of the system */
            send(event::Toast{translated_format("Proxy creation failed: {}", failure)});
            if (!wait(timings_.subscribe_retry))
                return;
            continue;
        }

        connection.state_changed = subscribe_service_signal(connection, "StateChanged");
        if (!connection.state_changed->subscribed()) {
            /* Translators: StateChanged is the name of a D-Bus signal */
            send(event::Toast{_("Signal subscribe failed: could not subscribe to StateChanged")});

            if (!wait(timings_.subscribe_retry))
                return;
            continue;
        }
        connection.transcript = subscribe_service_signal(connection, "Transcript");
        connection.recording = subscribe_service_signal(connection, "Recording");
        connection.owner_changes = std::make_unique<SignalStream>(
            connection.bus.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
            "/org/freedesktop/DBus", SERVICE_BUS_NAME, [this] { note_life(); });

        connection_ = &connection;
        probes_ = take_ref(g_cancellable_new());
        send(event::ServiceAvailable{refresh_all(connection)});
        const bool rebuild = restart_requested_ || serve(connection);
        g_cancellable_cancel(probes_.get());
        answers_.connection_dropped();
        connection_ = nullptr;
        if (!rebuild)
            return;

        // After a restart request: let the service go down, report it,
        // and give it a moment before connecting afresh.
        if (!wait(timings_.restart_settle))
            return;
        send(event::ServiceAvailable{false});
        if (!wait(timings_.restart_reconnect))
            return;
    }
}

std::unique_ptr<SignalStream> ServiceLink::subscribe_service_signal(Connection& connection, const char* member)
{
    return std::make_unique<SignalStream>(connection.bus.get(), SERVICE_BUS_NAME, SERVICE_INTERFACE, member,
                                          SERVICE_OBJECT_PATH, nullptr, [this] { note_life(); });
}

bool ServiceLink::wait(std::chrono::milliseconds duration)
{
    bool elapsed = false;
    TimeoutSource timer{duration, [&elapsed] {
        elapsed = true;
        return false;
    }};
    while (!elapsed) {
        if (commands_.disconnected())
            return false;
        g_main_context_iteration(context_, TRUE);
    }
    return true;
}

namespace {

struct WorkerStart {
    EventSender events;
    CommandReceiver commands;
};

gpointer run_worker_thread(gpointer data) noexcept
{
    std::unique_ptr<WorkerStart> start{static_cast<WorkerStart*>(data)};
    try {
        run_service_link(std::move(start->events), std::move(start->commands));
    } catch (const std::exception& error) {
        g_critical("service link ended: %s", error.what());
    }
    return nullptr;
}

}  // namespace

void run_service_link(EventSender events, CommandReceiver commands, const ServiceLinkTimings& timings)
{
    MainContextPtr context{g_main_context_new()};
    g_main_context_push_thread_default(context.get());
    {
        ServiceLink link{std::move(events), std::move(commands), timings, context.get()};
        link.run();
    }
    // Let the unsubscribed streams and cancelled pings release what they
    // still hold.
    while (g_main_context_iteration(context.get(), FALSE)) {
    }
    g_main_context_pop_thread_default(context.get());
}

void start_service_link(EventSender events, CommandReceiver commands)
{
    auto* start = new WorkerStart{std::move(events), std::move(commands)};
    GError* raw_error = nullptr;
    GThread* thread = g_thread_try_new("dbus-worker", &run_worker_thread, start, &raw_error);
    if (thread == nullptr)
        g_error("spawn dbus thread: %s", raw_error->message);
    g_thread_unref(thread);   // detached: it lives as long as the process
}

}  // namespace murmel
