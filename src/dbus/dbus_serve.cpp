// Serving: the service's signals become events as they arrive, whatever
// call is waiting; commands are taken one at a time.
#include "dbus_link.hh"

namespace murmel {

void ServiceLink::on_state_changed(GVariant* body)
{
    note_life();
    report_life_if_due();
    if (g_variant_is_of_type(body, G_VARIANT_TYPE("(a{sv})"))) {
        VariantPtr dictionary{g_variant_get_child_value(body, 0)};
        send(event::Status{decode_status(dictionary.get())});
    }
}

void ServiceLink::on_transcript(GVariant* body)
{
    note_life();
    report_life_if_due();
    if (g_variant_is_of_type(body, G_VARIANT_TYPE("(dsdds)")))
        send(event::Transcript{decode_entry(body)});
}

void ServiceLink::on_recording(GVariant* body)
{
    note_life();
    report_life_if_due();
    if (g_variant_is_of_type(body, G_VARIANT_TYPE("(b)"))) {
        gboolean recording = FALSE;
        g_variant_get(body, "(b)", &recording);
        send(event::Recording{recording != FALSE});
    }
}

// The name's coming and going is told at once; the fetches for a new
// owner wait until no command is under way.
void ServiceLink::on_owner_changed(GVariant* body)
{
    if (!g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)")))
        return;
    const char* new_owner = nullptr;
    g_variant_get(body, "(&s&s&s)", nullptr, nullptr, &new_owner);
    service_owner_ = new_owner;
    if (service_owner_.empty()) {
        send(event::ServiceAvailable{false});
        return;
    }
    send(event::ServiceAvailable{true});
    refresh_due_ = true;
    // The name changed hands: the restart has done its work.
    if (restarting())
        restart_seen_new_owner_ = true;
}

void ServiceLink::on_connection_closed(Connection& connection)
{
    // Calls still waiting fail on their own, with the library's words.
    connection.closed = true;
    service_owner_.clear();
    send(event::ServiceAvailable{false});
}

ServiceLink::ServeEnd ServiceLink::serve(Connection& connection)
{
    while (true) {
        while (g_main_context_iteration(context_, FALSE)) {
        }
        rethrow_callback_failure();
        release_held_signals();
        if (connection.closed || g_dbus_connection_is_closed(connection.bus.get()))
            return ServeEnd::ConnectionLost;

        if (std::exchange(refresh_due_, false)) {
            refresh_all(connection);
            drop_rest_of_command_ = false;
            if (restart_seen_new_owner_)
                end_restart();
            continue;
        }
        if (restarting()) {
            // Commands wait for the service's return; more restart
            // requests join this one.
            absorb_restart_requests();
            if (ui_gone())
                return ServeEnd::UiGone;
            if (LinkClock::now() >= *restart_until_ || past_quit_deadline()) {
                end_restart();
                continue;
            }
            ui_gone();
            TimeoutSource limit{std::chrono::ceil<std::chrono::milliseconds>(*restart_until_ - LinkClock::now()),
                                [] { return false; }};
            g_main_context_iteration(context_, TRUE);
            continue;
        }
        if (std::optional<ServiceCommand> command = commands_.try_receive()) {
            handle_command(connection, *command);
            drop_rest_of_command_ = false;
            continue;
        }
        if (ui_gone())
            return ServeEnd::UiGone;
        g_main_context_iteration(context_, TRUE);
    }
}

}  // namespace murmel
