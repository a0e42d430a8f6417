// Waiting for a reply without being stuck behind it: each call has its
// limit, a service silent for too long is reported as not responding, and
// a restart request goes out at once, dropping what waits.
#include "dbus_link.hh"

#include "translation.hh"

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>

namespace murmel {

namespace {

constexpr char PEER_INTERFACE[] = "org.freedesktop.DBus.Peer";

// Filled in by the reply callback; the waiting loop keeps it until then.
struct PendingReply {
    bool done = false;
    RefPtr<GDBusMessage> reply;
    ErrorPtr error;
    std::function<void()> on_done;
};

void on_reply(GObject* source, GAsyncResult* result, gpointer data) noexcept
{
    std::unique_ptr<std::shared_ptr<PendingReply>> pending{static_cast<std::shared_ptr<PendingReply>*>(data)};
    GError* raw_error = nullptr;
    (*pending)->reply = take_ref(
        g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), result, &raw_error));
    (*pending)->error.reset(raw_error);
    (*pending)->done = true;
    if ((*pending)->on_done)
        (*pending)->on_done();
}

std::string dropped_for_restart()
{
    /* Translators: why a call to the dictation service was not made or not waited for */
    return _("dropped for the service's restart");
}

bool is_restart(const ServiceCommand& command)
{
    return std::holds_alternative<command::RestartService>(command);
}

}  // namespace

void ServiceLink::rethrow_callback_failure()
{
    if (std::optional<std::string> failure = std::exchange(callback_failure_, std::nullopt))
        throw std::runtime_error{*failure};
}

CallResult ServiceLink::call(Connection& connection, const char* method, GVariant* arguments,
                             const char* reply_type)
{
    return call_and_wait(connection.bus.get(), SERVICE_BUS_NAME, SERVICE_OBJECT_PATH, SERVICE_INTERFACE, method,
                         arguments, reply_type, true);
}

CallResult ServiceLink::call_and_wait(GDBusConnection* bus, const char* destination, const char* path,
                                      const char* interface, const char* method, GVariant* arguments,
                                      const char* reply_type, bool watched)
{
    RefPtr<GDBusMessage> message = method_call_message(destination, path, interface, method, arguments);
    // Once a restart has cut in, the rest of the command is moot: the
    // service comes back and everything is fetched afresh.
    if (watched && drop_rest_of_command_)
        return failed(dropped_for_restart());
    // The window has gone and its time is up: nothing more goes out.
    if (past_quit_deadline())
        return timed_out(timed_out_description(timings_.quit_limit));
    release_held_signals();

    const std::optional<CallLimit> known_limit = call_limit(method, timings_);
    g_assert(known_limit.has_value());
    const CallLimit limit = *known_limit;
    auto pending = std::make_shared<PendingReply>();
    // Signals that come after the reply wait until its events are sent.
    if (watched)
        pending->on_done = [this] { holding_signals_ = true; };
    RefPtr<GCancellable> cancellable = take_ref(g_cancellable_new());
    g_dbus_connection_send_message_with_reply(bus, message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                              static_cast<int>(limit.limit.count()), nullptr, cancellable.get(),
                                              &on_reply, new std::shared_ptr<PendingReply>{pending});
    if (watched) {
        answers_.call_sent(method, limit.probed, LinkClock::now(), service_owner_);
        keep_checking_liveness();
    }

    bool dropped = false;
    bool gave_up = false;
    while (!pending->done) {
        if (!dropped && watched && !restarting() && connection_ != nullptr) {
            if (commands_.try_receive_first(&is_restart)) {
                restart_service(*connection_);
                g_cancellable_cancel(cancellable.get());
                dropped = true;
            }
        }
        if (!dropped && (ui_gone(), past_quit_deadline())) {
            g_cancellable_cancel(cancellable.get());
            dropped = gave_up = true;
        }
        g_main_context_iteration(context_, TRUE);
    }
    if (watched)
        answers_.call_ended();
    rethrow_callback_failure();

    if (pending->reply != nullptr) {
        // Only the service's own answers show that it lives: not systemd's,
        // nor the bus's error reply for a service that has gone.
        const char* sender = g_dbus_message_get_sender(pending->reply.get());
        if (watched && sender != nullptr && std::strcmp(sender, "org.freedesktop.DBus") != 0)
            note_life();
        return read_reply(method, pending->reply.get(), nullptr, limit.limit, reply_type);
    }
    if (dropped && !gave_up)
        return failed(dropped_for_restart());
    if (gave_up)
        return timed_out(timed_out_description(timings_.quit_limit));
    return read_reply(method, nullptr, pending->error.get(), limit.limit, reply_type);
}

void ServiceLink::note_life()
{
    if (answers_.noted_life(LinkClock::now()))
        life_to_report_ = true;
}

// Told after the events of the reply that showed it: the UI then shows the
// status it just got, never one from before the hang.
void ServiceLink::report_life_if_due()
{
    if (std::exchange(life_to_report_, false))
        send(event::ServiceResponding{});
}

void ServiceLink::on_signal(SignalHandler handler, GVariant* body)
{
    if (holding_signals_) {
        held_signals_.emplace_back(handler, VariantPtr{g_variant_ref(body)});
        return;
    }
    guarded([&] { (this->*handler)(body); });
}

// The reply's events are out: the signals that came after it follow.
void ServiceLink::release_held_signals()
{
    report_life_if_due();
    holding_signals_ = false;
    while (!held_signals_.empty()) {
        auto [handler, body] = std::move(held_signals_.front());
        held_signals_.pop_front();
        (this->*handler)(body.get());
    }
}

void ServiceLink::keep_checking_liveness()
{
    if (liveness_tick_.active())
        return;
    liveness_tick_ = TimeoutSource{timings_.liveness_tick, [this] {
        guarded([this] { check_liveness(); });
        // An idle link sleeps without a timer.
        return callback_failure_ == std::nullopt && answers_.wants_checks();
    }};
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
    // one does not. It goes to the peer the waiting call went to, so that
    // a newcomer on the name cannot answer for a hung one.
    std::string target = answers_.waiting() ? answers_.waiting_on() : service_owner_;
    if (target.empty())
        target = SERVICE_BUS_NAME;
    answers_.probe_sent();
    g_dbus_connection_call(
        connection_->bus.get(), target.c_str(), SERVICE_OBJECT_PATH, PEER_INTERFACE, "Ping", nullptr, nullptr,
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
            if (reply) {
                link->note_life();
                link->report_life_if_due();
            }
        },
        this);
}

}  // namespace murmel
