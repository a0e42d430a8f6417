/*
 * Connects privately to the session bus by running a main context until an asynchronous connect
 * finishes or a time limit passes, keeps one signal subscription whose handler can be switched off
 * while the bus still holds it, and takes down a connection cycle's parts in order. The connect
 * result goes into a record shared by the waiting loop and the completion callback, so the
 * callback can still write into it after the wait has given up. A subscription likewise shares its
 * handler with the bus through a heap-held shared_ptr, which the bus frees through release.
 */
#include "dbus_connection.hh"

#include "dbus_calls.hh"

namespace murmel {

namespace {

struct ConnectAttempt {
    bool done = false;
    RefPtr<GDBusConnection> connection;
    ErrorPtr error;
};

void on_connected(GObject*, GAsyncResult* result, gpointer data) noexcept
{
    // Takes ownership of the heap copy made for this call, so it is freed exactly once, here; the
    // record outlives it while the waiter still holds its own copy.
    std::unique_ptr<std::shared_ptr<ConnectAttempt>> attempt{static_cast<std::shared_ptr<ConnectAttempt>*>(data)};
    GError* raw_error = nullptr;
    (*attempt)->connection = take_ref(g_dbus_connection_new_for_address_finish(result, &raw_error));
    (*attempt)->error.reset(raw_error);
    (*attempt)->done = true;
}

}  // namespace

std::string session_bus_address()
{
    std::string address = to_string(g_getenv("DBUS_SESSION_BUS_ADDRESS"));
    // An empty variable falls back to the socket named "bus" in the runtime directory.
    if (address.empty()) {
        CharPtr socket{g_build_filename(g_get_user_runtime_dir(), "bus", nullptr)};
        // Escaped so that characters with meaning in address syntax survive inside the path value.
        CharPtr escaped{g_dbus_address_escape_value(socket.get())};
        address = std::string{"unix:path="} + escaped.get();
    }
    return address;
}

RefPtr<GDBusConnection> connect_session_bus(GMainContext* context, const std::string& address,
                                            std::chrono::milliseconds limit, std::string& failure)
{
    auto attempt = std::make_shared<ConnectAttempt>();
    RefPtr<GCancellable> cancellable = take_ref(g_cancellable_new());
    g_dbus_connection_new_for_address(address.c_str(),
                                      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                                           | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                      nullptr, cancellable.get(), &on_connected,
                                      new std::shared_ptr<ConnectAttempt>{attempt});
    bool gave_up = false;
    // The timer only raises a flag; the loop below rechecks it after each dispatch.
    TimeoutSource limit_timer{limit, [&gave_up] {
        gave_up = true;
        return false;
    }};
    while (!attempt->done && !gave_up)
        g_main_context_iteration(context, TRUE);
    // Checking done first means a completion that arrives in the same pass as the timeout is still
    // used.
    if (!attempt->done) {
        // The attempt finishes on its own later and finds nobody waiting.
        g_cancellable_cancel(cancellable.get());
        failure = timed_out_description(limit);
        return nullptr;
    }
    if (!attempt->connection) {
        // A missing connection with no error gives an empty failure text.
        failure = attempt->error ? attempt->error->message : "";
        return nullptr;
    }
    g_dbus_connection_set_exit_on_close(attempt->connection.get(), FALSE);
    return std::move(attempt->connection);
}

SignalSubscription::SignalSubscription(GDBusConnection* connection, const char* sender, const char* interface,
                                       const char* member, const char* path, const char* arg0, Handler on_signal)
    : connection_{make_ref(connection)}, handler_{std::make_shared<Handler>(std::move(on_signal))}
{
    // The bus gets its own copy of the shared pointer, freed by release once the subscription
    // goes.
    id_ = g_dbus_connection_signal_subscribe(connection, sender, interface, member, path, arg0,
                                             G_DBUS_SIGNAL_FLAGS_NONE, &SignalSubscription::on_signal,
                                             new std::shared_ptr<Handler>{handler_}, &SignalSubscription::release);
}

SignalSubscription::~SignalSubscription()
{
    // Unsubscribing may not stop a delivery already queued, so the stored function is emptied as
    // well, and on_signal then returns without calling it.
    if (id_ != 0)
        g_dbus_connection_signal_unsubscribe(connection_.get(), id_);
    *handler_ = nullptr;
}

void SignalSubscription::on_signal(GDBusConnection*, const char*, const char*, const char*, const char*,
                                   GVariant* body, gpointer data) noexcept
{
    Handler& handler = **static_cast<std::shared_ptr<Handler>*>(data);
    if (!handler)
        return;
    // The callback is noexcept and runs from C, so a handler's exception becomes a warning here.
    try {
        handler(body);
    } catch (const std::exception& error) {
        g_warning("a signal of the service could not be handled: %s", error.what());
    }
}

void SignalSubscription::release(gpointer data) noexcept
{
    delete static_cast<std::shared_ptr<Handler>*>(data);
}

Connection::~Connection()
{
    // Subscriptions are dropped explicitly, before the close below, so that they unsubscribe while
    // the connection is still open.
    state_changed.reset();
    transcript.reset();
    recording.reset();
    owner_changes.reset();
    if (!bus)
        return;
    if (closed_handler != 0)
        g_signal_handler_disconnect(bus.get(), closed_handler);
    // A connection the bus already closed is not closed again; close errors are ignored.
    if (!closed)
        g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
}

}  // namespace murmel
