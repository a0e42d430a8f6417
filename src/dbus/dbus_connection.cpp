#include "dbus_connection.hh"

namespace murmel {

RefPtr<GDBusConnection> connect_session_bus(std::string& failure)
{
    std::string address = to_string(g_getenv("DBUS_SESSION_BUS_ADDRESS"));
    if (address.empty()) {
        CharPtr socket{g_build_filename(g_get_user_runtime_dir(), "bus", nullptr)};
        CharPtr escaped{g_dbus_address_escape_value(socket.get())};
        address = std::string{"unix:path="} + escaped.get();
    }
    GError* raw_error = nullptr;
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
    g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
    return connection;
}

RefPtr<GDBusProxy> make_proxy(GDBusConnection* connection, const char* name, const char* path,
                              const char* interface, std::string& failure)
{
    GError* raw_error = nullptr;
    RefPtr<GDBusProxy> proxy = take_ref(g_dbus_proxy_new_sync(
        connection,
        GDBusProxyFlags(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES | G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS
                        | G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START_AT_CONSTRUCTION),
        nullptr, name, path, interface, nullptr, &raw_error));
    ErrorPtr error{raw_error};
    if (!proxy)
        failure = error->message;
    return proxy;
}

SignalStream::SignalStream(GDBusConnection* connection, const char* sender, const char* interface,
                           const char* member, const char* path, const char* arg0,
                           std::function<void()> on_arrival)
    : connection_{make_ref(connection)}, pending_{std::make_shared<Pending>(Pending{{}, std::move(on_arrival)})}
{
    id_ = g_dbus_connection_signal_subscribe(connection, sender, interface, member, path, arg0,
                                             G_DBUS_SIGNAL_FLAGS_NONE, &SignalStream::on_signal,
                                             new std::shared_ptr<Pending>{pending_}, &SignalStream::release);
}

SignalStream::~SignalStream()
{
    if (id_ != 0)
        g_dbus_connection_signal_unsubscribe(connection_.get(), id_);
    // A body already on its way may still be delivered; it must not reach
    // a link that has moved on.
    pending_->on_arrival = nullptr;
}

VariantPtr SignalStream::take()
{
    if (pending_->bodies.empty())
        return nullptr;
    VariantPtr body = std::move(pending_->bodies.front());
    pending_->bodies.pop_front();
    return body;
}

void SignalStream::on_signal(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* body,
                             gpointer data) noexcept
{
    Pending& pending = **static_cast<std::shared_ptr<Pending>*>(data);
    pending.bodies.emplace_back(g_variant_ref(body));
    if (pending.on_arrival) {
        try {
            pending.on_arrival();
        } catch (...) {
            g_critical("signal arrival handler failed");
        }
    }
}

void SignalStream::release(gpointer data) noexcept
{
    delete static_cast<std::shared_ptr<Pending>*>(data);
}

Connection::~Connection()
{
    if (bus)
        g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
}

}  // namespace murmel
