// What one connection cycle of the service link holds: the session bus
// connection, the service's proxy and the signal streams, dropped together.
#pragma once

#include "glib_glue.hh"

#include <gio/gio.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace murmel {

// The session bus as the standard locates it: the environment, else the
// "bus" socket in the user's runtime directory. A private connection, so
// that dropping it really closes it and losing it does not end the process.
// On failure, null and `failure` says why.
RefPtr<GDBusConnection> connect_session_bus(std::string& failure);

RefPtr<GDBusProxy> make_proxy(GDBusConnection* connection, const char* name, const char* path,
                              const char* interface, std::string& failure);

// The bodies of one subscribed signal, queued as they arrive until the
// worker serves them. An absent stream never has anything pending.
// `on_arrival` runs on the worker's loop as each body is queued.
class SignalStream {
public:
    SignalStream(GDBusConnection* connection, const char* sender, const char* interface, const char* member,
                 const char* path, const char* arg0, std::function<void()> on_arrival);
    SignalStream(const SignalStream&) = delete;
    SignalStream& operator=(const SignalStream&) = delete;
    ~SignalStream();

    bool subscribed() const { return id_ != 0; }

    VariantPtr take();

private:
    struct Pending {
        std::deque<VariantPtr> bodies;
        std::function<void()> on_arrival;
    };

    static void on_signal(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* body,
                          gpointer data) noexcept;
    static void release(gpointer data) noexcept;

    RefPtr<GDBusConnection> connection_;
    std::shared_ptr<Pending> pending_;
    guint id_ = 0;
};

// Everything that lives for one connection cycle, dropped together:
// members go in reverse order, the streams before the proxy, the proxy
// before the connection, which is closed first so that it really goes.
struct Connection {
    RefPtr<GDBusConnection> bus;
    RefPtr<GDBusProxy> service;
    std::unique_ptr<SignalStream> state_changed;
    std::unique_ptr<SignalStream> transcript;
    std::unique_ptr<SignalStream> recording;
    std::unique_ptr<SignalStream> owner_changes;

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();
};

}  // namespace murmel
