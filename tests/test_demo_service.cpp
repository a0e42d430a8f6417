// The demo service on a private bus, seen from a client connection of the
// test's own: it must export exactly the contract, answer like a service
// would, and do what the test-driving calls promise, as the bus shows it.
#include "demo_data.hh"
#include "demo_files.hh"
#include "demo_service.hh"

#include "dbus/dbus_names.hh"
#include "test_support.hh"
#include "glib_glue.hh"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace murmel;
using namespace murmel::demo;
using murmel::testing_support::iterate_until;
using namespace std::chrono_literals;

namespace {


using NodeInfoPtr = std::unique_ptr<GDBusNodeInfo, FreeWith<g_dbus_node_info_unref>>;
using BytesPtr = std::unique_ptr<GBytes, FreeWith<g_bytes_unref>>;

// Parses introspection XML into node info. A parse error becomes a non-fatal test failure that
// shows GLib's message, and the returned pointer is then null, so callers must check it before any
// lookup.
NodeInfoPtr parse_node(const char* xml)
{
    GError* raw_error = nullptr;
    NodeInfoPtr node{g_dbus_node_info_new_for_xml(xml, &raw_error)};
    // Wrapping the raw error at once frees it on every path out, including the one where the
    // expectation fails.
    ErrorPtr error{raw_error};
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    return node;
}

// Reads the interface XML from the GResource bundle linked into the test binary. It returns null
// when no such resource is registered, and the tests turn that into an assertion with a hint.
NodeInfoPtr contract()
{
    BytesPtr bytes{g_resources_lookup_data("/org/murmel/gui/org.murmel.Service1.xml", G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr)};
    if (bytes == nullptr)
        return nullptr;
    gsize size = 0;
    // The data is copied into a string of exactly `size` bytes, so the parser gets NUL-terminated
    // text however the resource data ends.
    auto data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    return parse_node(std::string(data, size).c_str());
}

// Joins the per-argument signatures in order. A method taking two strings yields "ss", and one
// with no arguments, or a null array, yields "".
std::string signature(GDBusArgInfo** args)
{
    std::string text;
    for (; args != nullptr && *args != nullptr; ++args)
        text += (*args)->signature;
    return text;
}

// Name → "in → out" for methods, name → body signature for signals.
std::map<std::string, std::string> members(const GDBusInterfaceInfo* interface)
{
    // Keys carry a "method " or "signal " prefix, so a method and a signal of the same name cannot
    // collide. The std::map makes two interfaces compare equal whatever order their members are
    // declared in.
    std::map<std::string, std::string> found;
    for (GDBusMethodInfo** method = interface->methods; method != nullptr && *method != nullptr; ++method)
        found[std::string{"method "} + (*method)->name] = signature((*method)->in_args) + " → " + signature((*method)->out_args);
    for (GDBusSignalInfo** signal = interface->signals; signal != nullptr && *signal != nullptr; ++signal)
        found[std::string{"signal "} + (*signal)->name] = signature((*signal)->args);
    return found;
}

// "&s" borrows the string from the dictionary, so it is copied into a std::string before
// returning. A missing key yields "(missing)", which reads plainly in a failed comparison.
std::string lookup_string(GVariant* dictionary, const char* key)
{
    const char* value = nullptr;
    return g_variant_lookup(dictionary, key, "&s", &value) ? std::string{value} : std::string{"(missing)"};
}

// Unwraps a reply tuple to its first element, such as the a{sv} status inside a GetStatus or
// SetModel reply. The child comes back with its own reference.
VariantPtr first_child(GVariant* tuple)
{
    return VariantPtr{g_variant_get_child_value(tuple, 0)};
}

// The body is held by its own reference, so it stays valid after the subscription callback
// returns.
struct ReceivedSignal {
    std::string name;
    VariantPtr body;
};

// Each test gets a fresh private bus from GTestDBus, a client connection of its own and a new main
// context. Services started by a test and the client therefore share nothing with other tests.
class DemoServiceTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The context is pushed before anything is created. The client connection and every signal
        // subscription then dispatch their callbacks on it, and the tests drive them by iterating
        // it.
        g_main_context_push_thread_default(context_.get());
        bus_ = take_ref(g_test_dbus_new(G_TEST_DBUS_NONE));
        g_test_dbus_up(bus_.get());
        // The address is kept so that every start() can point its service at this private bus.
        address_ = g_test_dbus_get_bus_address(bus_.get());
        GError* raw_error = nullptr;
        // The MESSAGE_BUS_CONNECTION flag makes the connection register with the bus and get a
        // unique name. Without it, it could neither call named services nor receive broadcast
        // signals.
        client_ = take_ref(g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &raw_error));
        ErrorPtr error{raw_error};
        ASSERT_NE(client_, nullptr) << error->message;
    }

    // Teardown runs in reverse dependency order. The service goes first, while the bus still runs.
    // Subscriptions are dropped before the client closes. The context is drained, the bus is
    // stopped last, and then the context is popped as in SetUp.
    void TearDown() override
    {
        service_.reset();
        for (guint id : subscriptions_)
            g_dbus_connection_signal_unsubscribe(client_.get(), id);
        if (client_ != nullptr)
            g_dbus_connection_close_sync(client_.get(), nullptr, nullptr);
        client_.reset();
        // Let the closed connection's last callbacks run before the bus goes.
        while (g_main_context_iteration(context_.get(), FALSE)) {}
        // The bus is stopped only after both the service and the client have let go of it.
        g_test_dbus_down(bus_.get());
        g_main_context_pop_thread_default(context_.get());
    }

    // Any previous service is destroyed before the next is built, so the old one is gone before
    // the new one connects. The options' bus address is always overwritten with the private bus.
    // The returned reference is valid until the next start() or TearDown.
    DemoService& start(DemoOptions options = {})
    {
        service_.reset();
        options.bus_address = address_;
        service_ = std::make_unique<DemoService>(std::move(options));
        return *service_;
    }

    // The whole reply message, error or not.
    RefPtr<GDBusMessage> call_for_message(const char* destination, const char* path, const char* interface,
                                          const char* method, GVariant* arguments)
    {
        // The message is built by hand, unlike in call(), so that an error reply comes back as a
        // message whose type, error name and body signature can be inspected.
        RefPtr<GDBusMessage> request = take_ref(g_dbus_message_new_method_call(destination, path, interface, method));
        // A null argument becomes an empty tuple, i.e. a message with an empty body and the
        // signature "".
        g_dbus_message_set_body(request.get(), arguments != nullptr ? arguments : g_variant_new_tuple(nullptr, 0));
        GError* raw_error = nullptr;
        // The wait is 5000 ms. This call does not turn error replies into a GError, so a null
        // reply means the exchange itself failed, not that the service answered with an error.
        RefPtr<GDBusMessage> reply = take_ref(g_dbus_connection_send_message_with_reply_sync(
            client_.get(), request.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, 5000, nullptr, nullptr, &raw_error));
        ErrorPtr error{raw_error};
        EXPECT_NE(reply, nullptr) << method << ": " << (error ? error->message : "");
        return reply;
    }

    // Calls a method of the service; the body of a successful reply, or null
    // with `error` set.
    VariantPtr call(const char* method, GVariant* arguments, ErrorPtr& error,
                    const char* destination = SERVICE_BUS_NAME, const char* path = SERVICE_OBJECT_PATH,
                    const char* interface = SERVICE_INTERFACE)
    {
        // Unlike call_for_message, g_dbus_connection_call_sync turns an error reply into a GError
        // and returns null. Passing a null reply type accepts any reply signature, which the
        // canned-reply tests rely on.
        GError* raw_error = nullptr;
        VariantPtr reply = take_variant(g_dbus_connection_call_sync(client_.get(), destination, path, interface, method,
                                                                    arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                                                    nullptr, &raw_error));
        // `error` is always overwritten, so an error left over from an earlier call cannot linger.
        error.reset(raw_error);
        return reply;
    }

    // Records a non-fatal failure if the service answered with an error, and still returns the
    // possibly null reply, so callers must check it before use.
    VariantPtr call_ok(const char* method, GVariant* arguments = nullptr)
    {
        ErrorPtr error;
        VariantPtr reply = call(method, arguments, error);
        EXPECT_EQ(error, nullptr) << method << ": " << (error ? error->message : "");
        return reply;
    }

    // The remote error name and the message the service sent.
    static std::pair<std::string, std::string> remote_error(ErrorPtr& error)
    {
        // "(no error)" makes an unexpected success fail the name comparison with a readable value.
        if (error == nullptr)
            return {"(no error)", ""};
        CharPtr name{g_dbus_error_get_remote_error(error.get())};
        // Stripping removes the remote error prefix GDBus adds to the message. What remains is the
        // service's own text, e.g. "Wrong email or password".
        g_dbus_error_strip_remote_error(error.get());
        return {to_string(name.get()), error->message};
    }

    // Unpacks GetHistory's array of (timestamp, text, processing, audio, path) tuples, which is
    // the same layout as a Transcript signal body. The list is empty if the call failed.
    std::vector<DemoDictation> history()
    {
        VariantPtr reply = call_ok("GetHistory");
        std::vector<DemoDictation> entries;
        if (reply == nullptr)
            return entries;
        VariantPtr list = first_child(reply.get());
        GVariantIter iter;
        g_variant_iter_init(&iter, list.get());
        double timestamp = 0, processing = 0, audio = 0;
        const char* text = nullptr;
        const char* path = nullptr;
        // The "&s" strings are borrowed from `list` and copied into each DemoDictation before the
        // variant is released.
        while (g_variant_iter_next(&iter, "(d&sdd&s)", &timestamp, &text, &processing, &audio, &path))
            entries.push_back(DemoDictation{timestamp, text, processing, audio, path});
        return entries;
    }

    // Subscribes the client to matching signals and appends each one to signals_. The fixture
    // pointer passed as user data stays valid because TearDown unsubscribes before the fixture is
    // destroyed.
    void subscribe(const char* sender, const char* interface, const char* member, const char* path,
                   const char* arg0 = nullptr)
    {
        subscriptions_.push_back(g_dbus_connection_signal_subscribe(
            client_.get(), sender, interface, member, path, arg0, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const char*, const char*, const char*, const char* name, GVariant* body,
               gpointer data) noexcept {
                // The lambda captures nothing, so it converts to the C callback type. It is
                // noexcept because it is called from C code.
                static_cast<DemoServiceTest*>(data)->signals_.push_back(
                    ReceivedSignal{name, VariantPtr{g_variant_ref(body)}});
            },
            this, nullptr));
        // The bus handles our messages in order: once this round trip is
        // back, the match rule is in force.
        ErrorPtr error;
        // GetId is used because it takes no arguments and changes nothing. Only the arrival of its
        // reply matters, not its content.
        call("GetId", nullptr, error, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus");
        ASSERT_EQ(error, nullptr);
    }

    void subscribe_to_service(const char* member)
    {
        // A null sender means no sender filter. Signals from a service started after the
        // subscription, with a new unique name, still arrive, as the RestartUnit test requires.
        subscribe(nullptr, SERVICE_INTERFACE, member, SERVICE_OBJECT_PATH);
    }

    // Counts every signal received since the last clear, with ">=" so that extra signals do not
    // stall the wait. Callers assert the result.
    bool wait_for_signals(std::size_t count) { return iterate_until([&] { return signals_.size() >= count; }); }

    // Members are destroyed in reverse order, so the context, declared first, outlives the bus,
    // the client and the service that use it.
    MainContextPtr context_{g_main_context_new()};
    RefPtr<GTestDBus> bus_;
    std::string address_;
    RefPtr<GDBusConnection> client_;
    std::vector<guint> subscriptions_;
    std::vector<ReceivedSignal> signals_;
    std::unique_ptr<DemoService> service_;
};

// Asynchronous calls whose replies are noted in the order they arrive.
struct ReplyOrder {
    // Method names in the order their replies arrived. A call that ended in an error is noted as
    // "<method> failed".
    std::vector<std::string> methods;

    void call(GDBusConnection* connection, const char* method)
    {
        // Pending carries the order and the method name into the C callback. It is allocated with
        // new and taken back into a unique_ptr there, so each one is freed exactly once. The
        // ReplyOrder must outlive every call still in flight.
        struct Pending {
            ReplyOrder* order;
            std::string method;
        };
        // The call is asynchronous. Its reply is dispatched on the thread-default context, so it
        // is noted only while the test iterates that context.
        g_dbus_connection_call(connection, SERVICE_BUS_NAME, SERVICE_OBJECT_PATH, SERVICE_INTERFACE, method, nullptr, nullptr,
                               G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                               [](GObject* source, GAsyncResult* result, gpointer data) noexcept {
                                   std::unique_ptr<Pending> pending{static_cast<Pending*>(data)};
                                   GError* raw_error = nullptr;
                                   VariantPtr reply = take_variant(g_dbus_connection_call_finish(
                                       G_DBUS_CONNECTION(source), result, &raw_error));
                                   ErrorPtr error{raw_error};
                                   pending->order->methods.push_back(error == nullptr ? pending->method
                                                                                      : pending->method + " failed");
                               },
                               new Pending{this, method});
    }
};

TEST_F(DemoServiceTest, ExportsExactlyTheContract)
{
    // A restart outcome that answers is chosen so that a systemd manager object is there to
    // introspect; NotOffered yields ServiceUnknown in the RestartUnit test.
    start(DemoOptions{.restart = RestartOutcome::Succeeds});
    NodeInfoPtr expected = contract();
    ASSERT_NE(expected, nullptr) << "the interface resource is not linked in";

    auto introspect = [&](const char* destination, const char* path) {
        ErrorPtr error;
        VariantPtr reply = call("Introspect", nullptr, error, destination, path, "org.freedesktop.DBus.Introspectable");
        EXPECT_EQ(error, nullptr) << (error ? error->message : "");
        // If the call fails, "<node/>" parses to an empty node. The interface lookup that follows
        // then fails an assertion instead of dereferencing null.
        const char* xml = "<node/>";
        if (reply != nullptr)
            g_variant_get(reply.get(), "(&s)", &xml);
        return parse_node(xml);
    };

    NodeInfoPtr service = introspect(SERVICE_BUS_NAME, SERVICE_OBJECT_PATH);
    GDBusInterfaceInfo* exported = g_dbus_node_info_lookup_interface(service.get(), SERVICE_INTERFACE);
    ASSERT_NE(exported, nullptr);
    auto expected_members = members(g_dbus_node_info_lookup_interface(expected.get(), SERVICE_INTERFACE));
    EXPECT_EQ(expected_members.size(), 23u);   // 20 methods, 3 signals
    EXPECT_EQ(members(exported), expected_members);

    NodeInfoPtr systemd = introspect(SYSTEMD_BUS_NAME, SYSTEMD_OBJECT_PATH);
    GDBusInterfaceInfo* manager = g_dbus_node_info_lookup_interface(systemd.get(), SYSTEMD_MANAGER_INTERFACE);
    ASSERT_NE(manager, nullptr);
    // For example, RestartUnit takes a unit name and a mode and returns a job path, so it reads
    // "ss → o".
    EXPECT_EQ(members(manager), (std::map<std::string, std::string>{{"method RestartUnit", "ss → o"}}));
}

// Every contract method is called once with valid arguments, and each reply must be a method
// return whose signature equals the contract's out-arguments.
TEST_F(DemoServiceTest, EveryMethodRepliesWithItsDeclaredResults)
{
    start();
    NodeInfoPtr expected = contract();
    ASSERT_NE(expected, nullptr);
    std::vector<DemoDictation> entries = history();
    ASSERT_FALSE(entries.empty());
    // "%.17g" prints the double with enough digits to parse back to the identical value.
    // CorrectTranscript then names exactly the entry the history holds; a timestamp 0.5 s off is
    // UnknownDictation.
    CharPtr correction{g_strdup_printf("(%.17g, 'Corrected text')", entries.front().timestamp)};

    // Arguments that succeed, in an order in which each call makes sense.
    const std::vector<std::pair<const char*, std::string>> calls = {
        {"GetStatus", "()"}, {"GetHistory", "()"}, {"ListModels", "()"}, {"ListSnippets", "()"},
        {"GetAccount", "()"}, {"GetKeepRecordings", "()"}, {"SetModel", "('base.en',)"},
        {"SetDevice", "('cuda',)"}, {"SetComputeType", "('float16',)"}, {"SetLanguage", "('de',)"},
        {"SetBeamSize", "(3,)"}, {"SetFillerWordRemoval", "(false,)"}, {"SetKeepRecordings", "(false,)"},
        {"SetSnippet", "('signature', 'Best, Alex')"}, {"DeleteSnippet", "('signature',)"},
        {"SignIn", "('demo@murmel.example', 'demo-password', false)"}, {"SetSync", "(true,)"},
        {"SignOut", "()"}, {"CorrectTranscript", correction.get()}, {"DeleteRecordings", "()"},
    };
    GDBusInterfaceInfo* interface = g_dbus_node_info_lookup_interface(expected.get(), SERVICE_INTERFACE);
    // Fails for any contract method the table leaves out, so a method added to the contract cannot
    // go untested.
    for (GDBusMethodInfo** method = interface->methods; *method != nullptr; ++method) {
        auto covered = std::find_if(calls.begin(), calls.end(), [&](const auto& c) { return c.first == std::string{(*method)->name}; });
        EXPECT_NE(covered, calls.end()) << (*method)->name << " is not exercised";
    }
    // The calls run in table order, which matters. DeleteSnippet follows SetSnippet, SignOut
    // follows SignIn, and SetSync runs while signed in.
    for (const auto& [method, arguments] : calls) {
        GDBusMethodInfo* info = g_dbus_interface_info_lookup_method(interface, method);
        ASSERT_NE(info, nullptr) << method;
        GError* raw_error = nullptr;
        // A null type lets the text fix the types. "(3,)" parses to an int32 in a one-tuple, and
        // the trailing comma is what makes a one-element tuple.
        VariantPtr parsed = take_variant(g_variant_parse(nullptr, arguments.c_str(), nullptr, nullptr, &raw_error));
        ErrorPtr parse_error{raw_error};
        ASSERT_NE(parsed, nullptr) << arguments;
        RefPtr<GDBusMessage> reply = call_for_message(SERVICE_BUS_NAME, SERVICE_OBJECT_PATH, SERVICE_INTERFACE, method, parsed.get());
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(g_dbus_message_get_message_type(reply.get()), G_DBUS_MESSAGE_TYPE_METHOD_RETURN)
            << method << ": " << to_string(g_dbus_message_get_error_name(reply.get()));
        // For GetStatus, for example, the out-arguments join to "a{sv}", and the reply body must
        // carry exactly that.
        EXPECT_EQ(to_string(g_dbus_message_get_signature(reply.get())), signature(info->out_args)) << method;
    }
    // CorrectTranscript was given the first entry's timestamp, so that entry's text must now be
    // the corrected one.
    EXPECT_EQ(history().front().text, "Corrected text");
}

// With a message, an error reply's body is a single string, signature "s". With an empty message
// it has no body at all and the signature "".
TEST_F(DemoServiceTest, FailedMethodsSendTheirErrorWithOrWithoutAMessage)
{
    struct Case {
        const char* message;
        const char* expected_signature;   // of the error reply's body
    };
    const Case cases[] = {
        {"The model is still downloading", "s"},
        {"", ""},
    };
    DemoService& service = start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        service.fail_method("SetModel", "org.murmel.Error.Busy", c.message);
        RefPtr<GDBusMessage> reply = call_for_message(SERVICE_BUS_NAME, SERVICE_OBJECT_PATH, SERVICE_INTERFACE, "SetModel",
                                                      g_variant_new("(s)", "base.en"));
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(g_dbus_message_get_message_type(reply.get()), G_DBUS_MESSAGE_TYPE_ERROR);
        EXPECT_EQ(to_string(g_dbus_message_get_error_name(reply.get())), "org.murmel.Error.Busy");
        EXPECT_EQ(to_string(g_dbus_message_get_signature(reply.get())), c.expected_signature);
        GVariant* body = g_dbus_message_get_body(reply.get());
        // The case's message is checked for emptiness to tell which of the two reply shapes to
        // expect.
        if (*c.message == '\0') {
            EXPECT_EQ(body, nullptr);
        } else {
            ASSERT_NE(body, nullptr);
            const char* text = nullptr;
            g_variant_get(body, "(&s)", &text);
            EXPECT_STREQ(text, c.message);
        }
    }

    // After restore_methods, SetModel is answered by its normal handler again, and the status it
    // returns names the model just set.
    service.restore_methods();
    VariantPtr status = call_ok("SetModel", g_variant_new("(s)", "base.en"));
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(lookup_string(first_child(status.get()).get(), "model"), "base.en");
}

// Canned replies and removed methods stay in force for every call until restore_methods, and calls
// answered by them are still logged.
TEST_F(DemoServiceTest, CannedRepliesAndRemovedMethodsLastUntilRestored)
{
    DemoService& service = start();
    service.reply_with("GetStatus", g_variant_new("(s)", "not a dictionary"));
    service.reply_with("GetKeepRecordings", g_variant_new_uint32(7));   // a bare value goes as a tuple of one
    service.remove_method("GetAccount");

    struct Case {
        const char* method;
        GDBusMessageType type;
        const char* signature_or_error;
    };
    const Case overridden[] = {
        {"GetStatus", G_DBUS_MESSAGE_TYPE_METHOD_RETURN, "s"},
        {"GetKeepRecordings", G_DBUS_MESSAGE_TYPE_METHOD_RETURN, "u"},
        {"GetAccount", G_DBUS_MESSAGE_TYPE_ERROR, "org.freedesktop.DBus.Error.UnknownMethod"},
    };
    const Case restored[] = {
        {"GetStatus", G_DBUS_MESSAGE_TYPE_METHOD_RETURN, "a{sv}"},
        {"GetKeepRecordings", G_DBUS_MESSAGE_TYPE_METHOD_RETURN, "b"},
        {"GetAccount", G_DBUS_MESSAGE_TYPE_METHOD_RETURN, "a{sv}"},
    };
    // Error replies are checked by error name and normal replies by body signature. A failed
    // ASSERT inside the lambda ends only that one check.
    auto check = [&](const Case& c) {
        SCOPED_TRACE(c.method);
        RefPtr<GDBusMessage> reply = call_for_message(SERVICE_BUS_NAME, SERVICE_OBJECT_PATH, SERVICE_INTERFACE, c.method, nullptr);
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(g_dbus_message_get_message_type(reply.get()), c.type);
        EXPECT_EQ(to_string(c.type == G_DBUS_MESSAGE_TYPE_ERROR ? g_dbus_message_get_error_name(reply.get())
                                                                 : g_dbus_message_get_signature(reply.get())),
                  c.signature_or_error);
    };
    for (const Case& c : overridden)
        check(c);
    // The same three methods, once restored, must answer with their contract signatures.
    service.restore_methods();
    for (const Case& c : restored)
        check(c);

    // Every call was logged, the overridden ones too, with its arguments.
    EXPECT_EQ(service.calls(), (std::vector<std::string>{"GetStatus", "GetKeepRecordings", "GetAccount",
                                                         "GetStatus", "GetKeepRecordings", "GetAccount"}));
    // The six calls above are the first six entries of the log, so this becomes the seventh.
    call_ok("SetLanguage", g_variant_new("(s)", "fr"));
    std::vector<ReceivedCall> logged = service.calls_with_arguments();
    ASSERT_EQ(logged.size(), 7u);
    EXPECT_EQ(logged.back().interface, SERVICE_INTERFACE);
    // With type annotations off, a one-tuple of one string prints as "('fr',)".
    CharPtr arguments{g_variant_print(logged.back().parameters.get(), FALSE)};
    EXPECT_STREQ(arguments.get(), "('fr',)");
    service.clear_calls();
    EXPECT_TRUE(service.calls().empty());
}

// A held GetHistory must not delay a later GetStatus. Once released, its reply follows, while the
// call log keeps arrival order.
TEST_F(DemoServiceTest, HeldRepliesFollowLaterRepliesOnceReleased)
{
    DemoService& service = start();
    service.hold_replies("GetHistory");
    ReplyOrder order;
    order.call(client_.get(), "GetHistory");
    // Waiting until GetHistory is held before sending GetStatus makes the order of the two calls
    // certain.
    ASSERT_TRUE(service.wait_for_held_call());
    order.call(client_.get(), "GetStatus");
    // Waiting for the first reply only, then comparing the whole list, shows that GetHistory had
    // not been answered by then.
    ASSERT_TRUE(iterate_until([&] { return !order.methods.empty(); }));
    EXPECT_EQ(order.methods, std::vector<std::string>{"GetStatus"});

    service.release_replies();
    ASSERT_TRUE(iterate_until([&] { return order.methods.size() == 2; }));
    EXPECT_EQ(order.methods, (std::vector<std::string>{"GetStatus", "GetHistory"}));
    // The log records calls as they arrived, unlike the replies, which came in the opposite order.
    EXPECT_EQ(service.calls(), (std::vector<std::string>{"GetHistory", "GetStatus"}));

    // Released means no longer held.
    order.call(client_.get(), "GetHistory");
    // The third GetHistory is answered on its own, without a release.
    ASSERT_TRUE(iterate_until([&] { return order.methods.size() == 3; }));
    // With a zero wait this only looks, and must find no call being held.
    EXPECT_FALSE(service.wait_for_held_call(0ms));
}

// Destroying the service while a reply is held must give the client an error reply, and the
// service's name must leave the bus.
TEST_F(DemoServiceTest, HeldCallFailsWhenTheServiceStops)
{
    DemoService& service = start();
    service.hold_replies("GetStatus");
    ReplyOrder order;
    order.call(client_.get(), "GetStatus");
    ASSERT_TRUE(service.wait_for_held_call());
    // The service is destroyed directly, not through start(). The reference `service` dangles from
    // here on and is not used again.
    service_.reset();
    ASSERT_TRUE(iterate_until([&] { return !order.methods.empty(); }));
    EXPECT_EQ(order.methods, std::vector<std::string>{"GetStatus failed"});

    ErrorPtr error;
    // The question goes to the bus itself, so the answer does not depend on the service.
    VariantPtr owner = call("NameHasOwner", g_variant_new("(s)", SERVICE_BUS_NAME), error, "org.freedesktop.DBus",
                            "/org/freedesktop/DBus", "org.freedesktop.DBus");
    ASSERT_NE(owner, nullptr);
    // Starting at TRUE means a failed unpack cannot pass the expectation.
    gboolean has_owner = TRUE;
    g_variant_get(owner.get(), "(b)", &has_owner);
    EXPECT_FALSE(has_owner);
}

// A service started without owning its name is unreachable by name. Each own_name and release_name
// must show up as a NameOwnerChanged of that name.
TEST_F(DemoServiceTest, NameComesAndGoesOnTheBus)
{
    DemoService& service = start(DemoOptions{.own_name = false});
    // The arg0 filter limits NameOwnerChanged to changes of the service's own name.
    subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", SERVICE_BUS_NAME);
    ErrorPtr error;
    call("GetStatus", nullptr, error);
    EXPECT_EQ(remote_error(error).first, "org.freedesktop.DBus.Error.ServiceUnknown");

    // The body is (name, old owner, new owner), with "" for no owner. Taking the name gives ("",
    // unique name), and releasing it gives (unique name, "").
    auto owner_change = [&](std::size_t index) {
        const char* name = nullptr;
        const char* old_owner = nullptr;
        const char* new_owner = nullptr;
        g_variant_get(signals_.at(index).body.get(), "(&s&s&s)", &name, &old_owner, &new_owner);
        return std::pair<std::string, std::string>{old_owner, new_owner};
    };
    service.own_name();
    ASSERT_TRUE(wait_for_signals(1));
    EXPECT_EQ(owner_change(0), std::make_pair(std::string{}, service.unique_name()));
    service.release_name();
    ASSERT_TRUE(wait_for_signals(2));
    EXPECT_EQ(owner_change(1), std::make_pair(service.unique_name(), std::string{}));
    service.own_name();
    ASSERT_TRUE(wait_for_signals(3));
    EXPECT_EQ(owner_change(2), std::make_pair(std::string{}, service.unique_name()));
    // After the name is owned again, calls by name reach the service once more.
    EXPECT_NE(call_ok("GetStatus"), nullptr);
}

// SetModel answers at once with state "loading". A StateChanged signal with "ready" follows later,
// and GetStatus then agrees with it.
TEST_F(DemoServiceTest, SetModelAnswersLoadingThenSignalsReady)
{
    start();
    subscribe_to_service("StateChanged");
    VariantPtr reply = call_ok("SetModel", g_variant_new("(s)", "nvidia/parakeet-tdt-0.6b-v2"));
    ASSERT_NE(reply, nullptr);
    VariantPtr status = first_child(reply.get());
    EXPECT_EQ(lookup_string(status.get(), "state"), "loading");
    EXPECT_EQ(lookup_string(status.get(), "model"), "nvidia/parakeet-tdt-0.6b-v2");
    // The status must carry beam_size as an int32 ("i"), not as some other numeric type.
    VariantPtr beam_size{g_variant_lookup_value(status.get(), "beam_size", nullptr)};
    ASSERT_NE(beam_size, nullptr);
    EXPECT_STREQ(g_variant_get_type_string(beam_size.get()), "i");

    ASSERT_TRUE(wait_for_signals(1));
    VariantPtr signalled = first_child(signals_[0].body.get());
    EXPECT_EQ(lookup_string(signalled.get(), "state"), "ready");
    EXPECT_EQ(lookup_string(signalled.get(), "model"), "nvidia/parakeet-tdt-0.6b-v2");
    EXPECT_EQ(lookup_string(first_child(call_ok("GetStatus").get()).get(), "state"), "ready");

    ErrorPtr error;
    // An unknown model is refused with UnknownModel, and the message names the model.
    EXPECT_EQ(call("SetModel", g_variant_new("(s)", "whisper-huge"), error), nullptr);
    auto [name, message] = remote_error(error);
    EXPECT_EQ(name, "org.murmel.Error.UnknownModel");
    EXPECT_NE(message.find("whisper-huge"), std::string::npos) << message;
}

// Each case starts a fresh service, so a sign-in or account created by one case does not carry
// over. The account must show signed in only when the call succeeded.
TEST_F(DemoServiceTest, SignInChecksTheCredentials)
{
    struct Case {
        const char* email;
        const char* password;
        bool create_account;
        const char* error_name;   // null: signed in
        const char* error_message;
    };
    // A null error name means success. A null error message means any non-empty message is
    // accepted. The table creates an account with an eight-character password but refuses a
    // five-character one, and refuses to create an account for the demo email.
    const Case cases[] = {
        {DEMO_ACCOUNT_EMAIL, DEMO_ACCOUNT_PASSWORD, false, nullptr, nullptr},
        {DEMO_ACCOUNT_EMAIL, "demo-passwort", false, "org.murmel.Error.SignInFailed", "Wrong email or password"},
        {"nobody@murmel.example", DEMO_ACCOUNT_PASSWORD, false, "org.murmel.Error.SignInFailed", "Wrong email or password"},
        {"new@murmel.example", "8 chars!", true, nullptr, nullptr},
        {"new@murmel.example", "short", true, "org.murmel.Error.SignInFailed", nullptr},
        {DEMO_ACCOUNT_EMAIL, "another-password", true, "org.murmel.Error.SignInFailed", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string{c.email} + " / " + c.password);
        start();
        ErrorPtr error;
        VariantPtr reply = call("SignIn", g_variant_new("(ssb)", c.email, c.password, c.create_account), error);
        // The account is read after every attempt, success or not, to see the sign-in state the
        // service actually holds.
        VariantPtr account = first_child(call_ok("GetAccount").get());
        gboolean signed_in = FALSE;
        // signed_in starts FALSE, so a missing key reads as signed out.
        g_variant_lookup(account.get(), "signed_in", "b", &signed_in);
        if (c.error_name == nullptr) {
            ASSERT_NE(reply, nullptr) << error->message;
            EXPECT_EQ(lookup_string(first_child(reply.get()).get(), "email"), c.email);
            EXPECT_TRUE(signed_in);
        } else {
            auto [name, message] = remote_error(error);
            EXPECT_EQ(name, c.error_name);
            if (c.error_message != nullptr) {
                EXPECT_EQ(message, c.error_message);
            }
            EXPECT_FALSE(message.empty());
            EXPECT_FALSE(signed_in);
        }
    }
}

// DeleteRecordings must return the number of entries that had a recording, not the history size.
// It must remove the files from disk, keep every entry's text, and return 0 when called again.
TEST_F(DemoServiceTest, DeleteRecordingsCountsOnlyEntriesThatHaveOne)
{
    // With recordings written, as the demo command runs it: the files go too.
    start(DemoOptions{.history_size = 20, .write_recordings = true});
    std::vector<DemoDictation> before = history();
    ASSERT_EQ(before.size(), 20u);
    // Requiring between 1 and 19 recordings out of 20 makes a count of all entries, or of none,
    // fail the test.
    auto with_recording = std::count_if(before.begin(), before.end(), [](const DemoDictation& e) { return !e.audio_path.empty(); });
    ASSERT_GT(with_recording, 0);
    ASSERT_LT(with_recording, 20);
    for (const DemoDictation& entry : before) {
        if (!entry.audio_path.empty()) {
            EXPECT_TRUE(g_file_test(entry.audio_path.c_str(), G_FILE_TEST_IS_REGULAR)) << entry.audio_path;
        }
    }

    // The first call reports the recordings it deleted. The second finds nothing left and must
    // report 0.
    for (guint32 expected : {static_cast<guint32>(with_recording), 0u}) {
        VariantPtr reply = call_ok("DeleteRecordings");
        ASSERT_NE(reply, nullptr);
        guint32 deleted = 0;
        g_variant_get(reply.get(), "(u)", &deleted);
        EXPECT_EQ(deleted, expected);
    }
    std::vector<DemoDictation> after = history();
    ASSERT_EQ(after.size(), before.size());
    // Entries keep their order and text. Only their recording paths are cleared, and the files
    // behind them must be gone.
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].audio_path, "");
        EXPECT_EQ(after[i].text, before[i].text);
        if (!before[i].audio_path.empty()) {
            EXPECT_FALSE(g_file_test(before[i].audio_path.c_str(), G_FILE_TEST_EXISTS)) << before[i].audio_path;
        }
    }
}

// Signals arrive in emission order: Recording, the dictation's Transcript, then a Transcript with
// a custom body. The new dictation must be in the history and correctable by its timestamp.
TEST_F(DemoServiceTest, DictationsAndSignalsReachTheClient)
{
    DemoService& service = start();
    subscribe_to_service("Transcript");
    subscribe_to_service("Recording");
    std::size_t history_before = history().size();

    // g_get_real_time counts microseconds, so dividing by 1e6 gives seconds, the same scale as the
    // dictation timestamps.
    double before = g_get_real_time() / 1e6;
    service.set_recording(true);
    service.dictate("Hello there", 2.5, 0.4);
    // A body of a signature the contract does not declare still reaches the client unchanged,
    // arriving third as "(s)".
    service.emit_signal("Transcript", g_variant_new("(s)", "a body of another signature"));
    ASSERT_TRUE(wait_for_signals(3));

    EXPECT_EQ(signals_[0].name, "Recording");
    CharPtr recording{g_variant_print(signals_[0].body.get(), FALSE)};
    EXPECT_STREQ(recording.get(), "(true,)");

    ASSERT_EQ(signals_[1].name, "Transcript");
    ASSERT_TRUE(g_variant_is_of_type(signals_[1].body.get(), G_VARIANT_TYPE("(dsdds)")));
    double timestamp = 0, processing = 0, audio = 0;
    const char* text = nullptr;
    const char* path = nullptr;
    g_variant_get(signals_[1].body.get(), "(d&sdd&s)", &timestamp, &text, &processing, &audio, &path);
    EXPECT_STREQ(text, "Hello there");
    EXPECT_DOUBLE_EQ(processing, 0.4);
    EXPECT_DOUBLE_EQ(audio, 2.5);
    EXPECT_GE(timestamp, before);
    EXPECT_LT(timestamp, before + 10);
    EXPECT_NE(std::string{path}, "");   // recordings are kept by default

    EXPECT_STREQ(g_variant_get_type_string(signals_[2].body.get()), "(s)");

    // The new dictation is in the history under its timestamp, and can be corrected by it.
    std::vector<DemoDictation> entries = history();
    ASSERT_EQ(entries.size(), history_before + 1);
    // Exact equality: the history holds the very double the signal carried, which
    // CorrectTranscript then uses.
    EXPECT_EQ(entries.back().timestamp, timestamp);
    call_ok("CorrectTranscript", g_variant_new("(ds)", timestamp, "Hello, there."));
    EXPECT_EQ(history().back().text, "Hello, there.");
    ErrorPtr error;
    // Half a second off matches no dictation, so the correction is refused with UnknownDictation.
    call("CorrectTranscript", g_variant_new("(ds)", timestamp + 0.5, "Nobody said this"), error);
    EXPECT_EQ(remote_error(error).first, "org.murmel.Error.UnknownDictation");
}

// Reads a text file line by line without newlines. A file that cannot be opened gives an empty
// vector.
std::vector<std::string> lines_of(const std::string& path)
{
    std::ifstream in{path};
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST_F(DemoServiceTest, DictationsAddTheirLineToThePerformanceLog)
{
    // A fresh state directory per test means the log holds only what this service generated.
    CharPtr state{g_dir_make_tmp("murmel-demo-state-XXXXXX", nullptr)};
    ASSERT_NE(state, nullptr);
    DemoService& service = start(DemoOptions{.state_directory = state.get()});
    const std::string log = std::string{state.get()} + "/murmel/performance.jsonl";
    // The count is taken before dictating, so the test can require exactly one more line
    // afterwards.
    const std::size_t generated = lines_of(log).size();
    EXPECT_GT(generated, 200u);

    subscribe_to_service("Transcript");
    service.dictate("Two words", 1.5, 0.3);
    ASSERT_TRUE(wait_for_signals(1));
    std::vector<std::string> lines = lines_of(log);
    ASSERT_EQ(lines.size(), generated + 1);
    nlohmann::json last = nlohmann::json::parse(lines.back());
    double timestamp = 0;
    // The timestamp is the first element, of type "d", of the Transcript body.
    g_variant_get_child(signals_[0].body.get(), 0, "d", &timestamp);
    EXPECT_EQ(last["t"].get<double>(), timestamp);
    // The model and device are the ones the started service reports, since no Set call was made.
    EXPECT_EQ(last["model"], "small.en");
    EXPECT_EQ(last["device"], "cpu");
    EXPECT_EQ(last["proc_s"].get<double>(), 0.3);
    EXPECT_EQ(last["audio_s"].get<double>(), 1.5);
    EXPECT_EQ(last["words"].get<int>(), 2);
    std::filesystem::remove_all(state.get());
}

// RestartUnit is answered as systemd would. A success returns a job path and is followed by
// StateChanged "loading" then "ready". A refusal is NoSuchUnit, and with no restart offered nobody
// owns the systemd name.
TEST_F(DemoServiceTest, RestartUnitAnswersAsSystemdWould)
{
    struct Case {
        RestartOutcome outcome;
        const char* error_name;   // null: a job
        const char* error_message;
    };
    // A null error name expects a job. A null error message accepts any message.
    const Case cases[] = {
        {RestartOutcome::Succeeds, nullptr, nullptr},
        {RestartOutcome::Refused, "org.freedesktop.systemd1.NoSuchUnit", "Unit murmeld.service not found."},
        {RestartOutcome::NotOffered, "org.freedesktop.DBus.Error.ServiceUnknown", nullptr},
    };
    // One subscription serves all cases, because it does not filter on the sender's unique name,
    // which changes with each service.
    subscribe_to_service("StateChanged");
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.outcome));
        // The outcome is switched on a running service, as a test would.
        DemoService& service = start();
        service.set_restart_outcome(c.outcome);
        // Cleared after each start, so only signals from this case's restart are counted.
        signals_.clear();
        ErrorPtr error;
        VariantPtr reply = call("RestartUnit", g_variant_new("(ss)", "murmeld.service", "replace"), error,
                                SYSTEMD_BUS_NAME, SYSTEMD_OBJECT_PATH, SYSTEMD_MANAGER_INTERFACE);
        if (c.error_name != nullptr) {
            EXPECT_EQ(reply, nullptr);
            auto [name, message] = remote_error(error);
            EXPECT_EQ(name, c.error_name);
            if (c.error_message != nullptr) {
                EXPECT_EQ(message, c.error_message);
            }
            // The error cases have no job and no state changes to check.
            continue;
        }
        ASSERT_NE(reply, nullptr) << error->message;
        const char* job = nullptr;
        g_variant_get(reply.get(), "(&o)", &job);
        EXPECT_TRUE(g_str_has_prefix(job, "/org/freedesktop/systemd1/job/")) << job;
        // Exactly two StateChanged signals are expected, in the order "loading" then "ready".
        ASSERT_TRUE(wait_for_signals(2));
        EXPECT_EQ(lookup_string(first_child(signals_[0].body.get()).get(), "state"), "loading");
        EXPECT_EQ(lookup_string(first_child(signals_[1].body.get()).get(), "state"), "ready");
        EXPECT_EQ(service.calls().back(), "RestartUnit");
    }
}

// Constructing a service on a bus address that cannot be reached must throw std::runtime_error
// rather than leave a half-started service.
TEST(DemoServiceStart, UnreachableBusIsAnError)
{
    EXPECT_THROW(DemoService{DemoOptions{.bus_address = "unix:path=/nonexistent/murmel-test-bus"}}, std::runtime_error);
}

// The generated history must be plausible and depend only on its arguments. Moving "now" moves
// every timestamp by the same amount and leaves the texts alone.
TEST(DemoData, GeneratedHistoryIsBelievableAndRepeatable)
{
    const double now = 1'750'000'000.0;
    std::vector<DemoDictation> entries = generate_history(36, now, "/tmp/recordings");
    ASSERT_EQ(entries.size(), 36u);
    int with_recording = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const DemoDictation& entry = entries[i];
        SCOPED_TRACE(i);
        EXPECT_LT(entry.timestamp, now);
        // 6.5 days is 561600 seconds, so every entry falls within the last six and a half days.
        EXPECT_GT(entry.timestamp, now - 6.5 * 24 * 3600);
        if (i > 0) {
            EXPECT_GT(entry.timestamp, entries[i - 1].timestamp);
        }
        EXPECT_FALSE(entry.text.empty());
        EXPECT_GT(entry.audio_seconds, 1.0);
        EXPECT_GT(entry.processing_seconds, 0.0);
        EXPECT_LT(entry.processing_seconds, entry.audio_seconds);
        if (!entry.audio_path.empty()) {
            ++with_recording;
            EXPECT_TRUE(g_str_has_prefix(entry.audio_path.c_str(), "/tmp/recordings/")) << entry.audio_path;
        }
    }
    EXPECT_GT(with_recording, 5);
    EXPECT_LT(with_recording, 31);

    // The same count and path one hour later must give the same texts, each timestamp shifted by
    // 3600 s to within 0.002 s.
    std::vector<DemoDictation> again = generate_history(36, now + 3600, "/tmp/recordings");
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(again[i].text, entries[i].text);
        EXPECT_NEAR(again[i].timestamp, entries[i].timestamp + 3600, 0.002);
    }
}

// Each line a JSON object of the log's six keys, with the types a reader
// accepts; six configurations, in use over four weeks and still lately.
TEST(DemoData, PerformanceLogIsBelievableAndRepeatable)
{
    // The log is generated from "now" alone and must hold between 200 and 600 entries.
    const double now = 1'750'000'000.0;
    const std::vector<PerfLogEntry> entries = generate_performance_log(now);
    ASSERT_GE(entries.size(), 200u);
    ASSERT_LE(entries.size(), 600u);

    std::map<std::string, std::vector<double>> ratios;   // "model on device" → proc_s / audio_s
    int last_hour = 0, last_day = 0, last_week = 0;
    double previous = 0;
    for (const PerfLogEntry& entry : entries) {
        // Each entry goes through performance_log_line and is parsed back, so the checks below see
        // what a reader of the file sees.
        nlohmann::json line = nlohmann::json::parse(performance_log_line(entry));
        ASSERT_TRUE(line.is_object());
        std::set<std::string> keys;
        for (const auto& item : line.items())
            keys.insert(item.key());
        ASSERT_EQ(keys, (std::set<std::string>{"t", "model", "device", "proc_s", "audio_s", "words"}));
        ASSERT_TRUE(line["t"].is_number() && line["proc_s"].is_number() && line["audio_s"].is_number());
        ASSERT_TRUE(line["model"].is_string() && line["device"].is_string());
        // words must be an unsigned integer in the JSON, not a floating-point number.
        ASSERT_TRUE(line["words"].is_number_unsigned());
        EXPECT_EQ(line["t"].get<double>(), entry.t);

        // Timestamps may repeat but never go backwards, unlike the strictly increasing history.
        EXPECT_GE(entry.t, previous);
        previous = entry.t;
        EXPECT_LT(entry.t, now);
        // 29 days is 2505600 seconds, just beyond the four weeks the log covers.
        EXPECT_GT(entry.t, now - 29 * 86400.0);
        // Each comparison adds 1 when true and 0 when false.
        last_hour += entry.t >= now - 3600;
        last_day += entry.t >= now - 86400;
        last_week += entry.t >= now - 7 * 86400;
        EXPECT_GT(entry.audio_s, 1.0);
        EXPECT_GT(entry.proc_s, 0.0);
        EXPECT_LT(entry.proc_s, entry.audio_s);
        EXPECT_GE(entry.words, 1u);
        ratios[entry.model + " on " + entry.device].push_back(entry.proc_s / entry.audio_s);
    }
    EXPECT_GE(last_hour, 3);
    EXPECT_GE(last_day, 15);
    EXPECT_GE(last_week, 60);
    ASSERT_EQ(ratios.size(), 6u);
    // The vector is taken by copy, so sorting leaves the map alone. For an even count this picks
    // the upper middle: of 4 values, index 2, the third smallest.
    auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    for (const auto& [configuration, values] : ratios) {
        SCOPED_TRACE(configuration);
        EXPECT_GE(values.size(), 15u);
    }
    // The processing-to-audio ratios must rank the configurations as these two comparisons state.
    EXPECT_LT(median(ratios["nvidia/parakeet-tdt-0.6b-v2 on cuda"]), median(ratios["large-v3-turbo on cuda"]));
    EXPECT_LT(median(ratios["large-v3 on cuda"]), median(ratios["small.en on cpu"]));

    // A minute later the log has the same length and starts with the same model, and its last
    // timestamp moves by those 60 s.
    const std::vector<PerfLogEntry> again = generate_performance_log(now + 60);
    ASSERT_EQ(again.size(), entries.size());
    EXPECT_EQ(again.front().model, entries.front().model);
    EXPECT_NEAR(again.back().t, entries.back().t + 60, 0.002);
}

// A WAV file of mono 16-bit samples that sounds like talk: loud stretches
// and quiet pauses, never clipped.
TEST(DemoData, RecordingsAreWavFilesOfVoiceLikeSound)
{
    // The result depends only on the arguments. The same duration and second argument repeat it
    // exactly, and changing the second argument changes it. 3.0 s gives three times
    // DEMO_SAMPLE_RATE samples.
    const std::vector<std::int16_t> samples = voice_like_samples(3.0, 7);
    ASSERT_EQ(samples.size(), 3u * DEMO_SAMPLE_RATE);
    EXPECT_EQ(voice_like_samples(3.0, 7), samples);
    EXPECT_NE(voice_like_samples(3.0, 8), samples);

    // Loudness per 50 ms: both speech and pauses.
    const std::size_t window = DEMO_SAMPLE_RATE / 20;
    int loud = 0, quiet = 0;
    int peak = 0;
    // The windows are one twentieth of DEMO_SAMPLE_RATE samples, 50 ms each. At 16000 Hz that is
    // 800 samples, so 3 s gives 60 windows.
    for (std::size_t start = 0; start + window <= samples.size(); start += window) {
        double energy = 0;
        for (std::size_t index = start; index < start + window; ++index) {
            // Squares are summed in double because 800 squares near 32767² ≈ 1.07e9 would overflow
            // an int.
            energy += double(samples[index]) * samples[index];
            peak = std::max(peak, std::abs(int{samples[index]}));
        }
        // RMS is scaled to full scale 32768, so 0.05 counts as speech and 0.005 as a pause.
        const double rms = std::sqrt(energy / window) / 32768;
        loud += rms > 0.05;
        quiet += rms < 0.005;
    }
    EXPECT_GE(loud, 10);
    EXPECT_GE(quiet, 6);   // at least the lead-in and the tail
    // The peak must be loud, yet below the int16 limit of 32767, i.e. not clipped.
    EXPECT_GT(peak, 16000);
    EXPECT_LT(peak, 32000);

    CharPtr directory{g_dir_make_tmp("murmel-demo-wav-XXXXXX", nullptr)};
    ASSERT_NE(directory, nullptr);
    // The "new" subdirectory does not exist yet, so write_wav must create it before writing.
    const std::string path = std::string{directory.get()} + "/new/take.wav";
    ASSERT_TRUE(write_wav(path, samples));
    std::ifstream in{path, std::ios::binary};
    std::string bytes{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
    // A 44-byte header followed by 2 bytes per sample.
    ASSERT_EQ(bytes.size(), 44 + samples.size() * 2);
    // Reads `size` bytes from `offset` as a little-endian number, starting from the last byte. The
    // bytes 0x80, 0x3E give 0x3E80 = 16000.
    auto little_endian = [&bytes](std::size_t offset, int size) {
        std::uint32_t value = 0;
        for (int index = size - 1; index >= 0; --index)
            value = value << 8 | static_cast<unsigned char>(bytes[offset + index]);
        return value;
    };
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    // The RIFF size counts everything after the "RIFF" tag and the size field itself, hence 8
    // bytes less than the file.
    EXPECT_EQ(little_endian(4, 4), bytes.size() - 8);
    EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(little_endian(20, 2), 1u);        // PCM
    EXPECT_EQ(little_endian(22, 2), 1u);        // mono
    EXPECT_EQ(little_endian(24, 4), 16000u);
    EXPECT_EQ(little_endian(34, 2), 16u);
    EXPECT_EQ(bytes.substr(36, 4), "data");
    EXPECT_EQ(little_endian(40, 4), samples.size() * 2);
    // Sample 8000 sits at byte 44 + 2·8000. The cast back to int16 restores the sign, so 0xFFFF
    // reads as -1.
    EXPECT_EQ(static_cast<std::int16_t>(little_endian(44 + 2 * 8000, 2)), samples[8000]);
    std::filesystem::remove_all(directory.get());
}

}  // namespace
