// The demo service's D-Bus object: its connection and names, the objects
// it exports, and how each call is received, logged, held, overridden by a
// test or handed to the simulated service, and answered.
#include "demo_service_impl.hh"

#include "dbus/dbus_names.hh"
#include "overloaded.hh"

// The generated resource header has no C++ guards of its own.
extern "C" {
#include "murmel-resources.h"
}

#include <stdexcept>

namespace murmel::demo {

namespace {

// Path of the service's interface description inside the compiled resource bundle;
// load_service_interface throws if the bundle has no entry there.
constexpr char INTERFACE_RESOURCE[] = "/org/murmel/gui/org.murmel.Service1.xml";

// The one member of systemd's manager that the front end uses.
constexpr char SYSTEMD_XML[] = R"(
<node>
  <interface name="org.freedesktop.systemd1.Manager">
    <method name="RestartUnit">
      <arg name="name" type="s" direction="in"/>
      <arg name="mode" type="s" direction="in"/>
      <arg name="job" type="o" direction="out"/>
    </method>
  </interface>
</node>)";

// Error name that on_method_call returns when receive throws, carrying the exception's text as the
// message.
constexpr char ERROR_FAILED[] = "org.freedesktop.DBus.Error.Failed";

// RequestName flags and replies of the bus daemon.
constexpr guint32 NAME_FLAG_DO_NOT_QUEUE = 4;
// Only these two RequestName replies count as success in request_name; any other reply, such as
// the name being held by another connection, throws.
constexpr guint32 NAME_REPLY_PRIMARY_OWNER = 1;
constexpr guint32 NAME_REPLY_ALREADY_OWNER = 4;

using BytesPtr = std::unique_ptr<GBytes, FreeWith<g_bytes_unref>>;

// Joins a context with the GError's message; a null error gives "<what>: unknown error".
std::string describe(const std::string& what, GError* error)
{
    return what + ": " + (error != nullptr ? error->message : "unknown error");
}

// Turns introspection XML into node info, or throws with the parser's message. The ErrorPtr adopts
// the GError before the check, so it is freed whether or not the throw happens.
NodeInfoPtr parse_interface_xml(const std::string& xml)
{
    GError* raw_error = nullptr;
    NodeInfoPtr info{g_dbus_node_info_new_for_xml(xml.c_str(), &raw_error)};
    ErrorPtr error{raw_error};
    if (info == nullptr)
        throw std::runtime_error(describe("interface description", error.get()));
    return info;
}

// Reads the service's interface description from the linked resource bundle and parses it. The
// bytes are copied into a string with their explicit size before BytesPtr frees them on return.
NodeInfoPtr load_service_interface()
{
    GError* raw_error = nullptr;
    BytesPtr bytes{g_resource_lookup_data(murmel_resources_get_resource(), INTERFACE_RESOURCE,
                                          G_RESOURCE_LOOKUP_FLAGS_NONE, &raw_error)};
    ErrorPtr error{raw_error};
    if (bytes == nullptr)
        throw std::runtime_error(describe(INTERFACE_RESOURCE, error.get()));
    gsize size = 0;
    auto data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    return parse_interface_xml(std::string(data, size));
}

}  // namespace

// The service interface is parsed before any connection is made, so a broken description fails
// without touching the bus. The object is registered before its well-known name is requested, so a
// caller that sees the name appear finds the object already exported. The fake systemd manager is
// offered unless restart_ is NotOffered.
void DemoService::Impl::start_up()
{
    service_info_ = load_service_interface();
    systemd_info_ = parse_interface_xml(SYSTEMD_XML);

    // An empty bus_address in the options means the ordinary session bus.
    std::string address = options_.bus_address;
    if (address.empty()) {
        GError* raw_error = nullptr;
        CharPtr session{g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error)};
        ErrorPtr error{raw_error};
        if (session == nullptr)
            throw std::runtime_error(describe("no session bus", error.get()));
        address = session.get();
    }
    GError* raw_error = nullptr;
    connection_ = take_ref(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                             | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw_error));
    ErrorPtr error{raw_error};
    if (connection_ == nullptr)
        throw std::runtime_error(describe("cannot connect to " + address, error.get()));
    // A dropped bus connection then leaves the process running; shut_down closes the connection
    // itself.
    g_dbus_connection_set_exit_on_close(connection_.get(), FALSE);
    // Kept as the connection's own unique name on the bus.
    unique_name_ = to_string(g_dbus_connection_get_unique_name(connection_.get()));

    service_registration_ = register_object(SERVICE_OBJECT_PATH, g_dbus_node_info_lookup_interface(service_info_.get(), SERVICE_INTERFACE));
    if (options_.own_name) {
        request_name(SERVICE_BUS_NAME);
        owns_service_name_ = true;
    }
    if (restart_ != RestartOutcome::NotOffered)
        offer_systemd();
}

// Teardown order: the loading timer is stopped, and held and delayed calls are dropped without
// replies. The held count drops to zero and waiters are woken. Names are released and objects
// unregistered while the connection still works, then the connection is flushed and closed, and
// the loop quits last. A null connection_ skips the bus steps, so this also runs after a failed
// start-up.
void DemoService::Impl::shut_down() noexcept
{
    loading_timer_.remove();
    // Calls still held never get an answer; their callers learn from the
    // bus that the service went away, as with a crashed service.
    held_calls_.clear();
    delayed_replies_.clear();
    update_held_count();
    if (connection_ != nullptr) {
        if (owns_service_name_)
            release_bus_name(SERVICE_BUS_NAME);
        // Cleared so a second shut_down does not try to release the name again.
        owns_service_name_ = false;
        withdraw_systemd();
        if (service_registration_ != 0)
            g_dbus_connection_unregister_object(connection_.get(), service_registration_);
        service_registration_ = 0;
        // Flushing first lets replies, signals and the release calls already queued reach the bus
        // before the close.
        g_dbus_connection_flush_sync(connection_.get(), nullptr, nullptr);
        g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
        connection_.reset();
    }
    g_main_loop_quit(loop_.get());
}

// Blocking RequestName with DO_NOT_QUEUE, so the daemon does not queue this connection behind the
// current owner. A failed call or a reply other than owner or already-owner throws.
void DemoService::Impl::request_name(const char* name)
{
    GError* raw_error = nullptr;
    VariantPtr result = take_variant(g_dbus_connection_call_sync(
        connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name, NAME_FLAG_DO_NOT_QUEUE), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw_error));
    ErrorPtr error{raw_error};
    if (result == nullptr)
        throw std::runtime_error(describe(std::string{"cannot own "} + name, error.get()));
    guint32 answer = 0;
    g_variant_get(result.get(), "(u)", &answer);
    if (answer != NAME_REPLY_PRIMARY_OWNER && answer != NAME_REPLY_ALREADY_OWNER)
        throw std::runtime_error(std::string{"cannot own "} + name + ": another connection owns it");
}

// noexcept because shut_down calls it; a failed ReleaseName is only logged, and the daemon's reply
// code is ignored.
void DemoService::Impl::release_bus_name(const char* name) noexcept
{
    GError* raw_error = nullptr;
    VariantPtr result = take_variant(g_dbus_connection_call_sync(
        connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ReleaseName", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw_error));
    ErrorPtr error{raw_error};
    if (result == nullptr)
        g_message("demo service: releasing %s: %s", name, error->message);
}

// One static vtable serves every exported object. `this` is its user data, so each call is routed
// to this Impl. No free function is given, so the Impl must outlive the registration, which
// shut_down removes.
guint DemoService::Impl::register_object(const char* path, GDBusInterfaceInfo* interface)
{
    static const GDBusInterfaceVTable vtable = {&Impl::on_method_call, nullptr, nullptr, {}};
    GError* raw_error = nullptr;
    guint id = g_dbus_connection_register_object(connection_.get(), path, interface, &vtable, this, nullptr, &raw_error);
    ErrorPtr error{raw_error};
    if (id == 0)
        throw std::runtime_error(describe(std::string{"cannot export "} + path, error.get()));
    return id;
}

// Registration happens once, guarded by systemd_registration_. The systemd bus name is requested
// on every call; request_name also accepts already-owner.
void DemoService::Impl::offer_systemd()
{
    if (systemd_registration_ == 0)
        systemd_registration_ = register_object(SYSTEMD_OBJECT_PATH, g_dbus_node_info_lookup_interface(systemd_info_.get(), SYSTEMD_MANAGER_INTERFACE));
    request_name(SYSTEMD_BUS_NAME);
}

// Returns at once if the manager was never offered. Otherwise the name is released before the
// object is unregistered.
void DemoService::Impl::withdraw_systemd() noexcept
{
    if (systemd_registration_ == 0)
        return;
    release_bus_name(SYSTEMD_BUS_NAME);
    g_dbus_connection_unregister_object(connection_.get(), systemd_registration_);
    systemd_registration_ = 0;
}

// The body is adopted first so it is released even on the early return after shut_down has dropped
// the connection.
void DemoService::Impl::emit(const char* name, GVariant* body)
{
    VariantPtr held = take_variant(body);
    if (connection_ == nullptr)
        return;
    GError* raw_error = nullptr;
    // A null destination broadcasts the signal to every listener on the bus.
    g_dbus_connection_emit_signal(connection_.get(), nullptr, SERVICE_OBJECT_PATH, SERVICE_INTERFACE, name, held.get(), &raw_error);
    ErrorPtr error{raw_error};
    if (error != nullptr)
        g_message("demo service: emitting %s: %s", name, error->message);
}

// noexcept so no C++ exception crosses into GLib's C code. The invocation reference is adopted. If
// receive moves it away, to the held list or into an answer, call is null and nothing more is
// sent. If receive throws while still holding it, release hands that reference to
// return_dbus_error, which consumes it.
void DemoService::Impl::on_method_call(GDBusConnection*, const char*, const char*, const char*, const char*,
                                       GVariant*, GDBusMethodInvocation* invocation, gpointer data) noexcept
{
    RefPtr<GDBusMethodInvocation> call = take_ref(invocation);
    try {
        static_cast<Impl*>(data)->receive(call);
    } catch (const std::exception& error) {
        if (call != nullptr)
            g_dbus_method_invocation_return_dbus_error(call.release(), ERROR_FAILED, error.what());
    } catch (...) {
        if (call != nullptr)
            g_dbus_method_invocation_return_dbus_error(call.release(), ERROR_FAILED, "demo service failure");
    }
}

// Methods listed in held_methods_ are parked unanswered in held_calls_ until something else
// answers them or shut_down drops them.
void DemoService::Impl::receive(RefPtr<GDBusMethodInvocation>& call)
{
    const char* method = g_dbus_method_invocation_get_method_name(call.get());
    // Logged before the answer goes out, so whoever has the answer finds the call in the log.
    log_call(g_dbus_method_invocation_get_interface_name(call.get()), method,
             g_dbus_method_invocation_get_parameters(call.get()));
    if (held_methods_.contains(std::string_view{method})) {
        held_calls_.push_back(std::move(call));
        update_held_count();
        return;
    }
    answer(std::move(call));
}

// Overrides are keyed by method name alone, so one applies whichever exported interface the call
// came on. Failure and Removed become error outcomes and go through send. A CannedReply bypasses
// send, so it has no delay and no after_reply. Calls with no override go to handle.
void DemoService::Impl::answer(RefPtr<GDBusMethodInvocation> call)
{
    std::string_view method = g_dbus_method_invocation_get_method_name(call.get());
    if (auto found = overrides_.find(method); found != overrides_.end()) {
        std::visit(overloaded{
            [&](const Failure& failure) { send(std::move(call), fail(failure.error.name, failure.error.message)); },
            [&](const Removed&) {
                MethodOutcome unknown = fail(ERROR_UNKNOWN_METHOD, "No such method '" + std::string{method} + "'");
                send(std::move(call), std::move(unknown));
            },
            [&](const CannedReply& canned) { send_canned_reply(call.get(), canned.body.get()); },
        }, found->second);
        return;
    }
    MethodOutcome outcome = handle(to_string(g_dbus_method_invocation_get_interface_name(call.get())), method,
                                   g_dbus_method_invocation_get_parameters(call.get()));
    send(std::move(call), std::move(outcome));
}

// A positive delay parks the call in a DelayedReply whose timer re-enters send with delay zero and
// returns false to end the timer. For example, a 200 ms outcome is answered 200 ms later by the
// immediate path. Records whose call has already gone out are pruned only here, when a new delay
// is queued. The timer's own re-entry has zero delay and never prunes, so a record is not
// destroyed while its timer runs.
void DemoService::Impl::send(RefPtr<GDBusMethodInvocation> call, MethodOutcome outcome)
{
    if (outcome.delay > std::chrono::milliseconds{0}) {
        std::erase_if(delayed_replies_, [](const auto& delayed) { return delayed->call == nullptr; });
        auto delayed = std::make_unique<DelayedReply>();
        DelayedReply* record = delayed.get();
        record->call = std::move(call);
        record->outcome = std::move(outcome);
        record->timer = TimeoutSource{record->outcome.delay, [this, record] {
            MethodOutcome due = std::move(record->outcome);
            due.delay = std::chrono::milliseconds{0};
            send(std::move(record->call), std::move(due));
            return false;
        }};
        delayed_replies_.push_back(std::move(delayed));
        return;
    }
    // An error with an empty message gets a bare error reply built by hand. The other paths
    // release the reference into the GDBus return functions, which consume it. after_reply runs
    // only once the reply has been handed over.
    if (outcome.error && outcome.error->message.empty())
        send_error_without_message(call.get(), outcome.error->name);
    else if (outcome.error)
        g_dbus_method_invocation_return_dbus_error(call.release(), outcome.error->name.c_str(), outcome.error->message.c_str());
    else
        g_dbus_method_invocation_return_value(call.release(), outcome.body.get());
    if (outcome.after_reply)
        outcome.after_reply();
}

// A caller that flagged NO_REPLY_EXPECTED gets nothing; a send failure is only logged.
void DemoService::Impl::send_message(GDBusMethodInvocation* call, GDBusMessage* reply) noexcept
{
    GDBusMessage* request = g_dbus_method_invocation_get_message(call);
    if ((g_dbus_message_get_flags(request) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) != 0)
        return;
    GError* raw_error = nullptr;
    g_dbus_connection_send_message(g_dbus_method_invocation_get_connection(call), reply,
                                   G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, &raw_error);
    ErrorPtr error{raw_error};
    if (error != nullptr)
        g_message("demo service: sending a reply: %s", error->message);
}

void DemoService::Impl::send_error_without_message(GDBusMethodInvocation* call, const std::string& name)
{
    // Every GDBus error constructor adds a message; taking the body away
    // leaves the bare error some services send.
    RefPtr<GDBusMessage> reply = take_ref(g_dbus_message_new_method_error_literal(
        g_dbus_method_invocation_get_message(call), name.c_str(), ""));
    // Removing the body leaves an error with no message argument, which callers then report as "no
    // details".
    g_dbus_message_set_body(reply.get(), nullptr);
    send_message(call, reply.get());
}

// The method reply is built from the request message, so it answers that call whatever signature
// body has.
void DemoService::Impl::send_canned_reply(GDBusMethodInvocation* call, GVariant* body)
{
    // Built by hand: the invocation would refuse a body that does not match
    // the method's declared results, and such a body is the point here.
    RefPtr<GDBusMessage> reply = take_ref(g_dbus_message_new_method_reply(g_dbus_method_invocation_get_message(call)));
    g_dbus_message_set_body(reply.get(), body);
    send_message(call, reply.get());
}

// received_ is guarded by mutex_ because another thread waits on changed_ and reads it. The notify
// and the on_call hook run after the lock is dropped, so the hook may take the mutex itself.
void DemoService::Impl::log_call(const char* interface, const char* method, GVariant* parameters)
{
    {
        std::lock_guard lock{mutex_};
        received_.push_back(ReceivedCall{to_string(interface), to_string(method),
                                         VariantPtr{parameters != nullptr ? g_variant_ref(parameters) : nullptr}});
    }
    changed_.notify_all();
    if (options_.on_call)
        options_.on_call(to_string(method));
}

// Copies the size of held_calls_ into held_count_ under mutex_, so waiters on other threads read
// the count without touching the list itself.
void DemoService::Impl::update_held_count()
{
    {
        std::lock_guard lock{mutex_};
        held_count_ = held_calls_.size();
    }
    changed_.notify_all();
}

}  // namespace murmel::demo
