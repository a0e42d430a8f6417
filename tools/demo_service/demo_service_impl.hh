// What the demo service's three files share: its state, kept on the
// service thread; the D-Bus object that receives calls (demo_bus_object.cpp);
// the simulated dictation service that answers them (demo_simulation.cpp);
// and the public face with the thread (demo_service.cpp).
#pragma once

#include "demo_data.hh"
#include "demo_service.hh"

#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

namespace murmel::demo {

inline constexpr char ERROR_UNKNOWN_METHOD[] = "org.freedesktop.DBus.Error.UnknownMethod";
inline constexpr guint32 FIRST_JOB_NUMBER = 42;

using NodeInfoPtr = std::unique_ptr<GDBusNodeInfo, FreeWith<g_dbus_node_info_unref>>;

inline double now_in_unix_seconds()
{
    return static_cast<double>(g_get_real_time()) / G_USEC_PER_SEC;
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
    std::chrono::milliseconds delay{0};    // before the reply goes out
};

inline MethodOutcome reply(GVariant* body = nullptr)
{
    return MethodOutcome{take_variant(body), std::nullopt, {}};
}

inline MethodOutcome fail(std::string name, std::string message)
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
    // Replies that take their time; a record stays, emptied, once its reply is out.
    struct DelayedReply {
        RefPtr<GDBusMethodInvocation> call;
        MethodOutcome outcome;
        TimeoutSource timer;
    };
    std::vector<std::unique_ptr<DelayedReply>> delayed_replies_;

    /* Shared with the calling thread, under mutex_ */
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<ReceivedCall> received_;
    std::size_t held_count_ = 0;
};

}  // namespace murmel::demo
