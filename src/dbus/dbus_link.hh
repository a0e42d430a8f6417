// The service link's inner class, shared by the files that hold its jobs:
//   dbus_worker.cpp    the thread and the connection cycle
//   dbus_calls.cpp     one call: its limit, its message, its reply
//   dbus_waiting.cpp   waiting for a reply: the limit, the hang watch, a restart that cannot wait
//   dbus_refresh.cpp   fetching everything the UI shows
//   dbus_serve.cpp     serving signals and commands in their order
//   dbus_commands.cpp  one command's calls and events
//   dbus_restart.cpp   asking systemd to restart the service
#pragma once

#include "dbus_calls.hh"
#include "dbus_connection.hh"
#include "dbus_liveness.hh"
#include "dbus_messages.hh"
#include "dbus_names.hh"

#include <gio/gio.h>

#include <chrono>
#include <memory>

namespace murmel {

class ServiceLink {
public:
    ServiceLink(EventSender events, CommandReceiver commands, const ServiceLinkTimings& timings,
                GMainContext* context);
    ServiceLink(const ServiceLink&) = delete;
    ServiceLink& operator=(const ServiceLink&) = delete;

    // The connection cycle, until the UI has gone.
    void run();

private:
    void send(ServiceEvent event) { events_.send(std::move(event)); }
    // Sleeps on the worker's loop; false when the UI has gone meanwhile.
    bool wait(std::chrono::milliseconds duration);
    std::unique_ptr<SignalStream> subscribe_service_signal(Connection& connection, const char* member);

    // Waiting for replies (dbus_waiting.cpp).
    CallResult call(Connection& connection, const char* method, GVariant* arguments, const char* reply_type);
    // A call to `destination`; `watched`: its silence counts as the
    // service's (not so for systemd's).
    CallResult call_and_wait(GDBusConnection* bus, const char* destination, const char* path,
                             const char* interface, const char* method, GVariant* arguments,
                             const char* reply_type, bool watched);
    void note_life();
    void check_liveness();
    void send_probe();

    // Fetches (dbus_refresh.cpp).
    bool refresh_all(Connection& connection);
    void fetch_history(Connection& connection);
    void fetch_snippets(Connection& connection);
    void call_account_method(Connection& connection, const char* method, GVariant* arguments);

    // Serving (dbus_serve.cpp): true when the connection must be rebuilt,
    // false when the UI has gone.
    bool serve(Connection& connection);

    // Commands (dbus_commands.cpp): true when the connection must be rebuilt.
    bool handle_command(Connection& connection, const ServiceCommand& command);
    void set_status_setting(Connection& connection, const char* method, GVariant* arguments);
    bool call_without_reply(Connection& connection, const char* method, GVariant* arguments);
    void toast_failure(const char* method, const CallResult& result);

    // Restart (dbus_restart.cpp).
    void restart_service(Connection& connection);

    EventSender events_;
    CommandReceiver commands_;
    ServiceLinkTimings timings_;
    GMainContext* context_;

    /* For the connection cycle under way */
    Connection* connection_ = nullptr;      // borrowed: the cycle's own, while it serves
    bool restart_requested_ = false;        // a restart cut in: drop what waits, rebuild
    bool restarting_ = false;               // inside restart_service
    AnswerWatch answers_;
    // Cancelled when the cycle ends, so that a ping's late answer finds nothing.
    RefPtr<GCancellable> probes_;
    TimeoutSource liveness_tick_;
};

}  // namespace murmel
