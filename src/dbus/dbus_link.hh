// The service link's inner class, shared by the files that hold its jobs:
//   dbus_worker.cpp    the thread and the connection cycle
//   dbus_calls.cpp     one call: its limit, its message, its reply
//   dbus_waiting.cpp   waiting for a reply: the limit, the hang watch, a restart that cannot wait
//   dbus_refresh.cpp   fetching everything the UI shows
//   dbus_serve.cpp     signals as they come, commands one at a time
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
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace murmel {

// The service method a command calls first, or nullptr for the commands
// that change no setting (RefreshAll, RestartService).
const char* command_method(const ServiceCommand& command);

class ServiceLink {
public:
    ServiceLink(EventSender events, CommandReceiver commands, std::string bus_address,
                const ServiceLinkTimings& timings, GMainContext* context);
    ServiceLink(const ServiceLink&) = delete;
    ServiceLink& operator=(const ServiceLink&) = delete;

    // The connection cycle, until the UI has gone and what it queued is
    // delivered or given up. Returns the failures the UI could no longer
    // be told of.
    std::vector<std::string> run();

private:
    // How serving one connection ended.
    enum class ServeEnd { UiGone, ConnectionLost };

    void send(ServiceEvent event);
    // A failure the user must learn of: a toast, or once the window has
    // gone, a line of the report at exit.
    void report_failure(std::string text);
    // Sleeps on the worker's loop; false when the UI has gone meanwhile.
    bool wait(std::chrono::milliseconds duration);
    void subscribe(Connection& connection);
    void look_up_service_owner(Connection& connection);

    // Once every command sender is gone: when what is left must be given up.
    bool ui_gone();
    bool past_quit_deadline() const;

    // Waiting for replies (dbus_waiting.cpp).
    CallResult call(Connection& connection, const char* method, GVariant* arguments, const char* reply_type);
    // A call to `destination`; `watched`: its silence counts as the
    // service's (not so for systemd's or the bus's).
    CallResult call_and_wait(GDBusConnection* bus, const char* destination, const char* path,
                             const char* interface, const char* method, GVariant* arguments,
                             const char* reply_type, bool watched);
    void note_life();
    void report_life_if_due();
    using SignalHandler = void (ServiceLink::*)(GVariant* body);
    void on_signal(SignalHandler handler, GVariant* body);
    void release_held_signals();
    void check_liveness();
    void keep_checking_liveness();
    void send_probe();

    // Signals (dbus_serve.cpp), handled as they arrive.
    void on_state_changed(GVariant* body);
    void on_transcript(GVariant* body);
    void on_recording(GVariant* body);
    void on_owner_changed(GVariant* body);
    void on_connection_closed(Connection& connection);

    // Fetches (dbus_refresh.cpp).
    bool refresh_all(Connection& connection);
    // False when the call ran out of time.
    bool fetch_history(Connection& connection);
    bool fetch_snippets(Connection& connection);
    void call_account_method(Connection& connection, const char* method, GVariant* arguments);

    // Serving (dbus_serve.cpp).
    ServeEnd serve(Connection& connection);

    // Commands (dbus_commands.cpp).
    void handle_command(Connection& connection, const ServiceCommand& command);
    void set_status_setting(Connection& connection, const char* method, GVariant* arguments);
    bool call_without_reply(Connection& connection, const char* method, GVariant* arguments);
    void toast_failure(const char* method, const CallResult& result);

    // Restart (dbus_restart.cpp).
    void restart_service(Connection& connection);
    bool restarting() const { return restart_until_.has_value(); }
    void absorb_restart_requests();
    void end_restart();

    EventSender events_;
    CommandReceiver commands_;
    std::string bus_address_;
    ServiceLinkTimings timings_;
    GMainContext* context_;

    /* For the connection cycle under way */
    Connection* connection_ = nullptr;      // borrowed: the cycle's own, while it serves
    // The service's unique name on the bus, when it has one: pings go to
    // the owner a waiting call went to, never to a newcomer.
    std::string service_owner_;
    bool refresh_due_ = false;              // the service's name gained an owner
    AnswerWatch answers_;
    bool life_to_report_ = false;           // answered after a reported hang; told after the reply's events
    // A reply has come whose events are not yet sent: signals that follow
    // it wait here, so that the UI learns everything in the order it came.
    bool holding_signals_ = false;
    std::deque<std::pair<SignalHandler, VariantPtr>> held_signals_;
    // Cancelled when the cycle ends, so that a ping's late answer finds nothing.
    RefPtr<GCancellable> probes_;
    TimeoutSource liveness_tick_;           // only while a call waits or a hang is shown

    /* A restart under way: from the request until the name changes hands */
    std::optional<LinkClock::time_point> restart_until_;
    bool restart_seen_new_owner_ = false;
    bool drop_rest_of_command_ = false;     // a restart cut into a command: the rest is moot

    // What went wrong in a callback (a signal, the liveness check), thrown
    // again on the link's own path so that the cycle starts afresh.
    std::optional<std::string> callback_failure_;
    template<typename Function>
    void guarded(Function&& function) noexcept
    {
        try {
            function();
        } catch (const std::exception& error) {
            callback_failure_ = error.what();
        } catch (...) {
            callback_failure_ = "unknown error";
        }
    }
    void rethrow_callback_failure();

    /* After the UI has gone */
    std::optional<LinkClock::time_point> quit_deadline_;
    TimeoutSource quit_timer_;
    std::vector<std::string> undelivered_;
};

}  // namespace murmel
