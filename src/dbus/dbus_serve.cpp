// Serving: signals first, in a fixed order, then commands, one thing at a
// time.
#include "dbus_link.hh"

namespace murmel {

bool ServiceLink::serve(Connection& connection)
{
    while (true) {
        while (g_main_context_iteration(context_, FALSE)) {
        }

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
                if (new_owner[0] != '\0') {
                    send(event::ServiceAvailable{true});
                    refresh_all(connection);
                } else {
                    send(event::ServiceAvailable{false});
                }
            }
            if (restart_requested_)
                return true;
            continue;
        }
        if (std::optional<ServiceCommand> command = commands_.try_receive()) {
            if (handle_command(connection, *command) || restart_requested_)
                return true;
            continue;
        }
        if (commands_.disconnected())
            return false;
        g_main_context_iteration(context_, TRUE);
    }
}

}  // namespace murmel
