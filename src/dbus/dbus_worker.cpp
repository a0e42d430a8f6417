// The service link's thread and its connection cycle: connect, subscribe,
// fetch everything, serve until the bus goes, and start again.
#include "dbus_worker.hh"

#include "dbus_link.hh"
#include "translation.hh"

#include <memory>
#include <stdexcept>

namespace murmel {

namespace {

bool is_refresh(const ServiceCommand& command)
{
    return std::holds_alternative<command::RefreshAll>(command);
}

}  // namespace

ServiceLink::ServiceLink(EventSender events, CommandReceiver commands, std::string bus_address,
                         const ServiceLinkTimings& timings, GMainContext* context)
    : events_{std::move(events)},
      commands_{std::move(commands)},
      bus_address_{std::move(bus_address)},
      timings_{timings},
      context_{context},
      answers_{timings.unanswered_alarm}
{
    commands_.set_wake([context] { g_main_context_wakeup(context); });
}

std::vector<std::string> ServiceLink::run()
{
    while (!ui_gone()) {
        try {
            Connection connection;
            std::string failure;
            connection.bus = connect_session_bus(context_, bus_address_, timings_.connect_limit, failure);
            if (!connection.bus) {
                send(event::ServiceAvailable{false});
                /* Translators: {} says why, in the words of the system */
                report_failure(translated_format("D-Bus unavailable: {}", failure));
                if (!wait(timings_.bus_retry))
                    break;
                continue;
            }
            connection.closed_handler = connect_signal<GDBusConnection*, gboolean, GError*>(
                connection.bus.get(), "closed", [this, &connection](GDBusConnection*, gboolean, GError*) {
                    on_connection_closed(connection);
                });

            connection.state_changed = std::make_unique<SignalSubscription>(
                connection.bus.get(), SERVICE_BUS_NAME, SERVICE_INTERFACE, "StateChanged", SERVICE_OBJECT_PATH,
                nullptr, [this](GVariant* body) { on_signal(&ServiceLink::on_state_changed, body); });
            if (!connection.state_changed->subscribed()) {
                /* Translators: StateChanged is the name of a D-Bus signal */
                send(event::Toast{_("Signal subscribe failed: could not subscribe to StateChanged")});
                if (!wait(timings_.subscribe_retry))
                    break;
                continue;
            }
            subscribe(connection);

            connection_ = &connection;
            probes_ = take_ref(g_cancellable_new());
            look_up_service_owner(connection);
            // The window asks for everything once at its start; this
            // cycle's own refresh answers that.
            while (commands_.try_receive_first(&is_refresh)) {
            }
            refresh_due_ = false;
            const bool answered = refresh_all(connection);
            drop_rest_of_command_ = false;
            release_held_signals();
            // A service that left during the fetch stays absent, whatever
            // it answered before it went.
            send(event::ServiceAvailable{answered && !service_owner_.empty()});
            if (restart_seen_new_owner_)
                end_restart();

            const ServeEnd end = serve(connection);
            g_cancellable_cancel(probes_.get());
            answers_.connection_dropped();
            liveness_tick_.remove();
            connection_ = nullptr;
            if (end == ServeEnd::UiGone)
                break;
            // The bus went away: connect again at once; a bus that is not
            // back yet is retried with the usual pause.
        } catch (const std::exception& error) {
            g_cancellable_cancel(probes_.get());
            answers_.connection_dropped();
            liveness_tick_.remove();
            connection_ = nullptr;
            restart_until_.reset();
            drop_rest_of_command_ = false;
            send(event::ServiceAvailable{false});
            /* Translators: {} says what went wrong, in the words of the system */
            report_failure(translated_format("The link to the service failed and starts again: {}", error.what()));
            if (!wait(timings_.subscribe_retry))
                break;
        }
    }
    // Whatever is still queued could not be delivered in time.
    while (std::optional<ServiceCommand> command = commands_.try_receive()) {
        if (const char* method = command_method(*command))
            /* Translators: {} is a D-Bus method name such as SetKeepRecordings */
            undelivered_.push_back(translated_format("{}: not sent", method));
    }
    return std::move(undelivered_);
}

void ServiceLink::subscribe(Connection& connection)
{
    connection.transcript = std::make_unique<SignalSubscription>(
        connection.bus.get(), SERVICE_BUS_NAME, SERVICE_INTERFACE, "Transcript", SERVICE_OBJECT_PATH, nullptr,
        [this](GVariant* body) { on_signal(&ServiceLink::on_transcript, body); });
    connection.recording = std::make_unique<SignalSubscription>(
        connection.bus.get(), SERVICE_BUS_NAME, SERVICE_INTERFACE, "Recording", SERVICE_OBJECT_PATH, nullptr,
        [this](GVariant* body) { on_signal(&ServiceLink::on_recording, body); });
    connection.owner_changes = std::make_unique<SignalSubscription>(
        connection.bus.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", SERVICE_BUS_NAME,
        [this](GVariant* body) { on_signal(&ServiceLink::on_owner_changed, body); });
}

// The unique name behind the service's name, for the pings.
void ServiceLink::look_up_service_owner(Connection& connection)
{
    service_owner_.clear();
    CallResult result = call_and_wait(connection.bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", "GetNameOwner",
                                      g_variant_new("(s)", SERVICE_BUS_NAME), "(s)", false);
    if (result)
        service_owner_ = to_string(g_variant_get_string(result.value().get(), nullptr));
}

void ServiceLink::send(ServiceEvent event)
{
    if (std::holds_alternative<event::Status>(event))
        answers_.status_shown();
    events_.send(std::move(event));
}

void ServiceLink::report_failure(std::string text)
{
    if (quit_deadline_)
        undelivered_.push_back(text);
    send(event::Toast{std::move(text)});
}

bool ServiceLink::ui_gone()
{
    if (!quit_deadline_ && commands_.senders_gone()) {
        quit_deadline_ = LinkClock::now() + timings_.quit_limit;
        // Wakes whatever waits then, so that it gives up.
        quit_timer_ = TimeoutSource{timings_.quit_limit, [] { return false; }};
    }
    return quit_deadline_.has_value() && commands_.disconnected();
}

bool ServiceLink::past_quit_deadline() const
{
    return quit_deadline_.has_value() && LinkClock::now() >= *quit_deadline_;
}

bool ServiceLink::wait(std::chrono::milliseconds duration)
{
    bool elapsed = false;
    TimeoutSource timer{duration, [&elapsed] {
        elapsed = true;
        return false;
    }};
    while (!elapsed) {
        if (ui_gone() || past_quit_deadline())
            return false;
        g_main_context_iteration(context_, TRUE);
    }
    return true;
}

namespace {

struct WorkerStart {
    EventSender events;
    CommandReceiver commands;
    ServiceLinkFinished finished;
    std::string bus_address;
    MainContextPtr caller_context;
    GThread* thread = nullptr;
    std::vector<std::string> undelivered;
};

gboolean join_worker(gpointer data) noexcept
{
    std::unique_ptr<WorkerStart> start{static_cast<WorkerStart*>(data)};
    g_thread_join(start->thread);
    if (start->finished) {
        try {
            start->finished(std::move(start->undelivered));
        } catch (const std::exception& error) {
            g_warning("after the service link ended: %s", error.what());
        }
    }
    return G_SOURCE_REMOVE;
}

gpointer run_worker_thread(gpointer data) noexcept
{
    auto* start = static_cast<WorkerStart*>(data);
    try {
        start->undelivered = run_service_link(std::move(start->events), std::move(start->commands),
                                               std::move(start->bus_address));
    } catch (const std::exception& error) {
        start->undelivered.emplace_back(error.what());
    }
    // From here on `start` belongs to the caller's thread. A source of its
    // own, so that the join never runs on this thread, as invoking could
    // when the caller's context is free.
    GSource* joining = g_idle_source_new();
    g_source_set_callback(joining, &join_worker, start, nullptr);
    g_source_attach(joining, start->caller_context.get());
    g_source_unref(joining);
    return nullptr;
}

}  // namespace

std::vector<std::string> run_service_link(EventSender events, CommandReceiver commands, std::string bus_address,
                                          const ServiceLinkTimings& timings)
{
    MainContextPtr context{g_main_context_new()};
    g_main_context_push_thread_default(context.get());
    std::vector<std::string> undelivered;
    {
        ServiceLink link{std::move(events), std::move(commands), std::move(bus_address), timings, context.get()};
        undelivered = link.run();
    }
    // Let the unsubscribed signals and cancelled pings release what they
    // still hold.
    while (g_main_context_iteration(context.get(), FALSE)) {
    }
    g_main_context_pop_thread_default(context.get());
    return undelivered;
}

void start_service_link(EventSender events, CommandReceiver commands, ServiceLinkFinished finished)
{
    GMainContext* caller = g_main_context_ref_thread_default();
    auto* start = new WorkerStart{std::move(events), std::move(commands), std::move(finished),
                                  session_bus_address(), MainContextPtr{caller}, nullptr, {}};
    GError* raw_error = nullptr;
    // The thread reads its handle only once it has ended, through the
    // caller's context, after this has stored it.
    start->thread = g_thread_try_new("dbus-worker", &run_worker_thread, start, &raw_error);
    if (start->thread == nullptr)
        g_error("spawn dbus thread: %s", raw_error->message);
}

}  // namespace murmel
