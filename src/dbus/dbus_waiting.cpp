// Waiting for a reply without being stuck behind it: each call has its
// limit, a service silent for too long is reported as not responding, and
// a restart request goes out at once, dropping what waits.
#include "dbus_link.hh"

#include <memory>

namespace murmel {

namespace {

constexpr char PEER_INTERFACE[] = "org.freedesktop.DBus.Peer";

// Filled in by the reply callback; the waiting loop keeps it until then.
struct PendingReply {
    bool done = false;
    RefPtr<GDBusMessage> reply;
    ErrorPtr error;
};

void on_reply(GObject* source, GAsyncResult* result, gpointer data) noexcept
{
    std::unique_ptr<std::shared_ptr<PendingReply>> pending{static_cast<std::shared_ptr<PendingReply>*>(data)};
    GError* raw_error = nullptr;
    (*pending)->reply = take_ref(
        g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), result, &raw_error));
    (*pending)->error.reset(raw_error);
    (*pending)->done = true;
}

bool is_restart(const ServiceCommand& command)
{
    return std::holds_alternative<command::RestartService>(command);
}

}  // namespace

CallResult ServiceLink::call(Connection& connection, const char* method, GVariant* arguments,
                             const char* reply_type)
{
    GDBusProxy* proxy = connection.service.get();
    return call_and_wait(connection.bus.get(), g_dbus_proxy_get_name(proxy), g_dbus_proxy_get_object_path(proxy),
                         g_dbus_proxy_get_interface_name(proxy), method, arguments, reply_type, true);
}

CallResult ServiceLink::call_and_wait(GDBusConnection* bus, const char* destination, const char* path,
                                      const char* interface, const char* method, GVariant* arguments,
                                      const char* reply_type, bool watched)
{
    RefPtr<GDBusMessage> message = method_call_message(destination, path, interface, method, arguments);
    // Once a restart has cut in, the rest of the command is moot: the
    // connection is rebuilt and everything fetched afresh.
    if (restart_requested_ && !restarting_)
        return failed("dropped for the service's restart");

    const CallLimit limit = call_limit(method, timings_);
    auto pending = std::make_shared<PendingReply>();
    RefPtr<GCancellable> cancellable = take_ref(g_cancellable_new());
    g_dbus_connection_send_message_with_reply(bus, message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                              static_cast<int>(limit.limit.count()), nullptr, cancellable.get(),
                                              &on_reply, new std::shared_ptr<PendingReply>{pending});
    if (watched)
        answers_.call_sent(method, limit.probed, LinkClock::now());

    bool dropped = false;
    while (!pending->done) {
        if (!dropped && watched && !restarting_ && connection_ != nullptr) {
            if (commands_.try_receive_first(&is_restart)) {
                restart_requested_ = true;
                restart_service(*connection_);
                g_cancellable_cancel(cancellable.get());
                dropped = true;
            }
        }
        if (!dropped && commands_.disconnected()) {
            g_cancellable_cancel(cancellable.get());
            dropped = true;
        }
        g_main_context_iteration(context_, TRUE);
    }
    if (watched)
        answers_.call_ended();

    if (pending->reply != nullptr) {
        note_life();
        return read_reply(method, pending->reply.get(), nullptr, limit.limit, reply_type);
    }
    if (dropped && restart_requested_)
        return failed("dropped for the service's restart");
    return read_reply(method, nullptr, pending->error.get(), limit.limit, reply_type);
}

void ServiceLink::note_life()
{
    if (answers_.noted_life(LinkClock::now()))
        send(event::ServiceResponding{});
}

void ServiceLink::check_liveness()
{
    if (std::optional<UnansweredCall> unanswered = answers_.check(LinkClock::now()))
        send(event::ServiceNotResponding{unanswered->method, unanswered->waited});
    if (connection_ != nullptr && answers_.wants_probe())
        send_probe();
}

void ServiceLink::send_probe()
{
    // Any D-Bus peer answers a ping from its connection's own thread: a
    // service busy with a long call answers it, a stopped or deadlocked
    // one does not.
    answers_.probe_sent();
    g_dbus_connection_call(
        connection_->bus.get(), SERVICE_BUS_NAME, SERVICE_OBJECT_PATH, PEER_INTERFACE, "Ping", nullptr, nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(timings_.unanswered_alarm.count()), probes_.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) noexcept {
            GError* raw_error = nullptr;
            VariantPtr reply = take_variant(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error));
            ErrorPtr error{raw_error};
            // Cancelled: the cycle that sent it is over, and so may be the link.
            if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED))
                return;
            auto* link = static_cast<ServiceLink*>(data);
            link->answers_.probe_ended();
            if (reply)
                link->note_life();
        },
        this);
}

}  // namespace murmel
