// One command: its calls on the service and the events they give.
#include "dbus_link.hh"
#include "translation.hh"

#include <string>

namespace murmel {

// Used for settings whose reply is the service's whole status: on success the decoded status goes
// out as a Status event, so the window shows what the service actually took, not what was asked;
// on failure the user gets a toast instead.
void ServiceLink::set_status_setting(Connection& connection, const char* method, GVariant* arguments)
{
    // read_reply turns a reply of any other signature into a failure, so value() here is always
    // the string-keyed dictionary itself.
    if (CallResult result = call(connection, method, arguments, "(a{sv})"))
        send(event::Status{decode_status(result.value().get())});
    else
        toast_failure(method, result);
}

// A call with no reply value; true when it succeeded, else the toast.
bool ServiceLink::call_without_reply(Connection& connection, const char* method, GVariant* arguments)
{
    // "()" accepts only an empty tuple; read_reply treats a reply without a body as an empty
    // tuple, so a bare reply passes too.
    CallResult result = call(connection, method, arguments, "()");
    if (!result)
        toast_failure(method, result);
    return bool(result);
}

void ServiceLink::toast_failure(const char* method, const CallResult& result)
{
    // For example, a SetModel call that gave up at a limit of 30 000 ms toasts "SetModel: no reply
    // within 30 s, timed out".
    report_failure(std::string{method} + ": " + result.failure.description);
}

// The service method a command calls, or nullptr for RestartService and RefreshAll, which name no
// single method here. std::visit needs a case for every alternative, so a new command fails to
// compile until it is added here and in handle_command.
const char* command_method(const ServiceCommand& command)
{
    return std::visit(overloaded{
        [](const command::SetModel&) -> const char* { return "SetModel"; },
        [](const command::SetDevice&) -> const char* { return "SetDevice"; },
        [](const command::SetComputeType&) -> const char* { return "SetComputeType"; },
        [](const command::SetBeamSize&) -> const char* { return "SetBeamSize"; },
        [](const command::SetLanguage&) -> const char* { return "SetLanguage"; },
        [](const command::SetFillerWordRemoval&) -> const char* { return "SetFillerWordRemoval"; },
        [](const command::SetSnippet&) -> const char* { return "SetSnippet"; },
        [](const command::DeleteSnippet&) -> const char* { return "DeleteSnippet"; },
        [](const command::SignIn&) -> const char* { return "SignIn"; },
        [](const command::SignOut&) -> const char* { return "SignOut"; },
        [](const command::SetSync&) -> const char* { return "SetSync"; },
        [](const command::CorrectTranscript&) -> const char* { return "CorrectTranscript"; },
        [](const command::SetKeepRecordings&) -> const char* { return "SetKeepRecordings"; },
        [](const command::DeleteRecordings&) -> const char* { return "DeleteRecordings"; },
        [](const command::RestartService&) -> const char* { return nullptr; },
        [](const command::RefreshAll&) -> const char* { return nullptr; },
    }, command);
}

void ServiceLink::handle_command(Connection& connection, const ServiceCommand& command)
{
    // Each format string passed to g_variant_new must match the service method's signature; a
    // mismatch comes back as an error reply and is toasted like any other failure.
    std::visit(overloaded{
        [&](const command::SetModel& c) {
            set_status_setting(connection, "SetModel", g_variant_new("(s)", c.model.c_str()));
        },
        [&](const command::SetDevice& c) {
            set_status_setting(connection, "SetDevice", g_variant_new("(s)", c.device.c_str()));
        },
        [&](const command::SetComputeType& c) {
            set_status_setting(connection, "SetComputeType", g_variant_new("(s)", c.compute_type.c_str()));
        },
        [&](const command::SetBeamSize& c) {
            set_status_setting(connection, "SetBeamSize", g_variant_new("(i)", c.beam_size));
        },
        [&](const command::SetLanguage& c) {
            set_status_setting(connection, "SetLanguage", g_variant_new("(s)", c.language.c_str()));
        },
        [&](const command::SetFillerWordRemoval& c) {
            call_without_reply(connection, "SetFillerWordRemoval", g_variant_new("(b)", c.enabled));
        },
        [&](const command::SetSnippet& c) {
            // The snippet list is fetched again only after success, so the shown list follows the
            // service's own.
            if (call_without_reply(connection, "SetSnippet",
                                   g_variant_new("(ss)", c.trigger.c_str(), c.expansion.c_str())))
                fetch_snippets(connection);
        },
        [&](const command::DeleteSnippet& c) {
            if (call_without_reply(connection, "DeleteSnippet", g_variant_new("(s)", c.trigger.c_str())))
                fetch_snippets(connection);
        },
        [&](const command::SignIn& c) {
            call_account_method(connection, "SignIn",
                                g_variant_new("(ssb)", c.email.c_str(), c.password.c_str(), c.create_account));
        },
        [&](const command::SignOut&) {
            // With nullptr the message goes out with no body, since method_call_message sets one
            // only for non-null arguments.
            call_account_method(connection, "SignOut", nullptr);
        },
        [&](const command::SetSync& c) {
            call_account_method(connection, "SetSync", g_variant_new("(b)", c.enabled));
        },
        [&](const command::CorrectTranscript& c) {
            if (call_without_reply(connection, "CorrectTranscript",
                                   g_variant_new("(ds)", c.timestamp, c.text.c_str())))
                send(event::Toast{_("Correction saved for your voice model")});
        },
        [&](const command::SetKeepRecordings& c) {
            // The reply carries no value, so the event repeats the requested setting.
            if (call_without_reply(connection, "SetKeepRecordings", g_variant_new("(b)", c.keep)))
                send(event::KeepRecordings{c.keep});
        },
        [&](const command::DeleteRecordings&) {
            // The reply's only value is the number of recordings deleted, as an unsigned 32-bit
            // integer.
            CallResult result = call(connection, "DeleteRecordings", nullptr, "(u)");
            if (!result) {
                toast_failure("DeleteRecordings", result);
                return;
            }
            // The count picks the plural form: 1 gives "Deleted 1 recording", 3 gives "Deleted 3
            // recordings".
            const guint32 deleted = g_variant_get_uint32(result.value().get());
            /* Translators: {} is how many recordings the service deleted */
            send(event::Toast{translated_plural_format("Deleted {} recording", "Deleted {} recordings", deleted,
                                                       format_count(deleted))});

            // Run only after the deletion succeeded, so that the history no longer lists the
            // removed recordings.
            fetch_history(connection);
        },
        [&](const command::RestartService&) {
            restart_service(connection);
        },
        [&](const command::RefreshAll&) {
            refresh_all(connection);
        },
    }, command);
}

}  // namespace murmel
