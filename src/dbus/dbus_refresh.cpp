// Fetching everything the UI shows, one call after another.
#include "dbus_link.hh"

#include <string_view>

namespace murmel {

// Only the status tells whether the service answers. A call that runs
// out of time ends the refresh: a frozen service would hold each of the
// others for as long again.
bool ServiceLink::refresh_all(Connection& connection)
{
    CallResult status = call(connection, "GetStatus", nullptr, "(a{sv})");
    if (status)
        send(event::Status{decode_status(status.value().get())});
    else if (status.failure.timed_out)
        return false;
    CallResult models = call(connection, "ListModels", nullptr, "(a(sss))");
    if (models)
        send(event::Models{decode_models(models.value().get())});
    if (models.failure.timed_out || !fetch_history(connection) || !fetch_snippets(connection))
        return bool(status);
    CallResult account = call(connection, "GetAccount", nullptr, "(a{sv})");
    if (account)
        send(event::Account{decode_account(account.value().get())});
    if (account.failure.timed_out)
        return bool(status);
    if (CallResult keep = call(connection, "GetKeepRecordings", nullptr, "(b)"))
        send(event::KeepRecordings{g_variant_get_boolean(keep.value().get()) != FALSE});
    return bool(status);
}

bool ServiceLink::fetch_history(Connection& connection)
{
    CallResult result = call(connection, "GetHistory", nullptr, "(a(dsdds))");
    if (result)
        send(event::History{decode_history(result.value().get())});
    return !result.failure.timed_out;
}

bool ServiceLink::fetch_snippets(Connection& connection)
{
    CallResult result = call(connection, "ListSnippets", nullptr, "(a(ss))");
    if (result)
        send(event::Snippets{decode_snippets(result.value().get())});
    return !result.failure.timed_out;
}

// Account failures speak for themselves: the service's message alone.
// A service without accounts simply has no GetAccount.
void ServiceLink::call_account_method(Connection& connection, const char* method, GVariant* arguments)
{
    CallResult result = call(connection, method, arguments, "(a{sv})");
    if (result)
        send(event::Account{decode_account(result.value().get())});
    else if (std::string_view{method} != "GetAccount")
        report_failure(result.failure.message.value_or(result.failure.description));
}

}  // namespace murmel
