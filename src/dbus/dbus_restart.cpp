// Asking the user's service manager to restart the service. Whatever the
// outcome, the link rebuilds its connection afterwards.
#include "dbus_link.hh"
#include "translation.hh"

namespace murmel {

void ServiceLink::restart_service(Connection& connection)
{
    restarting_ = true;
    send(event::Toast{_("Restarting service…")});
    std::string failure;
    RefPtr<GDBusProxy> systemd = make_proxy(connection.bus.get(), SYSTEMD_BUS_NAME, SYSTEMD_OBJECT_PATH,
                                            SYSTEMD_MANAGER_INTERFACE, failure);
    if (!systemd) {
        /* Translators: {} says why, in the words of the system */
        send(event::Toast{translated_format("Restart failed: {}", failure)});
        restarting_ = false;
        return;
    }
    // The reply names the restart job, which nothing here follows. The
    // service's silence is not systemd's: this call is not watched.
    CallResult result = call_and_wait(connection.bus.get(), SYSTEMD_BUS_NAME, SYSTEMD_OBJECT_PATH,
                                      SYSTEMD_MANAGER_INTERFACE, "RestartUnit",
                                      g_variant_new("(ss)", SERVICE_UNIT, "replace"), nullptr, false);
    if (!result)
        /* Translators: {} says why, in the words of the system */
        send(event::Toast{translated_format("Restart failed: {}", result.failure.description)});

    restarting_ = false;
}

}  // namespace murmel
