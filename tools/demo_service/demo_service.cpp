#include "demo_service.hh"

#include "dbus_names.hh"
#include "overloaded.hh"

#include "demo_data.hh"
#include "demo_files.hh"

// The generated resource header has no C++ guards of its own.
extern "C" {
#include "murmel-resources.h"
}

#include <glib/gstdio.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>

namespace murmel::demo {

namespace {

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

constexpr char ERROR_UNKNOWN_MODEL[] = "org.murmel.Error.UnknownModel";
constexpr char ERROR_INVALID_VALUE[] = "org.murmel.Error.InvalidValue";
constexpr char ERROR_UNKNOWN_SNIPPET[] = "org.murmel.Error.UnknownSnippet";
constexpr char ERROR_UNKNOWN_DICTATION[] = "org.murmel.Error.UnknownDictation";
constexpr char ERROR_SIGN_IN_FAILED[] = "org.murmel.Error.SignInFailed";
constexpr char ERROR_UNKNOWN_METHOD[] = "org.freedesktop.DBus.Error.UnknownMethod";
constexpr char ERROR_INVALID_ARGS[] = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr char ERROR_FAILED[] = "org.freedesktop.DBus.Error.Failed";
constexpr char ERROR_NO_SUCH_UNIT[] = "org.freedesktop.systemd1.NoSuchUnit";

// How long "loading" a model takes.
constexpr std::chrono::milliseconds LOADING_TIME{300};
constexpr int32_t MAX_BEAM_SIZE = 10;
constexpr std::size_t MIN_PASSWORD_LENGTH = 8;
constexpr guint32 FIRST_JOB_NUMBER = 42;

// RequestName flags and replies of the bus daemon.
constexpr guint32 NAME_FLAG_DO_NOT_QUEUE = 4;
constexpr guint32 NAME_REPLY_PRIMARY_OWNER = 1;
constexpr guint32 NAME_REPLY_ALREADY_OWNER = 4;

constexpr std::string_view DEVICES[] = {"cpu", "cuda"};
constexpr std::string_view COMPUTE_TYPES[] = {"int8", "float16", "float32"};
constexpr std::string_view LANGUAGES[] = {"auto", "en", "de", "fr", "es", "it", "nl", "pt", "pl", "ja", "zh"};
constexpr std::string_view RESTART_MODES[] = {"replace", "fail", "isolate", "ignore-dependencies", "ignore-requirements"};

using NodeInfoPtr = std::unique_ptr<GDBusNodeInfo, FreeWith<g_dbus_node_info_unref>>;
using BytesPtr = std::unique_ptr<GBytes, FreeWith<g_bytes_unref>>;

bool is_one_of(std::string_view value, std::span<const std::string_view> choices)
{
    return std::find(choices.begin(), choices.end(), value) != choices.end();
}

std::string joined(std::span<const std::string_view> choices)
{
    std::string text;
    for (std::string_view choice : choices) {
        if (!text.empty())
            text += ", ";
        text += choice;
    }
    return text;
}

std::string describe(const std::string& what, GError* error)
{
    return what + ": " + (error != nullptr ? error->message : "unknown error");
}

double now_in_unix_seconds()
{
    return static_cast<double>(g_get_real_time()) / G_USEC_PER_SEC;
}

// A variant handed in by the caller, held the GLib way: a floating one is
// adopted, any other one gains a reference.
VariantPtr hold_variant(GVariant* value)
{
    return VariantPtr{value != nullptr ? g_variant_ref_sink(value) : nullptr};
}

// Message bodies are tuples; a bare value travels as a tuple of one.
VariantPtr as_body(GVariant* value)
{
    VariantPtr held = hold_variant(value);
    if (held == nullptr)
        return take_variant(g_variant_new_tuple(nullptr, 0));
    if (g_variant_is_of_type(held.get(), G_VARIANT_TYPE_TUPLE))
        return held;
    GVariant* element = held.get();
    return take_variant(g_variant_new_tuple(&element, 1));
}

GVariant* tuple_of(GVariant* value)
{
    return g_variant_new_tuple(&value, 1);
}

NodeInfoPtr parse_interface_xml(const std::string& xml)
{
    GError* raw_error = nullptr;
    NodeInfoPtr info{g_dbus_node_info_new_for_xml(xml.c_str(), &raw_error)};
    ErrorPtr error{raw_error};
    if (info == nullptr)
        throw std::runtime_error(describe("interface description", error.get()));
    return info;
}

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

struct DbusError {
    std::string name;
    std::string message;   // empty: an error reply without a message
};

// What a method call is answered with, and what happens once it is.
struct MethodOutcome {
    VariantPtr body;                       // the reply tuple; null for a method without results
    std::optional<DbusError> error;
    std::function<void()> after_reply;
};

MethodOutcome reply(GVariant* body = nullptr)
{
    return MethodOutcome{take_variant(body), std::nullopt, {}};
}

MethodOutcome fail(std::string name, std::string message)
{
    return MethodOutcome{nullptr, DbusError{std::move(name), std::move(message)}, {}};
}

// What a test made of a method.
struct Failure {
    DbusError error;
};
struct Removed {};
struct CannedReply {
    VariantPtr body;
};
using MethodOverride = std::variant<Failure, Removed, CannedReply>;

struct Status {
    std::string state;
    std::string model = "small.en";
    std::string device = "cpu";
    std::string compute_type = "int8";
    std::string language = "en";
    std::string detail;
    int32_t beam_size = 5;
    bool filler_removal = true;
};

struct Account {
    bool signed_in = false;
    std::string email;
    bool sync = false;
};

bool looks_like_email(const std::string& email)
{
    auto at = email.find('@');
    return at != std::string::npos && at > 0 && at + 1 < email.size() && email.find('@', at + 1) == std::string::npos
        && email.find(' ') == std::string::npos;
}

}  // namespace

struct DemoService::Impl {
    explicit Impl(DemoOptions options);
    ~Impl();

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Runs `work` on the service thread and returns its result (or throws
    // its exception) on the calling thread.
    template<typename Work>
    std::invoke_result_t<Work&> on_service_thread(Work work);

    void thread_main(std::promise<void> started);
    void start_up();
    void shut_down() noexcept;

    // The bus.
    void request_name(const char* name);
    void release_bus_name(const char* name) noexcept;
    guint register_object(const char* path, GDBusInterfaceInfo* interface);
    void offer_systemd();
    void withdraw_systemd() noexcept;
    void emit(const char* name, GVariant* body);

    // Method calls.
    static void on_method_call(GDBusConnection* connection, const char* sender, const char* path,
                               const char* interface, const char* method, GVariant* parameters,
                               GDBusMethodInvocation* invocation, gpointer data) noexcept;
    void receive(RefPtr<GDBusMethodInvocation>& call);
    void answer(RefPtr<GDBusMethodInvocation> call);
    void send(RefPtr<GDBusMethodInvocation> call, MethodOutcome outcome);
    static void send_message(GDBusMethodInvocation* call, GDBusMessage* reply) noexcept;
    static void send_error_without_message(GDBusMethodInvocation* call, const std::string& name);
    static void send_canned_reply(GDBusMethodInvocation* call, GVariant* body);
    void log_call(const char* interface, const char* method, GVariant* parameters);
    void update_held_count();

    MethodOutcome handle(std::string_view interface, std::string_view method, GVariant* parameters);
    MethodOutcome set_model(GVariant* parameters);
    MethodOutcome set_choice(GVariant* parameters, std::string Status::*field, const char* what,
                             std::span<const std::string_view> choices);
    MethodOutcome set_beam_size(GVariant* parameters);
    MethodOutcome set_snippet(GVariant* parameters);
    MethodOutcome delete_snippet(GVariant* parameters);
    MethodOutcome sign_in(GVariant* parameters);
    MethodOutcome set_sync(GVariant* parameters);
    MethodOutcome correct_transcript(GVariant* parameters);
    MethodOutcome delete_recordings();
    MethodOutcome restart_unit(GVariant* parameters);

    // The service's state.
    GVariant* status_dictionary() const;
    GVariant* account_dictionary() const;
    GVariant* history_list() const;
    void start_loading();
    void finish_loading();
    void add_dictation(const std::string& text, double audio_seconds, double processing_seconds);
    static void write_recording(const DemoDictation& entry, std::uint32_t seed);

    DemoOptions options_;
    MainContextPtr context_;
    MainLoopPtr loop_;
    std::thread thread_;
    std::string unique_name_;   // set before the constructor returns, constant after

    /* Service thread only */
    RefPtr<GDBusConnection> connection_;
    NodeInfoPtr service_info_;
    NodeInfoPtr systemd_info_;
    guint service_registration_ = 0;
    guint systemd_registration_ = 0;
    bool owns_service_name_ = false;
    RestartOutcome restart_ = RestartOutcome::NotOffered;
    guint32 next_job_ = FIRST_JOB_NUMBER;

    Status status_;
    std::vector<DemoModel> models_ = demo_models();
    std::vector<DemoSnippet> snippets_ = demo_snippets();
    std::vector<DemoDictation> history_;
    std::map<std::string, std::string> passwords_;   // email → password
    Account account_;
    bool keep_recordings_ = true;
    int next_recording_number_ = 1;
    TimeoutSource loading_timer_;

    std::map<std::string, MethodOverride, std::less<>> overrides_;
    std::set<std::string, std::less<>> held_methods_;
    std::vector<RefPtr<GDBusMethodInvocation>> held_calls_;

    /* Shared with the calling thread, under mutex_ */
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<ReceivedCall> received_;
    std::size_t held_count_ = 0;
};

namespace {

template<typename Result>
gboolean run_job(gpointer data) noexcept
{
    // A packaged task keeps any exception for the waiting thread.
    (*static_cast<std::packaged_task<Result()>*>(data))();
    return G_SOURCE_REMOVE;
}

template<typename Result>
void drop_job(gpointer data) noexcept
{
    delete static_cast<std::packaged_task<Result()>*>(data);
}

ReceivedCall copy_call(const ReceivedCall& call)
{
    return ReceivedCall{call.interface, call.method,
                        VariantPtr{call.parameters != nullptr ? g_variant_ref(call.parameters.get()) : nullptr}};
}

}  // namespace

template<typename Work>
std::invoke_result_t<Work&> DemoService::Impl::on_service_thread(Work work)
{
    using Result = std::invoke_result_t<Work&>;
    auto task = std::make_unique<std::packaged_task<Result()>>(std::move(work));
    std::future<Result> result = task->get_future();
    if (g_main_context_is_owner(context_.get())) {
        (*task)();
        return result.get();
    }
    g_main_context_invoke_full(context_.get(), G_PRIORITY_DEFAULT, &run_job<Result>, task.release(),
                               &drop_job<Result>);
    return result.get();
}

DemoService::Impl::Impl(DemoOptions options)
    : options_{std::move(options)},
      context_{g_main_context_new()},
      loop_{g_main_loop_new(context_.get(), FALSE)},
      restart_{options_.restart}
{
    status_.state = options_.start_ready ? "ready" : "loading";
    const double now = now_in_unix_seconds();
    history_ = generate_history(options_.history_size, now, demo_recording_directory());
    next_recording_number_ = static_cast<int>(history_.size()) + 1;
    if (!options_.state_directory.empty() && !write_performance_log(options_.state_directory, generate_performance_log(now)))
        throw std::runtime_error("cannot write the performance log under " + options_.state_directory);
    if (options_.write_recordings) {
        for (std::size_t index = 0; index < history_.size(); ++index)
            write_recording(history_[index], static_cast<std::uint32_t>(index + 1));
    }
    passwords_[DEMO_ACCOUNT_EMAIL] = DEMO_ACCOUNT_PASSWORD;

    std::promise<void> started;
    std::future<void> ready = started.get_future();
    thread_ = std::thread([this, started = std::move(started)]() mutable { thread_main(std::move(started)); });
    try {
        ready.get();
    } catch (...) {
        thread_.join();
        throw;
    }
}

DemoService::Impl::~Impl()
{
    try {
        on_service_thread([this] { shut_down(); });
    } catch (const std::exception& error) {
        g_critical("demo service: %s", error.what());
    }
    thread_.join();
}

void DemoService::Impl::thread_main(std::promise<void> started)
{
    g_main_context_push_thread_default(context_.get());
    try {
        start_up();
        started.set_value();
    } catch (...) {
        shut_down();
        started.set_exception(std::current_exception());
    }
    if (connection_ != nullptr)
        g_main_loop_run(loop_.get());
    // Let unregistration and closing finish their callbacks on this context.
    while (g_main_context_iteration(context_.get(), FALSE)) {}
    g_main_context_pop_thread_default(context_.get());
}

void DemoService::Impl::start_up()
{
    service_info_ = load_service_interface();
    systemd_info_ = parse_interface_xml(SYSTEMD_XML);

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
    g_dbus_connection_set_exit_on_close(connection_.get(), FALSE);
    unique_name_ = to_string(g_dbus_connection_get_unique_name(connection_.get()));

    service_registration_ = register_object(SERVICE_OBJECT_PATH, g_dbus_node_info_lookup_interface(service_info_.get(), SERVICE_INTERFACE));
    if (options_.own_name) {
        request_name(SERVICE_BUS_NAME);
        owns_service_name_ = true;
    }
    if (restart_ != RestartOutcome::NotOffered)
        offer_systemd();
}

void DemoService::Impl::shut_down() noexcept
{
    loading_timer_.remove();
    // Calls still held never get an answer; their callers learn from the
    // bus that the service went away, as with a crashed service.
    held_calls_.clear();
    update_held_count();
    if (connection_ != nullptr) {
        if (owns_service_name_)
            release_bus_name(SERVICE_BUS_NAME);
        owns_service_name_ = false;
        withdraw_systemd();
        if (service_registration_ != 0)
            g_dbus_connection_unregister_object(connection_.get(), service_registration_);
        service_registration_ = 0;
        g_dbus_connection_flush_sync(connection_.get(), nullptr, nullptr);
        g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
        connection_.reset();
    }
    g_main_loop_quit(loop_.get());
}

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

void DemoService::Impl::offer_systemd()
{
    if (systemd_registration_ == 0)
        systemd_registration_ = register_object(SYSTEMD_OBJECT_PATH, g_dbus_node_info_lookup_interface(systemd_info_.get(), SYSTEMD_MANAGER_INTERFACE));
    request_name(SYSTEMD_BUS_NAME);
}

void DemoService::Impl::withdraw_systemd() noexcept
{
    if (systemd_registration_ == 0)
        return;
    release_bus_name(SYSTEMD_BUS_NAME);
    g_dbus_connection_unregister_object(connection_.get(), systemd_registration_);
    systemd_registration_ = 0;
}

void DemoService::Impl::emit(const char* name, GVariant* body)
{
    VariantPtr held = take_variant(body);
    if (connection_ == nullptr)
        return;
    GError* raw_error = nullptr;
    g_dbus_connection_emit_signal(connection_.get(), nullptr, SERVICE_OBJECT_PATH, SERVICE_INTERFACE, name, held.get(), &raw_error);
    ErrorPtr error{raw_error};
    if (error != nullptr)
        g_message("demo service: emitting %s: %s", name, error->message);
}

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

void DemoService::Impl::send(RefPtr<GDBusMethodInvocation> call, MethodOutcome outcome)
{
    if (outcome.error && outcome.error->message.empty())
        send_error_without_message(call.get(), outcome.error->name);
    else if (outcome.error)
        g_dbus_method_invocation_return_dbus_error(call.release(), outcome.error->name.c_str(), outcome.error->message.c_str());
    else
        g_dbus_method_invocation_return_value(call.release(), outcome.body.get());
    if (outcome.after_reply)
        outcome.after_reply();
}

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
    g_dbus_message_set_body(reply.get(), nullptr);
    send_message(call, reply.get());
}

void DemoService::Impl::send_canned_reply(GDBusMethodInvocation* call, GVariant* body)
{
    // Built by hand: the invocation would refuse a body that does not match
    // the method's declared results, and such a body is the point here.
    RefPtr<GDBusMessage> reply = take_ref(g_dbus_message_new_method_reply(g_dbus_method_invocation_get_message(call)));
    g_dbus_message_set_body(reply.get(), body);
    send_message(call, reply.get());
}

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

void DemoService::Impl::update_held_count()
{
    {
        std::lock_guard lock{mutex_};
        held_count_ = held_calls_.size();
    }
    changed_.notify_all();
}

MethodOutcome DemoService::Impl::handle(std::string_view interface, std::string_view method, GVariant* parameters)
{
    if (interface == SYSTEMD_MANAGER_INTERFACE && method == "RestartUnit")
        return restart_unit(parameters);
    if (interface != SERVICE_INTERFACE)
        return fail(ERROR_UNKNOWN_METHOD, "No such interface '" + std::string{interface} + "'");

    if (method == "GetStatus")
        return reply(tuple_of(status_dictionary()));
    if (method == "GetHistory")
        return reply(tuple_of(history_list()));
    if (method == "ListModels") {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(sss)"));
        for (const DemoModel& model : models_)
            g_variant_builder_add(&list, "(sss)", model.name.c_str(), model.family.c_str(), model.description.c_str());
        return reply(tuple_of(g_variant_builder_end(&list)));
    }
    if (method == "ListSnippets") {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(ss)"));
        for (const DemoSnippet& snippet : snippets_)
            g_variant_builder_add(&list, "(ss)", snippet.trigger.c_str(), snippet.expansion.c_str());
        return reply(tuple_of(g_variant_builder_end(&list)));
    }
    if (method == "GetAccount")
        return reply(tuple_of(account_dictionary()));
    if (method == "GetKeepRecordings")
        return reply(g_variant_new("(b)", keep_recordings_));
    if (method == "SetModel")
        return set_model(parameters);
    if (method == "SetDevice")
        return set_choice(parameters, &Status::device, "device", DEVICES);
    if (method == "SetComputeType")
        return set_choice(parameters, &Status::compute_type, "compute type", COMPUTE_TYPES);
    if (method == "SetLanguage")
        return set_choice(parameters, &Status::language, "language", LANGUAGES);
    if (method == "SetBeamSize")
        return set_beam_size(parameters);
    if (method == "SetFillerWordRemoval") {
        gboolean enabled = FALSE;
        g_variant_get(parameters, "(b)", &enabled);
        status_.filler_removal = enabled;
        return reply();
    }
    if (method == "SetKeepRecordings") {
        gboolean keep = FALSE;
        g_variant_get(parameters, "(b)", &keep);
        keep_recordings_ = keep;
        return reply();
    }
    if (method == "SetSnippet")
        return set_snippet(parameters);
    if (method == "DeleteSnippet")
        return delete_snippet(parameters);
    if (method == "SignIn")
        return sign_in(parameters);
    if (method == "SignOut") {
        account_.signed_in = false;
        account_.email.clear();
        return reply(tuple_of(account_dictionary()));
    }
    if (method == "SetSync")
        return set_sync(parameters);
    if (method == "CorrectTranscript")
        return correct_transcript(parameters);
    if (method == "DeleteRecordings")
        return delete_recordings();
    return fail(ERROR_UNKNOWN_METHOD, "No such method '" + std::string{method} + "'");
}

MethodOutcome DemoService::Impl::set_model(GVariant* parameters)
{
    const char* name = nullptr;
    g_variant_get(parameters, "(&s)", &name);
    bool known = std::any_of(models_.begin(), models_.end(), [name](const DemoModel& model) { return model.name == name; });
    if (!known)
        return fail(ERROR_UNKNOWN_MODEL, std::string{"Unknown model '"} + name + "'");
    status_.model = name;
    start_loading();
    return reply(tuple_of(status_dictionary()));
}

MethodOutcome DemoService::Impl::set_choice(GVariant* parameters, std::string Status::*field, const char* what,
                                            std::span<const std::string_view> choices)
{
    const char* value = nullptr;
    g_variant_get(parameters, "(&s)", &value);
    if (!is_one_of(value, choices))
        return fail(ERROR_INVALID_VALUE,
                    std::string{"Unknown "} + what + " '" + value + "' (choose one of " + joined(choices) + ")");
    status_.*field = value;
    return reply(tuple_of(status_dictionary()));
}

MethodOutcome DemoService::Impl::set_beam_size(GVariant* parameters)
{
    int32_t beam_size = 0;
    g_variant_get(parameters, "(i)", &beam_size);
    if (beam_size < 1 || beam_size > MAX_BEAM_SIZE)
        return fail(ERROR_INVALID_VALUE, "The beam size must be between 1 and " + std::to_string(MAX_BEAM_SIZE));
    status_.beam_size = beam_size;
    return reply(tuple_of(status_dictionary()));
}

MethodOutcome DemoService::Impl::set_snippet(GVariant* parameters)
{
    const char* trigger = nullptr;
    const char* expansion = nullptr;
    g_variant_get(parameters, "(&s&s)", &trigger, &expansion);
    CharPtr stripped{g_strstrip(g_strdup(trigger))};
    if (*stripped == '\0')
        return fail(ERROR_INVALID_VALUE, "A snippet needs a trigger phrase");
    auto existing = std::find_if(snippets_.begin(), snippets_.end(),
                                 [trigger](const DemoSnippet& snippet) { return snippet.trigger == trigger; });
    if (existing != snippets_.end())
        existing->expansion = expansion;
    else
        snippets_.push_back(DemoSnippet{trigger, expansion});
    return reply();
}

MethodOutcome DemoService::Impl::delete_snippet(GVariant* parameters)
{
    const char* trigger = nullptr;
    g_variant_get(parameters, "(&s)", &trigger);
    auto removed = std::remove_if(snippets_.begin(), snippets_.end(),
                                  [trigger](const DemoSnippet& snippet) { return snippet.trigger == trigger; });
    if (removed == snippets_.end())
        return fail(ERROR_UNKNOWN_SNIPPET, std::string{"No snippet with the trigger '"} + trigger + "'");
    snippets_.erase(removed, snippets_.end());
    return reply();
}

MethodOutcome DemoService::Impl::sign_in(GVariant* parameters)
{
    const char* email = nullptr;
    const char* password = nullptr;
    gboolean create_account = FALSE;
    g_variant_get(parameters, "(&s&sb)", &email, &password, &create_account);
    if (create_account) {
        if (!looks_like_email(email))
            return fail(ERROR_SIGN_IN_FAILED, std::string{"'"} + email + "' is not an email address");
        if (passwords_.contains(email))
            return fail(ERROR_SIGN_IN_FAILED, "An account with this email already exists");
        if (g_utf8_strlen(password, -1) < static_cast<glong>(MIN_PASSWORD_LENGTH))
            return fail(ERROR_SIGN_IN_FAILED,
                        "The password must have at least " + std::to_string(MIN_PASSWORD_LENGTH) + " characters");
        passwords_[email] = password;
    } else {
        auto known = passwords_.find(email);
        if (known == passwords_.end() || known->second != password)
            return fail(ERROR_SIGN_IN_FAILED, "Wrong email or password");
    }
    account_.signed_in = true;
    account_.email = email;
    return reply(tuple_of(account_dictionary()));
}

MethodOutcome DemoService::Impl::set_sync(GVariant* parameters)
{
    gboolean enabled = FALSE;
    g_variant_get(parameters, "(b)", &enabled);
    // Signed out, the choice is kept for the next sign-in rather than refused.
    account_.sync = enabled;
    return reply(tuple_of(account_dictionary()));
}

MethodOutcome DemoService::Impl::correct_transcript(GVariant* parameters)
{
    double timestamp = 0;
    const char* text = nullptr;
    g_variant_get(parameters, "(d&s)", &timestamp, &text);
    auto entry = std::find_if(history_.begin(), history_.end(),
                              [timestamp](const DemoDictation& dictation) { return dictation.timestamp == timestamp; });
    if (entry == history_.end()) {
        CharPtr when{g_strdup_printf("%.3f", timestamp)};
        return fail(ERROR_UNKNOWN_DICTATION, std::string{"No dictation was made at "} + when.get());
    }
    CharPtr stripped{g_strstrip(g_strdup(text))};
    if (*stripped == '\0')
        return fail(ERROR_INVALID_VALUE, "The corrected text is empty");
    entry->text = text;
    return reply();
}

MethodOutcome DemoService::Impl::delete_recordings()
{
    guint32 deleted = 0;
    for (DemoDictation& entry : history_) {
        if (!entry.audio_path.empty()) {
            if (options_.write_recordings)
                g_unlink(entry.audio_path.c_str());
            entry.audio_path.clear();
            ++deleted;
        }
    }
    return reply(g_variant_new("(u)", deleted));
}

MethodOutcome DemoService::Impl::restart_unit(GVariant* parameters)
{
    const char* unit = nullptr;
    const char* mode = nullptr;
    g_variant_get(parameters, "(&s&s)", &unit, &mode);
    if (restart_ == RestartOutcome::Refused || std::string_view{unit} != SERVICE_UNIT)
        return fail(ERROR_NO_SUCH_UNIT, std::string{"Unit "} + unit + " not found.");
    if (!is_one_of(mode, RESTART_MODES))
        return fail(ERROR_INVALID_ARGS, std::string{"Job mode "} + mode + " invalid.");
    CharPtr job{g_strdup_printf("%s/job/%u", SYSTEMD_OBJECT_PATH, next_job_++)};
    MethodOutcome outcome = reply(g_variant_new("(o)", job.get()));
    // The restarted service comes back loading its model.
    outcome.after_reply = [this] {
        start_loading();
        emit("StateChanged", tuple_of(status_dictionary()));
    };
    return outcome;
}

GVariant* DemoService::Impl::status_dictionary() const
{
    GVariantBuilder dictionary;
    g_variant_builder_init(&dictionary, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&dictionary, "{sv}", "state", g_variant_new_string(status_.state.c_str()));
    g_variant_builder_add(&dictionary, "{sv}", "model", g_variant_new_string(status_.model.c_str()));
    g_variant_builder_add(&dictionary, "{sv}", "device", g_variant_new_string(status_.device.c_str()));
    g_variant_builder_add(&dictionary, "{sv}", "compute_type", g_variant_new_string(status_.compute_type.c_str()));
    g_variant_builder_add(&dictionary, "{sv}", "beam_size", g_variant_new_int32(status_.beam_size));
    g_variant_builder_add(&dictionary, "{sv}", "language", g_variant_new_string(status_.language.c_str()));
    g_variant_builder_add(&dictionary, "{sv}", "detail", g_variant_new_string(status_.detail.c_str()));
    g_variant_builder_add(&dictionary, "{sv}", "filler_removal", g_variant_new_boolean(status_.filler_removal));
    return g_variant_builder_end(&dictionary);
}

GVariant* DemoService::Impl::account_dictionary() const
{
    GVariantBuilder dictionary;
    g_variant_builder_init(&dictionary, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&dictionary, "{sv}", "signed_in", g_variant_new_boolean(account_.signed_in));
    g_variant_builder_add(&dictionary, "{sv}", "email", g_variant_new_string(account_.email.c_str()));
    g_variant_builder_add(&dictionary, "{sv}", "sync", g_variant_new_boolean(account_.sync));
    return g_variant_builder_end(&dictionary);
}

GVariant* DemoService::Impl::history_list() const
{
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(dsdds)"));
    for (const DemoDictation& entry : history_)
        g_variant_builder_add(&list, "(dsdds)", entry.timestamp, entry.text.c_str(), entry.processing_seconds,
                              entry.audio_seconds, entry.audio_path.c_str());
    return g_variant_builder_end(&list);
}

void DemoService::Impl::start_loading()
{
    status_.state = "loading";
    status_.detail.clear();
    loading_timer_ = TimeoutSource{LOADING_TIME, [this] {
        finish_loading();
        return false;
    }};
}

void DemoService::Impl::finish_loading()
{
    status_.state = "ready";
    emit("StateChanged", tuple_of(status_dictionary()));
}

void DemoService::Impl::add_dictation(const std::string& text, double audio_seconds, double processing_seconds)
{
    DemoDictation entry;
    // The timestamp names the dictation, so two must never share one.
    entry.timestamp = now_in_unix_seconds();
    if (!history_.empty() && entry.timestamp <= history_.back().timestamp)
        entry.timestamp = history_.back().timestamp + 0.001;
    entry.text = text;
    entry.audio_seconds = audio_seconds;
    entry.processing_seconds = processing_seconds;
    if (keep_recordings_) {
        CharPtr name{g_strdup_printf("dictation-%04d.wav", next_recording_number_++)};
        CharPtr path{g_build_filename(demo_recording_directory().c_str(), name.get(), nullptr)};
        entry.audio_path = path.get();
    }
    if (options_.write_recordings)
        write_recording(entry, static_cast<std::uint32_t>(next_recording_number_));
    if (!options_.state_directory.empty()) {
        append_performance_log(options_.state_directory,
                               PerfLogEntry{entry.timestamp, status_.model, status_.device, entry.processing_seconds,
                                            entry.audio_seconds, static_cast<std::uint64_t>(count_words(entry.text))});
    }
    history_.push_back(entry);
    emit("Transcript", g_variant_new("(dsdds)", entry.timestamp, entry.text.c_str(), entry.processing_seconds,
                                     entry.audio_seconds, entry.audio_path.c_str()));
}

void DemoService::Impl::write_recording(const DemoDictation& entry, std::uint32_t seed)
{
    // A recording that cannot be written is a recording that was deleted.
    if (!entry.audio_path.empty())
        write_wav(entry.audio_path, voice_like_samples(entry.audio_seconds, seed));
}

// ---- the public face --------------------------------------------------------

DemoService::DemoService(DemoOptions options) : impl_{std::make_unique<Impl>(std::move(options))} {}

DemoService::~DemoService() = default;

void DemoService::fail_method(const std::string& method, const std::string& error_name, const std::string& message)
{
    if (!g_dbus_is_interface_name(error_name.c_str()))
        throw std::invalid_argument("not a D-Bus error name: " + error_name);
    impl_->on_service_thread([this, method, error_name, message] {
        impl_->overrides_.insert_or_assign(method, Failure{DbusError{error_name, message}});
    });
}

void DemoService::remove_method(const std::string& method)
{
    impl_->on_service_thread([this, method] { impl_->overrides_.insert_or_assign(method, Removed{}); });
}

void DemoService::reply_with(const std::string& method, GVariant* body)
{
    impl_->on_service_thread([this, method, canned = as_body(body)]() mutable {
        impl_->overrides_.insert_or_assign(method, CannedReply{std::move(canned)});
    });
}

void DemoService::restore_methods()
{
    impl_->on_service_thread([this] { impl_->overrides_.clear(); });
}

void DemoService::hold_replies(const std::string& method)
{
    impl_->on_service_thread([this, method] { impl_->held_methods_.insert(method); });
}

void DemoService::release_replies()
{
    impl_->on_service_thread([this] {
        impl_->held_methods_.clear();
        auto calls = std::move(impl_->held_calls_);
        impl_->held_calls_.clear();
        impl_->update_held_count();
        for (auto& call : calls)
            impl_->answer(std::move(call));
    });
}

bool DemoService::wait_for_held_call(std::chrono::milliseconds timeout)
{
    std::unique_lock lock{impl_->mutex_};
    return impl_->changed_.wait_for(lock, timeout, [this] { return impl_->held_count_ > 0; });
}

void DemoService::emit_signal(const std::string& name, GVariant* body)
{
    VariantPtr held = as_body(body);
    if (!g_dbus_is_member_name(name.c_str()))
        throw std::invalid_argument("not a D-Bus member name: " + name);
    impl_->on_service_thread([this, name, held = std::move(held)]() mutable { impl_->emit(name.c_str(), held.release()); });
}

void DemoService::dictate(const std::string& text, double audio_seconds, double processing_seconds)
{
    impl_->on_service_thread([this, text, audio_seconds, processing_seconds] {
        impl_->add_dictation(text, audio_seconds, processing_seconds);
    });
}

void DemoService::set_recording(bool recording)
{
    impl_->on_service_thread([this, recording] { impl_->emit("Recording", g_variant_new("(b)", recording)); });
}

void DemoService::release_name()
{
    impl_->on_service_thread([this] {
        if (impl_->owns_service_name_)
            impl_->release_bus_name(SERVICE_BUS_NAME);
        impl_->owns_service_name_ = false;
    });
}

void DemoService::own_name()
{
    impl_->on_service_thread([this] {
        impl_->request_name(SERVICE_BUS_NAME);
        impl_->owns_service_name_ = true;
    });
}

void DemoService::set_restart_outcome(RestartOutcome outcome)
{
    impl_->on_service_thread([this, outcome] {
        if (outcome == RestartOutcome::NotOffered)
            impl_->withdraw_systemd();
        else if (impl_->restart_ == RestartOutcome::NotOffered)
            impl_->offer_systemd();
        impl_->restart_ = outcome;
    });
}

std::vector<std::string> DemoService::calls() const
{
    std::lock_guard lock{impl_->mutex_};
    std::vector<std::string> methods;
    methods.reserve(impl_->received_.size());
    for (const ReceivedCall& call : impl_->received_)
        methods.push_back(call.method);
    return methods;
}

std::vector<ReceivedCall> DemoService::calls_with_arguments() const
{
    std::lock_guard lock{impl_->mutex_};
    std::vector<ReceivedCall> copies;
    copies.reserve(impl_->received_.size());
    for (const ReceivedCall& call : impl_->received_)
        copies.push_back(copy_call(call));
    return copies;
}

void DemoService::clear_calls()
{
    std::lock_guard lock{impl_->mutex_};
    impl_->received_.clear();
}

bool DemoService::wait_for_calls(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock{impl_->mutex_};
    return impl_->changed_.wait_for(lock, timeout, [this, count] { return impl_->received_.size() >= count; });
}

std::string DemoService::unique_name() const
{
    return impl_->unique_name_;
}

}  // namespace murmel::demo
