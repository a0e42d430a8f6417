// Asking the user's service manager to restart the service. Requests that
// come while it is carried out join it, and commands wait until the
// service's name has changed hands.
#include "dbus_link.hh"
#include "translation.hh"

namespace murmel {

namespace {

bool is_restart(const ServiceCommand& command)
{
    return std::holds_alternative<command::RestartService>(command);
}

}  // namespace

void ServiceLink::restart_service(Connection& connection)
{
    send(event::Toast{_("Restarting service…")});
    restart_until_ = LinkClock::now() + timings_.restart_limit;
    restart_seen_new_owner_ = false;
    drop_rest_of_command_ = true;
    // The reply names the restart job, which nothing here follows. The
    // service's silence is not systemd's: this call is not watched.
    CallResult result = call_and_wait(connection.bus.get(), SYSTEMD_BUS_NAME, SYSTEMD_OBJECT_PATH,
                                      SYSTEMD_MANAGER_INTERFACE, "RestartUnit",
                                      g_variant_new("(ss)", SERVICE_UNIT, "replace"), nullptr, false);
    if (!result) {
        /* Translators: {} says why, in the words of the system */
        report_failure(translated_format("Restart failed: {}", result.failure.description));
        end_restart();
    }
}

void ServiceLink::absorb_restart_requests()
{
    while (commands_.try_receive_first(&is_restart)) {
    }
}

void ServiceLink::end_restart()
{
    absorb_restart_requests();
    restart_until_.reset();
    restart_seen_new_owner_ = false;
}

}  // namespace murmel
