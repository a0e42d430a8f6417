/*
 * Runs the link to the dictation service on a worker thread. Each cycle connects to the session
 * bus, builds a proxy for the service and subscribes its signals into queued streams, then serves
 * those signals and the UI's commands one at a time. Calls are made synchronously at the message
 * level by call_method, so an error reply's name and message reach the toast text. A Connection
 * holds everything one cycle owns, and a new cycle starts after a failed setup step or a restart
 * request. The link ends once the command queue is disconnected; start_service_link detaches the
 * thread that runs it.
 */
#include "dbus_worker.hh"

#include "glib_glue.hh"

#include <gio/gio.h>

#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>

namespace murmel {
namespace {

// Why a call did not give the reply we wanted.
struct CallFailure {
    // "{error name}: {message}" for an error reply ("no details" without a
    // message), else the D-Bus library's own words.
    std::string description;
    // The error reply's message, when it carried one.
    std::optional<std::string> message;
};

// Success is told only by a non-null reply; on success failure is left default-constructed, so its
// description is empty.
struct CallResult {
    VariantPtr reply;   // the reply's body tuple, on success
    CallFailure failure;

    // Lets `if (CallResult r = call(...))` test and bind in one step, as refresh_all and the
    // command handlers do.
    explicit operator bool() const { return reply != nullptr; }
    // The first value of the reply tuple.
    VariantPtr value() const { return VariantPtr{g_variant_get_child_value(reply.get(), 0)}; }
};

// message is set only for an error reply that carried text, which call_account_method prefers over
// the full description.
CallResult failed(std::string description, std::optional<std::string> message = std::nullopt)
{
    return CallResult{nullptr, CallFailure{std::move(description), std::move(message)}};
}

// The text of an error reply's message: its first string argument, if any.
std::optional<std::string> error_reply_message(GDBusMessage* reply)
{
    // A missing, non-tuple or empty body yields no message, and the caller then writes "no
    // details".
    GVariant* body = g_dbus_message_get_body(reply);
    if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE_TUPLE) || g_variant_n_children(body) == 0)
        return std::nullopt;
    VariantPtr first{g_variant_get_child_value(body, 0)};
    if (!g_variant_is_of_type(first.get(), G_VARIANT_TYPE_STRING))
        return std::nullopt;
    // g_variant_get_string only borrows the variant's text, so it is copied before first releases
    // it on return.
    std::string text = g_variant_get_string(first.get(), nullptr);
    // An empty first string counts as no message: an error reply X.Failed with body ("") gives
    // "X.Failed: no details" and no message.
    if (text.empty())
        return std::nullopt;
    return text;
}

// One method call, waiting for its reply as long as the bus takes. The
// call is made at the message level so that an error reply's name and
// message reach us exactly as the peer sent them. `reply_type` is the
// expected body signature, a reply of another signature being a failure;
// nullptr accepts any reply.
CallResult call_method(GDBusConnection* connection, const char* destination, const char* path,
                       const char* interface, const char* method, GVariant* arguments,
                       const char* reply_type)
{
    RefPtr<GDBusMessage> message = take_ref(g_dbus_message_new_method_call(destination, path, interface, method));
    // The body takes over the floating reference that g_variant_new returns, so callers hand their
    // fresh arguments over without unreffing them.
    if (arguments != nullptr)
        g_dbus_message_set_body(message.get(), arguments);

    GError* raw_error = nullptr;
    // Blocks with G_MAXINT as the timeout, so the call waits as long as the bus takes; the
    // worker's own context is not iterated meanwhile, and arriving signals wait in their streams
    // until serve takes them.
    RefPtr<GDBusMessage> reply = take_ref(g_dbus_connection_send_message_with_reply_sync(
        connection, message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, G_MAXINT, nullptr, nullptr, &raw_error));
    ErrorPtr error{raw_error};
    // Without a reply GLib fills the error, so its message gives the library's own words, such as
    // for a closed connection.
    if (!reply)
        return failed(error->message);

    // At the message level an error reply arrives as a message rather than a GError, which keeps
    // its exact name and body.
    if (g_dbus_message_get_message_type(reply.get()) == G_DBUS_MESSAGE_TYPE_ERROR) {
        std::string name = to_string(g_dbus_message_get_error_name(reply.get()));
        std::optional<std::string> text = error_reply_message(reply.get());
        // For error name N with body ("model missing"), description becomes "N: model missing" and
        // message "model missing".
        return failed(name + ": " + text.value_or("no details"), text);
    }

    GVariant* body = g_dbus_message_get_body(reply.get());
    // A reply without a body counts as the empty tuple "()", which is what call_without_reply
    // expects.
    VariantPtr tuple = body != nullptr ? VariantPtr{g_variant_ref(body)}
                                       : take_variant(g_variant_new_tuple(nullptr, 0));
    // A reply of the wrong signature fails here, e.g. "(s)" where "(b)" was expected, so value()
    // never reads a child of the wrong type.
    if (reply_type != nullptr && !g_variant_is_of_type(tuple.get(), G_VARIANT_TYPE(reply_type))) {
        CharPtr text{g_strdup_printf("Method “%s” returned type “%s”, but expected “%s”", method,
                                     g_variant_get_type_string(tuple.get()), reply_type)};
        return failed(text.get());
    }
    return CallResult{std::move(tuple), {}};
}

// The proxy only supplies connection, name, path and interface; the call itself goes through
// call_method rather than the proxy's own calls.
CallResult call_proxy(GDBusProxy* proxy, const char* method, GVariant* arguments, const char* reply_type)
{
    return call_method(g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy),
                       g_dbus_proxy_get_object_path(proxy), g_dbus_proxy_get_interface_name(proxy),
                       method, arguments, reply_type);
}

// The session bus as the standard locates it: the environment, else the
// "bus" socket in the user's runtime directory. A private connection, so
// that dropping it really closes it and losing it does not end the process.
RefPtr<GDBusConnection> connect_session_bus(std::string& failure)
{
    // An empty address falls back to the "bus" socket in the user's runtime directory.
    std::string address = to_string(g_getenv("DBUS_SESSION_BUS_ADDRESS"));
    if (address.empty()) {
        CharPtr socket{g_build_filename(g_get_user_runtime_dir(), "bus", nullptr)};
        // The path is escaped for D-Bus address syntax, so unusual characters in the runtime
        // directory still give a valid "unix:path=" address.
        CharPtr escaped{g_dbus_address_escape_value(socket.get())};
        address = std::string{"unix:path="} + escaped.get();
    }
    GError* raw_error = nullptr;
    // MESSAGE_BUS_CONNECTION makes GLib register with the bus after authentication, giving the
    // connection a unique name so that it can make calls and receive signals.
    RefPtr<GDBusConnection> connection = take_ref(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                             | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw_error));
    ErrorPtr error{raw_error};
    if (!connection) {
        failure = error->message;
        return nullptr;
    }
    // With exit-on-close off, losing the bus never ends the process.
    g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
    return connection;
}

RefPtr<GDBusProxy> make_proxy(GDBusConnection* connection, const char* name, const char* path,
                              const char* interface, std::string& failure)
{
    GError* raw_error = nullptr;
    // With properties, signal connections and auto-start all off, construction starts nothing and
    // still succeeds while the service is absent.
    RefPtr<GDBusProxy> proxy = take_ref(g_dbus_proxy_new_sync(
        connection,
        GDBusProxyFlags(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES | G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS
                        | G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START_AT_CONSTRUCTION),
        nullptr, name, path, interface, nullptr, &raw_error));
    ErrorPtr error{raw_error};
    // failure is written only when construction fails; callers test the returned pointer.
    if (!proxy)
        failure = error->message;
    return proxy;
}

// The bodies of one subscribed signal, queued as they arrive until the
// worker serves them. An absent stream never has anything pending.
class SignalStream {
public:
    // A default stream has no queue, so take always returns nullptr.
    SignalStream() = default;
    SignalStream(GDBusConnection* connection, const char* sender, const char* interface,
                 const char* member, const char* path, const char* arg0)
        : connection_{make_ref(connection)}, pending_{std::make_shared<std::deque<VariantPtr>>()}
    {
        // GLib holds its own heap copy of the shared_ptr, deleted by release when it drops the
        // subscription, so the queue stays alive for a callback still pending after the stream is
        // destroyed.
        id_ = g_dbus_connection_signal_subscribe(
            connection, sender, interface, member, path, arg0, G_DBUS_SIGNAL_FLAGS_NONE,
            &SignalStream::on_signal, new std::shared_ptr<std::deque<VariantPtr>>{pending_},
            &SignalStream::release);
    }
    // A copy would unsubscribe the same id a second time.
    SignalStream(const SignalStream&) = delete;
    SignalStream& operator=(const SignalStream&) = delete;
    ~SignalStream()
    {
        // An id of 0 means subscribing failed and there is nothing to unsubscribe.
        if (id_ != 0)
            g_dbus_connection_signal_unsubscribe(connection_.get(), id_);
    }

    bool subscribed() const { return id_ != 0; }

    // Bodies come out in arrival order; nullptr means nothing is pending.
    VariantPtr take()
    {
        if (!pending_ || pending_->empty())
            return nullptr;
        VariantPtr body = std::move(pending_->front());
        pending_->pop_front();
        return body;
    }

private:
    // Runs on the context that was thread-default at subscribe time, the worker's, the same thread
    // that calls take, so the queue needs no lock.
    static void on_signal(GDBusConnection*, const char*, const char*, const char*, const char*,
                          GVariant* body, gpointer data) noexcept
    {
        (*static_cast<std::shared_ptr<std::deque<VariantPtr>>*>(data))->emplace_back(g_variant_ref(body));
    }

    static void release(gpointer data) noexcept
    {
        delete static_cast<std::shared_ptr<std::deque<VariantPtr>>*>(data);
    }

    // A reference of its own keeps the connection valid for the unsubscribe in the destructor.
    RefPtr<GDBusConnection> connection_;
    std::shared_ptr<std::deque<VariantPtr>> pending_;
    guint id_ = 0;
};

// Everything that lives for one connection cycle, dropped together:
// members go in reverse order, the streams before the proxy, the proxy
// before the connection, which is closed first so that it really goes.
struct Connection {
    // Declared first so that it is destroyed last, after the streams and the proxy that use it.
    RefPtr<GDBusConnection> bus;
    RefPtr<GDBusProxy> service;
    std::unique_ptr<SignalStream> state_changed;
    std::unique_ptr<SignalStream> transcript;
    std::unique_ptr<SignalStream> recording;
    std::unique_ptr<SignalStream> owner_changes;

    // The body runs before any member is destroyed, so the bus is closed before the streams
    // unsubscribe.
    ~Connection()
    {
        if (bus)
            g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    }
};

// Owns one worker's loop: it builds a Connection, refreshes the UI, serves, and repeats until the
// UI's command senders are gone.
class ServiceLink {
public:
    ServiceLink(EventSender events, CommandReceiver commands, const ServiceLinkTimings& timings,
                GMainContext* context)
        : events_{std::move(events)}, commands_{std::move(commands)}, timings_{timings}, context_{context}
    {
        // A command sent from the UI thread wakes the worker's blocking g_main_context_iteration
        // so it is served without delay.
        commands_.set_wake([context] { g_main_context_wakeup(context); });
    }

    // The connection cycle, until the UI has gone.
    void run()
    {
        while (true) {
            // A fresh Connection on each pass; `continue` or the end of the pass drops it, closing
            // its bus.
            Connection connection;
            std::string failure;

            connection.bus = connect_session_bus(failure);
            if (!connection.bus) {
                send(event::ServiceAvailable{false});
                send(event::Toast{"D-Bus unavailable: " + failure});
                // wait returns false once the UI is gone, which ends run.
                if (!wait(timings_.bus_retry))
                    return;
                continue;
            }

            connection.service = make_proxy(connection.bus.get(), SERVICE_BUS_NAME, SERVICE_OBJECT_PATH,
                                             SERVICE_INTERFACE, failure);
            if (!connection.service) {
                send(event::ServiceAvailable{false});
                send(event::Toast{"Proxy creation failed: " + failure});
                if (!wait(timings_.subscribe_retry))
                    return;
                continue;
            }

            // Only the StateChanged subscription is checked; its failure retries the whole cycle
            // after subscribe_retry.
            connection.state_changed = subscribe_service_signal(connection, "StateChanged");
            if (!connection.state_changed->subscribed()) {
                send(event::Toast{"Signal subscribe failed: could not subscribe to StateChanged"});
                if (!wait(timings_.subscribe_retry))
                    return;
                continue;
            }
            connection.transcript = subscribe_service_signal(connection, "Transcript");
            connection.recording = subscribe_service_signal(connection, "Recording");
            // The arg0 filter limits NameOwnerChanged to the service's name.
            connection.owner_changes = std::make_unique<SignalStream>(
                connection.bus.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                "/org/freedesktop/DBus", SERVICE_BUS_NAME);

            // Availability here is whether GetStatus answered during the refresh.
            send(event::ServiceAvailable{refresh_all(connection)});

            // false from serve means the UI is gone; true means a restart asks for a new
            // connection.
            if (!serve(connection))
                return;

            // After a restart request: let the service go down, report it,
            // and give it a moment before connecting afresh.
            if (!wait(timings_.restart_settle))
                return;
            // The old Connection stays open through both pauses and is closed only when this pass
            // ends.
            send(event::ServiceAvailable{false});
            if (!wait(timings_.restart_reconnect))
                return;
        }
    }

private:
    std::unique_ptr<SignalStream> subscribe_service_signal(Connection& connection, const char* member)
    {
        return std::make_unique<SignalStream>(connection.bus.get(), SERVICE_BUS_NAME, SERVICE_INTERFACE,
                                              member, SERVICE_OBJECT_PATH, nullptr);
    }

    void send(ServiceEvent event) { events_.send(std::move(event)); }

    // Sleeps on the worker's loop; false when the UI has gone meanwhile.
    bool wait(std::chrono::milliseconds duration)
    {
        // The timer callback returns false so its source goes away after firing once.
        bool elapsed = false;
        TimeoutSource timer{duration, [&elapsed] {
            elapsed = true;
            return false;
        }};
        while (!elapsed) {
            // Checked before each blocking iteration, so a gone UI ends the pause early.
            if (commands_.disconnected())
                return false;
            g_main_context_iteration(context_, TRUE);
        }
        return true;
    }

    // Signals first, in a fixed order, then commands, one thing at a time.
    // Returns true when the connection must be rebuilt, false when the UI
    // has gone.
    bool serve(Connection& connection)
    {
        while (true) {
            // Dispatches all that is ready without blocking, so each signal that arrived is queued
            // before the choice below.
            while (g_main_context_iteration(context_, FALSE)) {
            }

            // Each handled item goes back to the top, so StateChanged is drained before
            // Transcript, Recording and owner changes, and a command runs only when all four
            // streams are empty.
            if (VariantPtr body = connection.state_changed->take()) {
                if (g_variant_is_of_type(body.get(), G_VARIANT_TYPE("(a{sv})"))) {
                    VariantPtr dictionary{g_variant_get_child_value(body.get(), 0)};
                    send(event::Status{decode_status(dictionary.get())});
                }
                continue;
            }
            if (VariantPtr body = connection.transcript->take()) {
                if (g_variant_is_of_type(body.get(), G_VARIANT_TYPE("(dsdds)")))
                    send(event::Transcript{decode_entry(body.get())});
                continue;
            }
            if (VariantPtr body = connection.recording->take()) {
                if (g_variant_is_of_type(body.get(), G_VARIANT_TYPE("(b)"))) {
                    gboolean recording = FALSE;
                    g_variant_get(body.get(), "(b)", &recording);
                    send(event::Recording{recording != FALSE});
                }
                continue;
            }
            if (VariantPtr body = connection.owner_changes->take()) {
                if (g_variant_is_of_type(body.get(), G_VARIANT_TYPE("(sss)"))) {
                    const char* new_owner = nullptr;
                    g_variant_get(body.get(), "(&s&s&s)", nullptr, nullptr, &new_owner);
                    // An empty new owner means the name was released, e.g. while the service
                    // restarts.
                    if (new_owner[0] != '\0') {
                        send(event::ServiceAvailable{true});
                        // The refresh result is ignored; availability has already been sent as
                        // true.
                        refresh_all(connection);
                    } else {
                        send(event::ServiceAvailable{false});
                    }
                }
                continue;
            }
            if (std::optional<ServiceCommand> command = commands_.try_receive()) {
                // Only a restart returns true here, which ends serve and rebuilds the connection.
                if (handle_command(connection, *command))
                    return true;
                continue;
            }
            if (commands_.disconnected())
                return false;
            // Blocks until a signal, a timer or a command's wake-up arrives.
            g_main_context_iteration(context_, TRUE);
        }
    }

    CallResult call(Connection& connection, const char* method, GVariant* arguments, const char* reply_type)
    {
        return call_proxy(connection.service.get(), method, arguments, reply_type);
    }

    // Fetches everything the UI shows, one call after another. Only the
    // status tells whether the service answers.
    bool refresh_all(Connection& connection)
    {
        // Only GetStatus sets this; failures of the other fetches are silent.
        bool answered = false;
        if (CallResult result = call(connection, "GetStatus", nullptr, "(a{sv})")) {
            send(event::Status{decode_status(result.value().get())});
            answered = true;
        }
        if (CallResult result = call(connection, "ListModels", nullptr, "(a(sss))"))
            send(event::Models{decode_models(result.value().get())});
        fetch_history(connection);
        fetch_snippets(connection);
        // Through call_account_method, whose failure for GetAccount shows no toast.
        call_account_method(connection, "GetAccount", nullptr);
        if (CallResult result = call(connection, "GetKeepRecordings", nullptr, "(b)"))
            send(event::KeepRecordings{g_variant_get_boolean(result.value().get()) != FALSE});
        return answered;
    }

    void fetch_history(Connection& connection)
    {
        if (CallResult result = call(connection, "GetHistory", nullptr, "(a(dsdds))"))
            send(event::History{decode_history(result.value().get())});
    }

    void fetch_snippets(Connection& connection)
    {
        if (CallResult result = call(connection, "ListSnippets", nullptr, "(a(ss))"))
            send(event::Snippets{decode_snippets(result.value().get())});
    }

    // Account failures speak for themselves: the service's message alone.
    // A service without accounts simply has no GetAccount.
    void call_account_method(Connection& connection, const char* method, GVariant* arguments)
    {
        CallResult result = call(connection, method, arguments, "(a{sv})");
        if (result)
            send(event::Account{decode_account(result.value().get())});
        else if (std::string_view{method} != "GetAccount")
            send(event::Toast{result.failure.message.value_or(result.failure.description)});
    }

    void set_status_setting(Connection& connection, const char* method, GVariant* arguments)
    {
        // Each setter answers with the new status, sent as a Status event so the UI shows what the
        // service accepted.
        if (CallResult result = call(connection, method, arguments, "(a{sv})"))
            send(event::Status{decode_status(result.value().get())});
        else
            toast_failure(method, result);
    }

    // A call with no reply value; true when it succeeded, else the toast.
    bool call_without_reply(Connection& connection, const char* method, GVariant* arguments)
    {
        // Expects the empty tuple; a reply of any other signature counts as a failure.
        CallResult result = call(connection, method, arguments, "()");
        if (!result)
            toast_failure(method, result);
        return bool(result);
    }

    void toast_failure(const char* method, const CallResult& result)
    {
        // Example: "SetModel: " followed by the error name and message built in call_method.
        send(event::Toast{std::string{method} + ": " + result.failure.description});
    }

    // Returns true when the connection must be rebuilt, which only a
    // restart asks for.
    bool handle_command(Connection& connection, const ServiceCommand& command)
    {
        // Handled before the visit because only it asks the caller to rebuild the connection.
        if (std::holds_alternative<command::RestartService>(command)) {
            restart_service(connection);
            return true;
        }
        std::visit(overloaded{
            [&](const command::SetModel& c) {
                set_status_setting(connection, "SetModel", g_variant_new("(s)", c.model.c_str()));
            },
            [&](const command::SetDevice& c) {
                set_status_setting(connection, "SetDevice", g_variant_new("(s)", c.device.c_str()));
            },
            [&](const command::SetComputeType& c) {
                set_status_setting(connection, "SetComputeType", g_variant_new("(s)", c.compute_type.c_str()));
            },
            [&](const command::SetBeamSize& c) {
                set_status_setting(connection, "SetBeamSize", g_variant_new("(i)", c.beam_size));
            },
            [&](const command::SetLanguage& c) {
                set_status_setting(connection, "SetLanguage", g_variant_new("(s)", c.language.c_str()));
            },
            [&](const command::SetFillerWordRemoval& c) {
                call_without_reply(connection, "SetFillerWordRemoval", g_variant_new("(b)", c.enabled));
            },
            [&](const command::SetSnippet& c) {
                // Snippets are fetched again only after SetSnippet succeeded, so the UI shows the
                // service's own list.
                if (call_without_reply(connection, "SetSnippet",
                                       g_variant_new("(ss)", c.trigger.c_str(), c.expansion.c_str())))
                    fetch_snippets(connection);
            },
            [&](const command::DeleteSnippet& c) {
                if (call_without_reply(connection, "DeleteSnippet", g_variant_new("(s)", c.trigger.c_str())))
                    fetch_snippets(connection);
            },
            [&](const command::SignIn& c) {
                call_account_method(connection, "SignIn",
                                    g_variant_new("(ssb)", c.email.c_str(), c.password.c_str(), c.create_account));
            },
            [&](const command::SignOut&) {
                call_account_method(connection, "SignOut", nullptr);
            },
            [&](const command::SetSync& c) {
                call_account_method(connection, "SetSync", g_variant_new("(b)", c.enabled));
            },
            [&](const command::CorrectTranscript& c) {
                if (call_without_reply(connection, "CorrectTranscript",
                                       g_variant_new("(ds)", c.timestamp, c.text.c_str())))
                    send(event::Toast{"Correction saved for your voice model"});
            },
            [&](const command::SetKeepRecordings& c) {
                // The UI learns the new value only after the service accepted it.
                if (call_without_reply(connection, "SetKeepRecordings", g_variant_new("(b)", c.keep)))
                    send(event::KeepRecordings{c.keep});
            },
            [&](const command::DeleteRecordings&) {
                // The reply carries the count of deleted recordings as "(u)"; history is fetched
                // afresh afterwards.
                CallResult result = call(connection, "DeleteRecordings", nullptr, "(u)");
                if (!result) {
                    toast_failure("DeleteRecordings", result);
                    return;
                }
                send(event::Toast{"Deleted " + std::to_string(g_variant_get_uint32(result.value().get()))
                                  + " recordings"});
                fetch_history(connection);
            },
            [](const command::RestartService&) {},   // handled above
            [&](const command::RefreshAll&) {
                refresh_all(connection);
            },
        }, command);
        return false;
    }

    // Asks the user's service manager to restart the unit. Whatever the
    // outcome, the connection is rebuilt afterwards.
    void restart_service(Connection& connection)
    {
        send(event::Toast{"Restarting service…"});
        std::string failure;
        // systemd's manager reached on the same session bus as the service.
        RefPtr<GDBusProxy> systemd = make_proxy(connection.bus.get(), SYSTEMD_BUS_NAME, SYSTEMD_OBJECT_PATH,
                                                SYSTEMD_MANAGER_INTERFACE, failure);
        if (!systemd) {
            send(event::Toast{"Restart failed: " + failure});
            return;
        }
        // The reply names the restart job, which nothing here follows.
        CallResult result = call_proxy(systemd.get(), "RestartUnit",
                                       g_variant_new("(ss)", SERVICE_UNIT, "replace"), nullptr);
        // Either way, handle_command returns true, so the connection is rebuilt.
        if (!result)
            send(event::Toast{"Restart failed: " + result.failure.description});
    }

    EventSender events_;
    CommandReceiver commands_;
    ServiceLinkTimings timings_;
    // Not owned: run_service_link creates the context and outlives the link.
    GMainContext* context_;
};

// Carries the queue ends from the starting thread to the worker; the worker frees it.
struct WorkerStart {
    EventSender events;
    CommandReceiver commands;
};

gpointer run_worker_thread(gpointer data) noexcept
{
    // Adopting the pointer frees the record however run_service_link ends.
    std::unique_ptr<WorkerStart> start{static_cast<WorkerStart*>(data)};
    try {
        run_service_link(std::move(start->events), std::move(start->commands));
    } catch (const std::exception& error) {
        // An exception ends the worker for good; the thread then returns and sends no more events.
        g_critical("service link ended: %s", error.what());
    }
    return nullptr;
}

}  // namespace

// Pushing a new context as thread default makes every subscription and timer of the link dispatch
// on this thread.
void run_service_link(EventSender events, CommandReceiver commands, const ServiceLinkTimings& timings)
{
    MainContextPtr context{g_main_context_new()};
    g_main_context_push_thread_default(context.get());
    {
        // The link, and with it the last Connection, is destroyed before the context is drained.
        ServiceLink link{std::move(events), std::move(commands), timings, context.get()};
        link.run();
    }
    // Let the unsubscribed streams release what they still hold.
    while (g_main_context_iteration(context.get(), FALSE)) {
    }
    // Pop only after draining, so release callbacks ran on this context.
    g_main_context_pop_thread_default(context.get());
}

void start_service_link(EventSender events, CommandReceiver commands)
{
    // Heap-allocated because the new thread outlives this call; run_worker_thread deletes it.
    auto* start = new WorkerStart{std::move(events), std::move(commands)};
    GError* raw_error = nullptr;
    GThread* thread = g_thread_try_new("dbus-worker", &run_worker_thread, start, &raw_error);
    // g_error aborts the process, so a failed spawn never returns.
    if (thread == nullptr)
        g_error("spawn dbus thread: %s", raw_error->message);
    // Dropping this reference detaches the thread; nothing joins it.
    g_thread_unref(thread);   // detached: it lives as long as the process
}

}  // namespace murmel
