// What one connection cycle of the service link holds: the session bus
// connection and the signal subscriptions, dropped together.
#pragma once

#include "glib_glue.hh"

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace murmel {

// The session bus's address as the standard locates it: the environment,
// else the "bus" socket in the user's runtime directory. Read on the thread
// that starts the link, before it runs: the environment is no place to
// read from while other threads may change it.
std::string session_bus_address();

// A private connection to the session bus at `address`, so that dropping it
// really closes it and losing it does not end the process. Runs `context`
// until connected, failed, or `limit` passed (a socket that accepts but
// never answers must not hold the link). On failure, null and `failure`
// says why.
RefPtr<GDBusConnection> connect_session_bus(GMainContext* context, const std::string& address,
                                            std::chrono::milliseconds limit, std::string& failure);

// One subscribed signal: `on_signal` gets each body on the worker's loop
// as it arrives, whatever the worker is doing.
class SignalSubscription {
public:
    using Handler = std::function<void(GVariant* body)>;

    SignalSubscription(GDBusConnection* connection, const char* sender, const char* interface,
                       const char* member, const char* path, const char* arg0, Handler on_signal);
    SignalSubscription(const SignalSubscription&) = delete;
    SignalSubscription& operator=(const SignalSubscription&) = delete;
    ~SignalSubscription();

    bool subscribed() const { return id_ != 0; }

private:
    static void on_signal(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* body,
                          gpointer data) noexcept;
    static void release(gpointer data) noexcept;

    RefPtr<GDBusConnection> connection_;
    // Shared with the subscription, which may deliver a body already on its
    // way after unsubscribing: it then finds no handler.
    std::shared_ptr<Handler> handler_;
    guint id_ = 0;
};

// Everything that lives for one connection cycle, dropped together:
// members go in reverse order, the subscriptions before the connection,
// which is closed first so that it really goes.
struct Connection {
    RefPtr<GDBusConnection> bus;
    // Set when the bus closes the connection (its daemon went away).
    bool closed = false;
    gulong closed_handler = 0;
    std::unique_ptr<SignalSubscription> state_changed;
    std::unique_ptr<SignalSubscription> transcript;
    std::unique_ptr<SignalSubscription> recording;
    std::unique_ptr<SignalSubscription> owner_changes;

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();
};

}  // namespace murmel
