// Fetching everything the UI shows, one call after another.
#include "dbus_link.hh"

#include <string_view>

namespace murmel {

// Only the status tells whether the service answers.
bool ServiceLink::refresh_all(Connection& connection)
{
    bool answered = false;
    if (CallResult result = call(connection, "GetStatus", nullptr, "(a{sv})")) {
        send(event::Status{decode_status(result.value().get())});
        answered = true;
    }
    if (CallResult result = call(connection, "ListModels", nullptr, "(a(sss))"))
        send(event::Models{decode_models(result.value().get())});
    fetch_history(connection);
    fetch_snippets(connection);
    call_account_method(connection, "GetAccount", nullptr);
    if (CallResult result = call(connection, "GetKeepRecordings", nullptr, "(b)"))
        send(event::KeepRecordings{g_variant_get_boolean(result.value().get()) != FALSE});
    return answered;
}

void ServiceLink::fetch_history(Connection& connection)
{
    if (CallResult result = call(connection, "GetHistory", nullptr, "(a(dsdds))"))
        send(event::History{decode_history(result.value().get())});
}

void ServiceLink::fetch_snippets(Connection& connection)
{
    if (CallResult result = call(connection, "ListSnippets", nullptr, "(a(ss))"))
        send(event::Snippets{decode_snippets(result.value().get())});
}

// Account failures speak for themselves: the service's message alone.
// A service without accounts simply has no GetAccount.
void ServiceLink::call_account_method(Connection& connection, const char* method, GVariant* arguments)
{
    CallResult result = call(connection, method, arguments, "(a{sv})");
    if (result)
        send(event::Account{decode_account(result.value().get())});
    else if (std::string_view{method} != "GetAccount")
        send(event::Toast{result.failure.message.value_or(result.failure.description)});
}

}  // namespace murmel
