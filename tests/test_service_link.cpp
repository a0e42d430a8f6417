// The service link against a real dbus-daemon and the demo service: the
// order of events at start, on presence changes and per command, failures
// turned into the user's toasts, and the priority of signals over commands.
#include "dbus/dbus_calls.hh"
#include "dbus/dbus_connection.hh"
#include "dbus/dbus_liveness.hh"
#include "dbus/dbus_worker.hh"
#include "demo_service.hh"
#include "glib_glue.hh"
#include "test_support.hh"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace murmel;
using namespace std::chrono_literals;
using demo::DemoOptions;
using demo::DemoService;
using demo::RestartOutcome;

namespace {

// Short pauses so that each case runs in well under a second.
constexpr ServiceLinkTimings fast_timings{
    .bus_retry = 200ms,
    .subscribe_retry = 100ms,
    .restart_limit = 2s,
    .quit_limit = 3s,
};

// Grows with the sanitizers' slowdown, as every wait of the tests does.
const std::chrono::milliseconds event_deadline = testing_support::scaled_limit(5s);

// Declared here because the hang tests further up the file use it before its definition below: it
// copies fast_timings, sets the two limits given and ticks the liveness check every 100 ms.
ServiceLinkTimings with_limits(std::chrono::milliseconds quick_call_limit, std::chrono::milliseconds alarm);

// A short name of the event, with the payload where it is a flag or a text.
std::string describe(const ServiceEvent& event)
{
    // Turns a flag into the text the tests compare against, e.g. flag("Recording", true) gives
    // "Recording(true)". The expected vectors must match these strings exactly, so changing the
    // format breaks every comparison.
    auto flag = [](const char* name, bool value) { return std::string{name} + (value ? "(true)" : "(false)"); };
    // std::visit needs a case for each alternative of the event variant, so adding an event type
    // without a line here stops the build rather than printing something unknown.
    return std::visit(overloaded{
        [](const event::Status&) { return std::string{"Status"}; },
        [](const event::Models&) { return std::string{"Models"}; },
        [](const event::History&) { return std::string{"History"}; },
        [](const event::Snippets&) { return std::string{"Snippets"}; },
        [](const event::Transcript&) { return std::string{"Transcript"}; },
        [&](const event::Recording& e) { return flag("Recording", e.recording); },
        [&](const event::ServiceAvailable& e) { return flag("ServiceAvailable", e.available); },
        [](const event::Account&) { return std::string{"Account"}; },
        [&](const event::KeepRecordings& e) { return flag("KeepRecordings", e.keep); },
        [](const event::Toast& e) { return "Toast(" + e.text + ")"; },
        [](const event::ServiceNotResponding& e) { return "ServiceNotResponding(" + e.method + ")"; },
        [](const event::ServiceResponding&) { return std::string{"ServiceResponding"}; },
    }, event);
}

// The six events of one full refresh, in the order they arrive. The demo service keeps recordings
// by default, hence the true flag. Startup yields these followed by ServiceAvailable(true), which
// is why most tests drain exactly seven events first.
const std::vector<std::string> refresh_events{
    "Status", "Models", "History", "Snippets", "Account", "KeepRecordings(true)"};

// Takes the first list by value and appends the second, e.g. concat(refresh_events,
// {"ServiceAvailable(true)"}) yields the seven startup events.
std::vector<std::string> concat(std::vector<std::string> first, const std::vector<std::string>& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Counts the calls the service has received so far under that exact method name. It works on a
// snapshot, so calls that arrive after it returns are not included.
std::size_t count_if_method(const DemoService& service, const std::string& method)
{
    std::vector<std::string> calls = service.calls();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), method));
}

// Builds a GVariant from GVariant text format, e.g. "('five',)" is a one-string tuple. The type is
// inferred from the text and any parse error is dropped; g_variant_parse returns NULL on malformed
// text.
VariantPtr parse_tuple(const char* text)
{
    return take_variant(g_variant_parse(nullptr, text, nullptr, nullptr, nullptr));
}

// The worker under test on a thread of its own, fed and read like the UI.
class Worker {
public:
    // The bus's address is read here, before the worker's thread starts.
    explicit Worker(std::vector<ServiceCommand> queued_before_start = {},
                    const ServiceLinkTimings& timings = fast_timings,
                    std::string bus_address = session_bus_address())
    {
        // Two channels: commands travel from this test object to the worker, and events travel
        // back.
        auto [command_sender, command_receiver] = make_channel<ServiceCommand>();
        auto [event_sender, event_receiver] = make_channel<ServiceEvent>();
        // These commands are already in the channel when run_service_link starts, the way a
        // window's first requests are waiting before the link is up.
        for (ServiceCommand& command : queued_before_start)
            command_sender.send(std::move(command));
        // Held in optionals so that finish() can drop the sender, which closes the command
        // channel.
        commands_.emplace(std::move(command_sender));
        events_.emplace(std::move(event_receiver));
        // Each send on the event channel bumps a counter under the mutex and wakes next(), so
        // next() can tell whether anything was sent since it last looked.
        events_->set_wake([this] {
            std::lock_guard lock{mutex_};
            ++sends_;
            arrived_.notify_all();
        });
        // Both channel ends, the address and a copy of the timings are moved into the thread. What
        // run_service_link returns, the commands it could not deliver, is kept for finish(), which
        // reads it only after join.
        thread_ = std::thread{[this, events = std::move(event_sender), commands = std::move(command_receiver),
                               address = std::move(bus_address), timings]() mutable {
            undelivered_ = run_service_link(std::move(events), std::move(commands), std::move(address), timings);
        }};
    }

    // finish() can run twice: the first join leaves the thread unjoinable, and resetting an empty
    // optional does nothing.
    ~Worker() { finish(); }

    // The UI goes: the worker delivers what is queued, then ends. Returns
    // what it could not deliver.
    std::vector<std::string> finish()
    {
        // Closing the command channel is the signal that the UI has gone. The join then waits
        // while the worker delivers what is queued, or gives up after quit_limit.
        commands_.reset();
        if (thread_.joinable())
            thread_.join();
        // The wake hook captures this, so it is removed once the worker thread, the only sender,
        // has ended.
        events_->set_wake(nullptr);
        return undelivered_;
    }

    void send(ServiceCommand command) { commands_->send(std::move(command)); }

    // The counter is read before trying to receive. If an event lands between try_receive and the
    // wait, sends_ already differs from seen and the wait returns at once, so no wake-up is lost.
    // The deadline covers the whole call, not each pass.
    std::optional<ServiceEvent> next(std::chrono::milliseconds timeout = event_deadline)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            std::uint64_t seen;
            {
                std::lock_guard lock{mutex_};
                seen = sends_;
            }
            if (std::optional<ServiceEvent> event = events_->try_receive())
                return event;
            std::unique_lock lock{mutex_};
            if (!arrived_.wait_until(lock, deadline, [&] { return sends_ != seen; }))
                return std::nullopt;
        }
    }

    // The next `count` events, described; fewer when the deadline passes.
    std::vector<std::string> take(std::size_t count)
    {
        // Stops early when a wait times out, so a missing event shows up in the test's comparison
        // as a shorter vector rather than as a hang.
        std::vector<std::string> described;
        while (described.size() < count) {
            std::optional<ServiceEvent> event = next();
            if (!event)
                break;
            described.push_back(describe(*event));
        }
        return described;
    }

    // On a timeout or a different event it records a non-fatal failure and returns a default-built
    // event, so the test carries on with empty values. The unexpected event is consumed either
    // way.
    template<typename Event>
    Event next_of_kind()
    {
        std::optional<ServiceEvent> event = next();
        if (!event) {
            ADD_FAILURE() << "no event arrived";
            return Event{};
        }
        if (!std::holds_alternative<Event>(*event)) {
            ADD_FAILURE() << "unexpected event " << describe(*event);
            return Event{};
        }
        return std::get<Event>(std::move(*event));
    }

    // The next `count` events other than the reports of a hang, which
    // come once a second for as long as it lasts.
    std::vector<std::string> take_besides_hang_reports(std::size_t count)
    {
        // At most 100 hang reports are skipped, so a hang that never ends cannot keep the loop
        // running forever.
        std::vector<std::string> described;
        for (int skipped = 0; described.size() < count && skipped < 100;) {
            std::optional<ServiceEvent> event = next();
            if (!event)
                break;
            if (std::holds_alternative<event::ServiceNotResponding>(*event))
                ++skipped;
            else
                described.push_back(describe(*event));
        }
        return described;
    }

    // Proves that nothing else was queued before a marker command's event:
    // a SetKeepRecordings answers with exactly one KeepRecordings event.
    void expect_nothing_pending()
    {
        // Works because events arrive in order: if anything else was still queued, take(1) returns
        // that event instead and the comparison fails. It also adds one SetKeepRecordings call to
        // the service's record.
        send(command::SetKeepRecordings{true});
        EXPECT_EQ(take(1), std::vector<std::string>{"KeepRecordings(true)"});
    }

private:
    std::optional<CommandSender> commands_;
    std::optional<EventReceiver> events_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    // Only ever grows: next() compares it with a snapshot rather than resetting it.
    std::uint64_t sends_ = 0;
    // Written by the worker thread as it ends, and read only after join.
    std::vector<std::string> undelivered_;
    std::thread thread_;
};

// Each test gets its own dbus-daemon through GTestDBus, so names and calls from one test cannot
// reach another.
class ServiceLink : public testing::Test {
protected:
    void SetUp() override
    {
        // g_test_dbus_up also exports the new daemon's address as the process's session bus
        // address.
        bus_ = take_ref(g_test_dbus_new(G_TEST_DBUS_NONE));
        g_test_dbus_up(bus_.get());
        // DemoService connects to this address through demo_options().
        address_ = g_test_dbus_get_bus_address(bus_.get());
    }

    // The service and the worker are locals of the test body, so they are gone before the daemon
    // is stopped here.
    void TearDown() override { g_test_dbus_down(bus_.get()); }

    // Five history entries is the figure the first refresh test checks. The restart outcome
    // decides how the service answers a RestartUnit call.
    DemoOptions demo_options(RestartOutcome restart = RestartOutcome::NotOffered) const
    {
        DemoOptions options;
        options.bus_address = address_;
        options.restart = restart;
        options.history_size = 5;
        return options;
    }

    RefPtr<GTestDBus> bus_;
    std::string address_;
};

// A fresh link fetches its data first and reports presence after. A later RefreshAll repeats only
// the six data events. The service's record must show the same six calls twice in a row, which the
// ASSERT guards before the two slices are taken.
TEST_F(ServiceLink, StartsWithDataThenPresenceAndRefreshRepeatsOnlyTheData)
{
    DemoService service{demo_options()};
    Worker worker;
    EXPECT_EQ(worker.take(7), concat(refresh_events, {"ServiceAvailable(true)"}));

    worker.send(command::RefreshAll{});
    auto status = worker.next_of_kind<event::Status>();
    EXPECT_EQ(status.status.state, "ready");
    EXPECT_FALSE(status.status.model.empty());
    auto models = worker.next_of_kind<event::Models>();
    EXPECT_GE(models.models.size(), 3u);
    auto history = worker.next_of_kind<event::History>();
    EXPECT_EQ(history.entries.size(), 5u);
    EXPECT_EQ(worker.take(3), (std::vector<std::string>{"Snippets", "Account", "KeepRecordings(true)"}));
    worker.expect_nothing_pending();

    std::vector<std::string> calls = service.calls();
    std::vector<std::string> one_refresh{"GetStatus", "ListModels", "GetHistory", "ListSnippets", "GetAccount",
                                         "GetKeepRecordings"};
    ASSERT_GE(calls.size(), 12u);
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 6), one_refresh);
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 6, calls.begin() + 12), one_refresh);
}

// A RefreshAll queued before the worker starts is answered by the startup fetch itself: one
// GetHistory call, and no second set of events.
TEST_F(ServiceLink, WindowsRefreshAtStartIsAnsweredByTheFirstFetch)
{
    DemoService service{demo_options()};
    Worker worker{{command::RefreshAll{}}};
    EXPECT_EQ(worker.take(7), concat(refresh_events, {"ServiceAvailable(true)"}));
    worker.expect_nothing_pending();
    EXPECT_EQ(count_if_method(service, "GetHistory"), 1u);
}

// With a quick-call limit of 1 s and an alarm far off, the held GetStatus gives up after one limit
// and the service is reported absent. No other fetch is attempted, and the whole wait stays under
// 3 s.
TEST_F(ServiceLink, FrozenServiceAtStartHoldsTheRefreshForOneLimitOnly)
{
    DemoService service{demo_options()};
    service.hold_replies("GetStatus");
    const auto started = std::chrono::steady_clock::now();
    Worker worker{{}, with_limits(1s, 1h)};
    EXPECT_EQ(worker.take(1), std::vector<std::string>{"ServiceAvailable(false)"});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(service.calls(), std::vector<std::string>{"GetStatus"});
    // Lets the held call answer before the service is destroyed.
    service.release_replies();
}

// The service is connected to the bus but does not own its name, so the first GetStatus finds no
// owner.
TEST_F(ServiceLink, ServiceThatAppearsLaterIsAnnouncedThenRefreshed)
{
    DemoOptions options = demo_options();
    options.own_name = false;
    DemoService service{options};
    Worker worker;
    // Nothing answers: no data, and the service is reported absent.
    EXPECT_EQ(worker.take(1), std::vector<std::string>{"ServiceAvailable(false)"});

    service.own_name();
    // Once the name appears the order is reversed from startup: presence first, then the refresh.
    EXPECT_EQ(worker.take(7), concat({"ServiceAvailable(true)"}, refresh_events));
    // Signals subscribed while the name had no owner reach us from the new one.
    service.set_recording(true);
    EXPECT_EQ(worker.take(1), std::vector<std::string>{"Recording(true)"});

    service.release_name();
    EXPECT_EQ(worker.take(1), std::vector<std::string>{"ServiceAvailable(false)"});
    worker.send(command::SetModel{"tiny.en"});
    auto toast = worker.next_of_kind<event::Toast>();
    // rfind(prefix, 0) == 0 is a starts-with test. With no owner the error comes from the bus
    // daemon, so only the org.freedesktop.DBus.Error. prefix is checked.
    EXPECT_EQ(toast.text.rfind("SetModel: org.freedesktop.DBus.Error.", 0), 0u) << toast.text;
}

// The answers fetched before the service left do not bring it back: the
// window would show the last status of a service that is gone.
TEST_F(ServiceLink, ServiceThatLeavesDuringTheFirstFetchStaysAbsent)
{
    // GetHistory is held in mid-fetch. The test waits until that call has really arrived, then the
    // name goes and the held replies are released.
    DemoService service{demo_options()};
    service.hold_replies("GetHistory");
    Worker worker;
    ASSERT_TRUE(service.wait_for_held_call());
    service.release_name();
    service.release_replies();

    // A command queued behind the fetch fails once the fetch is over.
    worker.send(command::SetKeepRecordings{false});
    std::vector<std::string> presence;
    // Reads up to 20 events and stops at the first toast, which is the failure of the
    // SetKeepRecordings sent behind the fetch. Only the presence events are collected, and the
    // last one must say absent.
    for (int events = 0; events < 20; ++events) {
        std::optional<ServiceEvent> event = worker.next();
        ASSERT_TRUE(event.has_value()) << "the command behind the fetch was never answered";
        if (std::holds_alternative<event::Toast>(*event))
            break;
        if (std::holds_alternative<event::ServiceAvailable>(*event))
            presence.push_back(describe(*event));
    }
    ASSERT_FALSE(presence.empty());
    EXPECT_EQ(presence.back(), "ServiceAvailable(false)") << testing::PrintToString(presence);
}

// Without GetAccount the refresh leaves out the Account event and still ends with presence: five
// data events plus ServiceAvailable(true).
TEST_F(ServiceLink, ServiceWithoutAccountsStartsCleanly)
{
    DemoService service{demo_options()};
    service.remove_method("GetAccount");
    Worker worker;
    EXPECT_EQ(worker.take(6), (std::vector<std::string>{"Status", "Models", "History", "Snippets",
                                                          "KeepRecordings(true)", "ServiceAvailable(true)"}));
    worker.expect_nothing_pending();
}

// ListModels fails with an error and GetHistory answers with the wrong type. Both are dropped
// without a toast, and the rest of the refresh still arrives in order.
TEST_F(ServiceLink, FailedFetchesAreSilentAndDoNotStopTheRefresh)
{
    DemoService service{demo_options()};
    service.fail_method("ListModels", "org.murmel.Error.Broken", "models unavailable");
    service.reply_with("GetHistory", parse_tuple("('not a history',)").get());
    Worker worker;
    EXPECT_EQ(worker.take(5), (std::vector<std::string>{"Status", "Snippets", "Account", "KeepRecordings(true)",
                                                          "ServiceAvailable(true)"}));
    worker.expect_nothing_pending();
}

// A failing GetStatus still lets the other five fetches report, but the service counts as absent.
TEST_F(ServiceLink, StatusThatFailsMeansTheServiceIsAbsent)
{
    DemoService service{demo_options()};
    service.fail_method("GetStatus", "org.murmel.Error.Broken", "");
    Worker worker;
    EXPECT_EQ(worker.take(6), concat({"Models", "History", "Snippets", "Account", "KeepRecordings(true)"},
                                     {"ServiceAvailable(false)"}));
}

// One way a command can fail, and the toast text the user must see for it.
struct FailureCase {
    const char* name;
    ServiceCommand command;
    const char* method;
    // A wrong_reply is GVariant text parsed with parse_tuple.
    const char* error_name;   // nullptr: the method replies with `wrong_reply` instead
    const char* message;
    const char* wrong_reply;
    // The toast text only, without the Toast(...) wrapping that describe adds.
    const char* expected_toast;
};

// gtest prints a parameter with this, showing only the case name instead of the bytes of the
// struct.
void PrintTo(const FailureCase& c, std::ostream* out)
{
    *out << c.name;
}

class CommandFailure : public ServiceLink, public testing::WithParamInterface<FailureCase> {};

// Startup is drained before the failure is set up, so the startup refresh is unaffected.
TEST_P(CommandFailure, BecomesTheExactToast)
{
    const FailureCase& c = GetParam();
    DemoService service{demo_options()};
    Worker worker;
    worker.take(7);
    if (c.error_name != nullptr)
        service.fail_method(c.method, c.error_name, c.message);
    else
        service.reply_with(c.method, parse_tuple(c.wrong_reply).get());
    worker.send(c.command);
    EXPECT_EQ(worker.take(1), std::vector<std::string>{std::string{"Toast("} + c.expected_toast + ")"});
    // A failure sends only the toast: no follow-up fetch, no reverted value.
    service.restore_methods();
    worker.expect_nothing_pending();
}

// Command toasts read "Method: error name: message", with "no details" for an empty message. A
// reply of the wrong type shows GDBus's own type message, e.g. "(s)" against "(a{sv})". The
// account calls SignIn, SignOut and SetSync leave out the method prefix, and a SignIn failure with
// a message shows the message alone.
INSTANTIATE_TEST_SUITE_P(Toasts, CommandFailure, testing::Values(
    FailureCase{"SetModelWithoutMessage", command::SetModel{"large-v3"}, "SetModel",
                "org.murmel.Error.Busy", "", nullptr, "SetModel: org.murmel.Error.Busy: no details"},
    FailureCase{"SetDeviceWithMessage", command::SetDevice{"cuda"}, "SetDevice",
                "org.murmel.Error.NoDevice", "No CUDA device", nullptr,
                "SetDevice: org.murmel.Error.NoDevice: No CUDA device"},
    FailureCase{"SetBeamSizeWrongReply", command::SetBeamSize{5}, "SetBeamSize", nullptr, nullptr, "('five',)",
                "SetBeamSize: Method “SetBeamSize” returned type “(s)”, but expected “(a{sv})”"},
    FailureCase{"SetFillerWordRemoval", command::SetFillerWordRemoval{true}, "SetFillerWordRemoval",
                "org.murmel.Error.Io", "disk full", nullptr, "SetFillerWordRemoval: org.murmel.Error.Io: disk full"},
    FailureCase{"SetSnippetSkipsTheListFetch", command::SetSnippet{"sig", "Ada"}, "SetSnippet",
                "org.murmel.Error.Io", "read-only", nullptr, "SetSnippet: org.murmel.Error.Io: read-only"},
    FailureCase{"DeleteSnippet", command::DeleteSnippet{"nope"}, "DeleteSnippet",
                "org.murmel.Error.NoSuchSnippet", "No snippet “nope”", nullptr,
                "DeleteSnippet: org.murmel.Error.NoSuchSnippet: No snippet “nope”"},
    FailureCase{"CorrectTranscript", command::CorrectTranscript{12.5, "x"}, "CorrectTranscript",
                "org.murmel.Error.NoSuchDictation", "gone", nullptr,
                "CorrectTranscript: org.murmel.Error.NoSuchDictation: gone"},
    FailureCase{"SetKeepRecordingsDoesNotReportTheValue", command::SetKeepRecordings{false}, "SetKeepRecordings",
                "org.murmel.Error.Io", "denied", nullptr, "SetKeepRecordings: org.murmel.Error.Io: denied"},
    FailureCase{"DeleteRecordingsSkipsTheHistoryFetch", command::DeleteRecordings{}, "DeleteRecordings",
                "org.murmel.Error.Io", "", nullptr, "DeleteRecordings: org.murmel.Error.Io: no details"},
    FailureCase{"UnexpectedReplyToAVoidMethod", command::CorrectTranscript{1.0, "y"}, "CorrectTranscript",
                nullptr, nullptr, "(true,)",
                "CorrectTranscript: Method “CorrectTranscript” returned type “(b)”, but expected “()”"},
    // Account failures show the service's message alone, or the
    // description when the reply carries no message.
    FailureCase{"SignInShowsTheMessageAlone", command::SignIn{"ada@example.org", "wrong", false}, "SignIn",
                "org.murmel.Error.SignInFailed", "Wrong email or password", nullptr, "Wrong email or password"},
    FailureCase{"SignOutWithoutMessage", command::SignOut{}, "SignOut", "org.murmel.Error.Offline", "", nullptr,
                "org.murmel.Error.Offline: no details"},
    FailureCase{"SetSyncWrongReply", command::SetSync{true}, "SetSync", nullptr, nullptr, "(1,)",
                "Method “SetSync” returned type “(i)”, but expected “(a{sv})”"}),
    [](const auto& test) { return std::string{test.param.name}; });

// One command that succeeds, with the events it must produce in order.
struct SuccessCase {
    const char* name;
    ServiceCommand command;
    std::vector<std::string> expected_events;
    // The method name followed by its arguments in GVariant text without type annotations, e.g.
    // "SetBeamSize(3,)".
    const char* expected_call;   // the call as the service received it
};

void PrintTo(const SuccessCase& c, std::ostream* out)
{
    *out << c.name;
}

class CommandSuccess : public ServiceLink, public testing::WithParamInterface<SuccessCase> {};

// The record is cleared after startup, so the command's own call is the first one in it. The
// marker call that expect_nothing_pending adds comes later and does not move it.
TEST_P(CommandSuccess, SendsItsEventsInOrder)
{
    const SuccessCase& c = GetParam();
    DemoService service{demo_options()};
    Worker worker;
    worker.take(7);
    service.clear_calls();
    worker.send(c.command);
    EXPECT_EQ(worker.take(c.expected_events.size()), c.expected_events);
    worker.expect_nothing_pending();

    std::vector<demo::ReceivedCall> calls = service.calls_with_arguments();
    ASSERT_FALSE(calls.empty());
    // Passing FALSE prints values without type annotations. A one-element tuple keeps its trailing
    // comma, as in "('int8',)".
    CharPtr arguments{g_variant_print(calls.front().parameters.get(), FALSE)};
    EXPECT_EQ(calls.front().method + arguments.get(), c.expected_call);
}

// Model settings and beam size answer with a Status, SetSnippet with a fresh Snippets, account
// calls with Account, and SetKeepRecordings echoes the value sent. SetFillerWordRemoval produces
// no event. The "\\n" in the expected call is how g_variant_print escapes the newline.
INSTANTIATE_TEST_SUITE_P(Events, CommandSuccess, testing::Values(
    SuccessCase{"SetComputeType", command::SetComputeType{"int8"}, {"Status"}, "SetComputeType('int8',)"},
    SuccessCase{"SetLanguage", command::SetLanguage{"de"}, {"Status"}, "SetLanguage('de',)"},
    SuccessCase{"SetBeamSize", command::SetBeamSize{3}, {"Status"}, "SetBeamSize(3,)"},
    SuccessCase{"SetFillerWordRemovalIsSilent", command::SetFillerWordRemoval{true}, {},
                "SetFillerWordRemoval(true,)"},
    SuccessCase{"SetSnippetFetchesTheList", command::SetSnippet{"sig", "Best,\nAda"}, {"Snippets"},
                "SetSnippet('sig', 'Best,\\nAda')"},
    SuccessCase{"SignIn", command::SignIn{"demo@murmel.example", "demo-password", false}, {"Account"},
                "SignIn('demo@murmel.example', 'demo-password', false)"},
    SuccessCase{"SignOut", command::SignOut{}, {"Account"}, "SignOut()"},
    SuccessCase{"SetKeepRecordingsReportsTheValueSent", command::SetKeepRecordings{false},
                {"KeepRecordings(false)"}, "SetKeepRecordings(false,)"}),
    [](const auto& test) { return std::string{test.param.name}; });

// The reply to SetModel reports "loading". The ready Status with the new model comes afterwards as
// the service's signal.
TEST_F(ServiceLink, ModelChangeReportsLoadingThenTheServiceSignalsReady)
{
    DemoService service{demo_options()};
    Worker worker;
    worker.take(7);
    worker.send(command::SetModel{"tiny.en"});
    auto reply = worker.next_of_kind<event::Status>();
    EXPECT_EQ(reply.status.state, "loading");
    auto signalled = worker.next_of_kind<event::Status>();
    EXPECT_EQ(signalled.status.state, "ready");
    EXPECT_EQ(signalled.status.model, "tiny.en");
}

TEST_F(ServiceLink, CorrectionIsConfirmed)
{
    DemoService service{demo_options()};
    Worker worker;
    worker.take(7);
    // A full refresh is needed only to learn the timestamp of a real history entry. take(3) drains
    // the rest of that refresh.
    worker.send(command::RefreshAll{});
    worker.next_of_kind<event::Status>();
    worker.next_of_kind<event::Models>();
    auto history = worker.next_of_kind<event::History>();
    worker.take(3);
    ASSERT_FALSE(history.entries.empty());
    worker.send(command::CorrectTranscript{history.entries.front().timestamp, "corrected text"});
    EXPECT_EQ(worker.take(1), std::vector<std::string>{"Toast(Correction saved for your voice model)"});
}

TEST_F(ServiceLink, DeletedRecordingsAreCountedThenTheHistoryIsFetched)
{
    DemoService service{demo_options()};
    Worker worker;
    worker.take(7);
    // The first deletion's count depends on what the demo service holds, so only the toast's
    // prefix is checked. The History fetch always follows the count.
    worker.send(command::DeleteRecordings{});
    auto first = worker.take(2);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].rfind("Toast(Deleted ", 0), 0u) << first[0];
    EXPECT_EQ(first[1], "History");
    // Nothing left to delete: the count is zero, still followed by the history.
    worker.send(command::DeleteRecordings{});
    EXPECT_EQ(worker.take(2), (std::vector<std::string>{"Toast(Deleted 0 recordings)", "History"}));
}

// One recording is "1 recording".
TEST_F(ServiceLink, OneDeletedRecordingIsSingular)
{
    // With no history at the start, one dictation makes exactly one recording. Its Transcript is
    // consumed before the deletion.
    DemoOptions options = demo_options();
    options.history_size = 0;
    DemoService service{options};
    Worker worker;
    worker.take(7);
    service.dictate("the only recording", 1.5, 0.2);
    worker.next_of_kind<event::Transcript>();
    worker.send(command::DeleteRecordings{});
    EXPECT_EQ(worker.take(2), (std::vector<std::string>{"Toast(Deleted 1 recording)", "History"}));
}

TEST_F(ServiceLink, SignalsBecomeEventsAndBadBodiesAreDropped)
{
    DemoService service{demo_options()};
    Worker worker;
    worker.take(7);

    // Three signals with bodies of the wrong shape go out first. Because the first event to arrive
    // is Recording(true), all three were dropped.
    service.emit_signal("Transcript", parse_tuple("('only a text',)").get());
    service.emit_signal("StateChanged", parse_tuple("('ready',)").get());
    service.emit_signal("Recording", parse_tuple("(1,)").get());
    service.set_recording(true);
    EXPECT_EQ(worker.take(1), std::vector<std::string>{"Recording(true)"});

    service.dictate("hello from the test", 2.0, 0.5);
    auto transcript = worker.next_of_kind<event::Transcript>();
    EXPECT_EQ(transcript.entry.text, "hello from the test");
    EXPECT_DOUBLE_EQ(transcript.entry.audio_seconds, 2.0);
    EXPECT_DOUBLE_EQ(transcript.entry.processing_seconds, 0.5);

    // StateChanged is accepted when its body is a dictionary carrying the state.
    service.emit_signal("StateChanged", parse_tuple("({'state': <'loading'>},)").get());
    auto status = worker.next_of_kind<event::Status>();
    EXPECT_EQ(status.status.state, "loading");
    worker.expect_nothing_pending();
}

TEST_F(ServiceLink, SignalsArriveWhileACallWaitsInTheirOwnOrder)
{
    DemoService service{demo_options()};
    Worker worker;
    worker.take(7);

    // Keep the worker inside a call while signals and a command queue up.
    service.hold_replies("SetFillerWordRemoval");
    worker.send(command::SetFillerWordRemoval{true});
    ASSERT_TRUE(service.wait_for_held_call());
    worker.send(command::SetKeepRecordings{false});
    service.set_recording(true);
    service.dictate("bunched up", 1.0, 0.25);
    service.set_recording(false);
    service.emit_signal("Transcript", parse_tuple("('not a dictation',)").get());
    service.emit_signal("StateChanged", parse_tuple("({'state': <'loading'>},)").get());

    // Each as it came, the call still waiting; the bad body is dropped.
    EXPECT_EQ(worker.take(4), (std::vector<std::string>{"Recording(true)", "Transcript", "Recording(false)",
                                                          "Status"}));
    // Only after the reply is released does the SetKeepRecordings queued behind the call get its
    // answer.
    service.release_replies();
    EXPECT_EQ(worker.take(1), std::vector<std::string>{"KeepRecordings(false)"});
}

TEST_F(ServiceLink, DictationDuringALongModelLoadArrivesAtOnce)
{
    DemoOptions options = demo_options();
    // A 20 s model load keeps SetModel waiting for the whole test. wait_for_calls(1) confirms the
    // call has reached the service before the dictation starts.
    options.set_model_time = 20s;
    DemoService service{options};
    Worker worker;
    worker.take(7);
    worker.send(command::SetModel{"tiny.en"});
    ASSERT_TRUE(service.wait_for_calls(1));
    const auto dictated = std::chrono::steady_clock::now();
    service.dictate("while the model loads", 2.0, 0.5);
    EXPECT_EQ(worker.take(1), std::vector<std::string>{"Transcript"});
    EXPECT_LT(std::chrono::steady_clock::now() - dictated, 1s);
}

TEST_F(ServiceLink, RefusedRestartIsReportedAndTheLinkServesOn)
{
    // The demo service also answers systemd's RestartUnit, here with a refusal, and records that
    // call.
    DemoService service{demo_options(RestartOutcome::Refused)};
    Worker worker;
    worker.take(7);
    service.clear_calls();

    worker.send(command::RestartService{});
    std::vector<std::string> toasts = worker.take(2);
    ASSERT_EQ(toasts.size(), 2u);
    EXPECT_EQ(toasts[0], "Toast(Restarting service…)");
    // Only the systemd1 error prefix is checked, not the demo service's full error text.
    EXPECT_EQ(toasts[1].rfind("Toast(Restart failed: org.freedesktop.systemd1.", 0), 0u) << toasts[1];
    // Nothing changed hands: no absence, no second refresh.
    worker.expect_nothing_pending();

    std::vector<demo::ReceivedCall> calls = service.calls_with_arguments();
    ASSERT_FALSE(calls.empty());
    CharPtr arguments{g_variant_print(calls.front().parameters.get(), FALSE)};
    EXPECT_EQ(calls.front().interface, "org.freedesktop.systemd1.Manager");
    // The unit and the "replace" mode are the arguments the link sends to systemd's manager
    // interface.
    EXPECT_EQ(calls.front().method + arguments.get(), "RestartUnit('murmeld.service', 'replace')");
}

// What systemd does to the service's name once it has restarted it.
void name_changes_hands(DemoService& service)
{
    // Release then own: the link sees the name drop and then return, as after a real restart.
    service.release_name();
    service.own_name();
}

TEST_F(ServiceLink, CommandsSentDuringARestartWaitForTheServicesReturn)
{
    DemoService service{demo_options(RestartOutcome::Succeeds)};
    Worker worker;
    worker.take(7);
    service.clear_calls();
    worker.send(command::RestartService{});
    // Sent while the restart is in progress, so it must wait for the service to return.
    worker.send(command::SignIn{"demo@murmel.example", "demo-password", false});
    // The restarted service reports its model load.
    EXPECT_EQ(worker.take(2), (std::vector<std::string>{"Toast(Restarting service…)", "Status"}));
    name_changes_hands(service);
    // Absent, present, the full refresh of the returned service, and only then the Account event
    // of the waiting SignIn.
    EXPECT_EQ(worker.take(9), concat({"ServiceAvailable(false)", "ServiceAvailable(true)"},
                                     concat(refresh_events, {"Account"})));
    std::vector<std::string> calls = service.calls();
    EXPECT_EQ(calls.front(), "RestartUnit");
    // SignIn must be the last call received, after every refresh call.
    EXPECT_EQ(calls.back(), "SignIn") << "the command went before the refresh of the returned service";
}

TEST_F(ServiceLink, RestartRequestsWhileOneIsCarriedOutJoinIt)
{
    struct Burst {
        const char* what;
        int before_the_reply;   // restart requests sent at once
        int while_waiting;      // sent after systemd's reply, before the name changes hands
    };
    // Each burst runs against a fresh service and worker. Requests sent before systemd's reply, or
    // while waiting for the name to change hands, must join the restart already under way.
    for (const Burst& burst : {Burst{"clicked twice", 2, 0}, Burst{"clicked three times", 3, 0},
                               Burst{"once more while the service comes back", 1, 1}}) {
        SCOPED_TRACE(burst.what);
        DemoService service{demo_options(RestartOutcome::Succeeds)};
        Worker worker;
        worker.take(7);
        service.clear_calls();
        for (int each = 0; each < burst.before_the_reply; ++each)
            worker.send(command::RestartService{});
        EXPECT_EQ(worker.take(2), (std::vector<std::string>{"Toast(Restarting service…)", "Status"}));
        for (int each = 0; each < burst.while_waiting; ++each)
            worker.send(command::RestartService{});
        name_changes_hands(service);
        EXPECT_EQ(worker.take(8), concat({"ServiceAvailable(false)", "ServiceAvailable(true)"}, refresh_events));
        worker.expect_nothing_pending();
        // The burst led to one RestartUnit, whatever its size.
        EXPECT_EQ(count_if_method(service, "RestartUnit"), 1u);
        // Once the service is back, a new request is a new restart.
        const std::size_t calls_before_the_next = service.calls().size();
        worker.send(command::RestartService{});
        EXPECT_EQ(worker.take(1), std::vector<std::string>{"Toast(Restarting service…)"});
        // Waits until the new RestartUnit has arrived before counting, since the toast can come
        // before the call.
        EXPECT_TRUE(service.wait_for_calls(calls_before_the_next + 1));
        EXPECT_EQ(count_if_method(service, "RestartUnit"), 2u);
    }
}

// ---------------------------------------------------------------------------
// Telling a hang from a slow call, by the clock alone

const LinkClock::time_point t0{};

// Builds the value check() is expected to return for a hang of that method.
std::optional<UnansweredCall> unanswered(const char* method, std::chrono::seconds waited)
{
    return UnansweredCall{method, waited};
}

TEST(AnswerWatch, QuickCallIsReportedAfterTheAlarmOnceEachWholeSecond)
{
    // A 5 s alarm. The call is not probed (false), so only the clock decides.
    AnswerWatch watch{5s};
    watch.call_sent("GetHistory", false, t0);
    EXPECT_EQ(watch.check(t0 + 4999ms), std::nullopt);
    EXPECT_FALSE(watch.wants_probe());
    EXPECT_EQ(watch.check(t0 + 5s), unanswered("GetHistory", 5s));
    EXPECT_EQ(watch.check(t0 + 5900ms), std::nullopt);
    EXPECT_EQ(watch.check(t0 + 6s), unanswered("GetHistory", 6s));
    // The wait is given in whole seconds: 12.5 s reports as 12 s.
    EXPECT_EQ(watch.check(t0 + 12500ms), unanswered("GetHistory", 12s));
    // noted_life answers true once after a report, so the status can be shown again, and false
    // after that.
    EXPECT_TRUE(watch.noted_life(t0 + 13s)) << "the user must see the real status again";
    EXPECT_FALSE(watch.noted_life(t0 + 14s));
}

TEST(AnswerWatch, LongCallCountsSilenceFromTheLastSignOfLife)
{
    AnswerWatch watch{5s};
    // A probed call asks for pings. Only one may be in flight, so wants_probe stays false until
    // probe_ended.
    watch.call_sent("SetModel", true, t0);
    ASSERT_TRUE(watch.wants_probe());
    watch.probe_sent();
    EXPECT_FALSE(watch.wants_probe()) << "one ping at a time";
    watch.probe_ended();
    // A sign of life at 1 s moves the start of the silence. At 6 s the silence is 5 s, even though
    // the call has waited 6 s.
    EXPECT_FALSE(watch.noted_life(t0 + 1s));
    EXPECT_TRUE(watch.wants_probe());
    EXPECT_EQ(watch.check(t0 + 5500ms), std::nullopt);
    // Named with the silence, not the whole wait of the call.
    EXPECT_EQ(watch.check(t0 + 6s), unanswered("SetModel", 5s));
    // A status shown meanwhile took the report's place: it comes again.
    EXPECT_EQ(watch.check(t0 + 6500ms), std::nullopt);
    // status_shown re-arms the report, so the same moment gives it again.
    watch.status_shown();
    EXPECT_EQ(watch.check(t0 + 6500ms), unanswered("SetModel", 5s));
}

TEST(AnswerWatch, IdleServiceIsNotSilentAndAGivenUpCallLeavesTheHangReported)
{
    AnswerWatch watch{5s};
    // Life noted an hour before the call does not make the call late: the silence is counted from
    // when the call was sent.
    watch.noted_life(t0);
    watch.call_sent("GetStatus", false, t0 + 1h);
    EXPECT_EQ(watch.check(t0 + 1h + 1s), std::nullopt);
    EXPECT_EQ(watch.check(t0 + 1h + 5s), unanswered("GetStatus", 5s));

    // Given up: nothing waits, but the service has not answered, so pings
    // look for its return.
    watch.call_ended();
    EXPECT_EQ(watch.check(t0 + 1h + 30s), std::nullopt);
    EXPECT_TRUE(watch.reported());
    EXPECT_TRUE(watch.wants_probe());
    // The next call is reported at once, under its own name, with the
    // silence that began before it.
    watch.call_sent("ListModels", false, t0 + 1h + 30s);
    // The new call is reported at once, with the 30 s of silence that began at the earlier
    // unanswered call.
    EXPECT_EQ(watch.check(t0 + 1h + 30s), unanswered("ListModels", 30s));
    watch.connection_dropped();
    // After the connection drops, the next sign of life again reports a return.
    EXPECT_TRUE(watch.noted_life(t0 + 2h));
}

// ---------------------------------------------------------------------------
// A service that does not answer

ServiceLinkTimings with_limits(std::chrono::milliseconds quick_call_limit, std::chrono::milliseconds alarm)
{
    // Starts from fast_timings, so bus retries and quit limits stay short. The liveness tick is
    // shortened so reports come promptly.
    ServiceLinkTimings timings = fast_timings;
    timings.quick_call_limit = quick_call_limit;
    timings.unanswered_alarm = alarm;
    timings.liveness_tick = 100ms;
    return timings;
}

TEST_F(ServiceLink, CallThatNeverAnswersGivesUpAndItsLateReplyChangesNothing)
{
    DemoService service{demo_options()};
    // A 1 s limit per call and an alarm an hour away, so the timeout toast is the only sign of the
    // hang.
    Worker worker{{}, with_limits(1s, 1h)};
    worker.take(7);
    service.hold_replies("SetBeamSize");
    worker.send(command::SetBeamSize{3});
    // Its Status arrives right after the timeout toast, so a timed-out call does not hold back the
    // queue.
    worker.send(command::SetLanguage{"de"});   // queued behind the call that hangs
    EXPECT_EQ(worker.take(1), std::vector<std::string>{"Toast(SetBeamSize: no reply within 1 s, timed out)"});
    auto language = worker.next_of_kind<event::Status>();
    EXPECT_EQ(language.status.language, "de");

    // The late reply goes out now, before the next call's: it must not be
    // taken for that call's answer.
    service.release_replies();
    worker.send(command::SetBeamSize{4});
    auto beam = worker.next_of_kind<event::Status>();
    // The beam size 4 proves that the late reply carrying 3 was not taken for this call's answer.
    EXPECT_EQ(beam.status.beam_size, 4);
    worker.expect_nothing_pending();
    EXPECT_EQ(count_if_method(service, "SetBeamSize"), 2u);
}

TEST_F(ServiceLink, SilentServiceIsReportedEachSecondUntilItAnswers)
{
    DemoService service{demo_options()};
    // A 30 s call limit keeps the call from being given up, and a 300 ms alarm makes the hang
    // reports start quickly.
    Worker worker{{}, with_limits(30s, 300ms)};
    worker.take(7);
    service.hold_replies("SetKeepRecordings");
    const auto sent = std::chrono::steady_clock::now();
    worker.send(command::SetKeepRecordings{false});

    auto first = worker.next_of_kind<event::ServiceNotResponding>();
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 300ms);
    EXPECT_EQ(first.method, "SetKeepRecordings");
    // Reported again as the wait grows, never twice within one second.
    auto second = worker.next_of_kind<event::ServiceNotResponding>();
    EXPECT_EQ(second.method, "SetKeepRecordings");
    // Each report's wait is at least a whole second more than the one before.
    EXPECT_GE(second.waited, first.waited + 1s);

    // The reply's own news first: the card never shows a status from
    // before the silence in between.
    service.release_replies();
    // After the release, hang reports may still be interleaved, so they are skipped. The reply's
    // event must come before ServiceResponding.
    EXPECT_EQ(worker.take_besides_hang_reports(2),
              (std::vector<std::string>{"KeepRecordings(false)", "ServiceResponding"}));
    worker.expect_nothing_pending();
}

TEST_F(ServiceLink, SlowModelLoadRaisesNoAlarmWhileTheServiceAnswersPings)
{
    DemoOptions options = demo_options();
    options.set_model_time = 3s;
    DemoService service{options};
    // An alarm of 1 s against a 3 s load. SetModel is a probed call, so answered pings count as
    // signs of life.
    Worker worker{{}, with_limits(30s, 1s)};
    worker.take(7);
    const auto asked = std::chrono::steady_clock::now();
    worker.send(command::SetModel{"tiny.en"});
    worker.send(command::SetKeepRecordings{true});   // answered once the load is over
    // The service's own news meanwhile, but no alarm: a slow call of a
    // live service is no hang.
    std::vector<std::string> events;
    // Collects events until the marker's KeepRecordings(true) arrives, at most 20, waiting up to
    // 10 s for each.
    while (events.size() < 20 && (events.empty() || events.back() != "KeepRecordings(true)")) {
        std::optional<ServiceEvent> event = worker.next(10s);
        ASSERT_TRUE(event);
        events.push_back(describe(*event));
    }
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 3s);
    EXPECT_TRUE(std::none_of(events.begin(), events.end(),
                             [](const std::string& e) { return e.starts_with("ServiceNotResponding"); }));
}

TEST_F(ServiceLink, RestartGoesOutAtOnceWhileACallHangsAndDropsOnlyThatCall)
{
    // The refused outcome means the restart fails and the name never changes hands. This isolates
    // how the hung call is dropped.
    DemoService service{demo_options(RestartOutcome::Refused)};
    Worker worker;
    worker.take(7);
    service.clear_calls();
    service.hold_replies("SetKeepRecordings");
    worker.send(command::SetKeepRecordings{false});
    ASSERT_TRUE(service.wait_for_held_call());
    // Queued behind the hung call, ahead of the restart.
    worker.send(command::SetSnippet{"brb", "be right back"});
    worker.send(command::RestartService{});

    std::vector<std::string> toasts = worker.take(3);
    ASSERT_EQ(toasts.size(), 3u);
    EXPECT_EQ(toasts[0], "Toast(Restarting service…)");
    EXPECT_EQ(toasts[1].rfind("Toast(Restart failed: org.freedesktop.systemd1.", 0), 0u) << toasts[1];
    // The restart goes out while SetKeepRecordings still waits. That call alone is dropped, with
    // its own toast after the restart's two.
    EXPECT_EQ(toasts[2], "Toast(SetKeepRecordings: dropped for the service's restart)");
    // The command that waited behind the hung call is served, not lost.
    EXPECT_EQ(worker.take(1), std::vector<std::string>{"Snippets"});

    // The order of calls shows RestartUnit went before SetSnippet, and SetSnippet's ListSnippets
    // came after.
    EXPECT_EQ(service.calls(), (std::vector<std::string>{"SetKeepRecordings", "RestartUnit", "SetSnippet",
                                                          "ListSnippets"}));
}

TEST_F(ServiceLink, LateReplyWhileTheSameMethodWaitsAgainIsNotTakenForItsAnswer)
{
    DemoService service{demo_options()};
    Worker worker{{}, with_limits(1s, 1h)};
    worker.take(7);
    service.clear_calls();
    service.hold_replies("SetBeamSize");
    worker.send(command::SetBeamSize{3});
    EXPECT_EQ(worker.take(1), std::vector<std::string>{"Toast(SetBeamSize: no reply within 1 s, timed out)"});
    worker.send(command::SetBeamSize{4});
    // Waits until both SetBeamSize calls are at the service, so releasing sends the late reply
    // first and the new one second.
    ASSERT_TRUE(service.wait_for_calls(2));
    // Both replies now, the late one first.
    service.release_replies();
    auto beam = worker.next_of_kind<event::Status>();
    EXPECT_EQ(beam.status.beam_size, 4);
    worker.expect_nothing_pending();
}

TEST_F(ServiceLink, EveryMethodOfTheServiceHasItsOwnLimit)
{
    // Default timings: the table checks the shipped limits, not the shortened test ones.
    const ServiceLinkTimings timings;
    struct Expected {
        const char* method;
        std::chrono::milliseconds limit;
        bool probed;
    };
    // Device, compute type and model loads, account calls and DeleteRecordings are probed, each
    // with its own limit. Every other method uses the quick limit without pings.
    const std::vector<Expected> table{
        {"GetStatus", timings.quick_call_limit, false},          {"GetHistory", timings.quick_call_limit, false},
        {"ListModels", timings.quick_call_limit, false},         {"ListSnippets", timings.quick_call_limit, false},
        {"GetAccount", timings.quick_call_limit, false},         {"GetKeepRecordings", timings.quick_call_limit, false},
        {"SetModel", timings.model_call_limit, true},            {"SetDevice", timings.model_call_limit, true},
        {"SetComputeType", timings.model_call_limit, true},      {"SetBeamSize", timings.quick_call_limit, false},
        {"SetLanguage", timings.quick_call_limit, false},        {"SetFillerWordRemoval", timings.quick_call_limit, false},
        {"SetKeepRecordings", timings.quick_call_limit, false},  {"SetSnippet", timings.quick_call_limit, false},
        {"DeleteSnippet", timings.quick_call_limit, false},      {"SignIn", timings.account_call_limit, true},
        {"SignOut", timings.account_call_limit, true},           {"SetSync", timings.account_call_limit, true},
        {"CorrectTranscript", timings.quick_call_limit, false},  {"DeleteRecordings", timings.bulk_call_limit, true},
    };
    for (const Expected& expected : table) {
        SCOPED_TRACE(expected.method);
        std::optional<CallLimit> limit = call_limit(expected.method, timings);
        ASSERT_TRUE(limit);
        EXPECT_EQ(limit->limit, expected.limit);
        EXPECT_EQ(limit->probed, expected.probed);
    }
    // RestartUnit is the systemd call, outside the service's interface, and gets the quick limit.
    EXPECT_EQ(call_limit("RestartUnit", timings)->limit, timings.quick_call_limit);
    // Lookup is exact: a typo, another case, a trailing space or an empty name finds no limit.
    for (const char* misspelt : {"SetModle", "setmodel", "SetModel ", ""})
        EXPECT_FALSE(call_limit(misspelt, timings)) << misspelt;

    // The table covers the service's whole interface, as the service
    // itself describes it.
    DemoService service{demo_options()};
    GError* raw_error = nullptr;
    // A direct connection to the test daemon, separate from the worker's. It authenticates as a
    // client and registers as a bus connection so that the service's name can be called.
    RefPtr<GDBusConnection> bus = take_ref(g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw_error));
    ErrorPtr error{raw_error};
    // error is read only when the connection failed, which is when raw_error was set.
    ASSERT_TRUE(bus) << error->message;
    // The Introspect call's own error is discarded, so a failure shows only as the ASSERT below.
    // The 5000 ms is GDBus's timeout for the call.
    VariantPtr xml = take_variant(g_dbus_connection_call_sync(
        bus.get(), SERVICE_BUS_NAME, SERVICE_OBJECT_PATH, "org.freedesktop.DBus.Introspectable", "Introspect",
        nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
    ASSERT_TRUE(xml);
    const char* text = nullptr;
    // "&s" borrows the string from the variant, so text stays valid only while xml lives.
    g_variant_get(xml.get(), "(&s)", &text);
    std::unique_ptr<GDBusNodeInfo, FreeWith<g_dbus_node_info_unref>> node{g_dbus_node_info_new_for_xml(text, nullptr)};
    ASSERT_TRUE(node);
    GDBusInterfaceInfo* interface = g_dbus_node_info_lookup_interface(node.get(), SERVICE_INTERFACE);
    ASSERT_NE(interface, nullptr);
    std::size_t methods = 0;
    // The methods array ends with a null pointer. Each method must have a row, and the count check
    // below then rules out rows for methods that do not exist.
    for (GDBusMethodInfo** method = interface->methods; *method != nullptr; ++method, ++methods)
        EXPECT_TRUE(std::any_of(table.begin(), table.end(),
                                [&](const Expected& expected) { return std::string{expected.method} == (*method)->name; }))
            << (*method)->name << " has no row";
    EXPECT_EQ(methods, table.size());
    g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
}

TEST_F(ServiceLink, QuittingDeliversWhatWasQueuedBehindALongCallThenEnds)
{
    DemoOptions options = demo_options();
    // A 2 s model load against a 30 s quit limit, so the worker finishes in time.
    options.set_model_time = 2s;
    DemoService service{options};
    ServiceLinkTimings timings = fast_timings;
    timings.quit_limit = 30s;
    Worker worker{{}, timings};
    worker.take(7);
    service.clear_calls();
    worker.send(command::SetModel{"tiny.en"});
    worker.send(command::SetKeepRecordings{false});
    // Waits until SetModel has arrived, so the UI leaves while the call is still running.
    ASSERT_TRUE(service.wait_for_calls(1));

    const auto closed = std::chrono::steady_clock::now();
    // An empty list means both commands were delivered after the UI had gone.
    EXPECT_EQ(worker.finish(), std::vector<std::string>{});
    EXPECT_LT(std::chrono::steady_clock::now() - closed, 10s);
    EXPECT_EQ(service.calls(), (std::vector<std::string>{"SetModel", "SetKeepRecordings"}));
}

TEST_F(ServiceLink, QuittingWithAFrozenServiceGivesUpInTimeAndNamesWhatWasLost)
{
    DemoService service{demo_options()};
    // fast_timings gives the worker 3 s to deliver after the UI has gone.
    Worker worker;   // 3 s to deliver after the UI has gone
    worker.take(7);
    service.hold_replies("SetModel");
    worker.send(command::SetModel{"tiny.en"});
    worker.send(command::SetKeepRecordings{false});
    ASSERT_TRUE(service.wait_for_held_call());

    const auto closed = std::chrono::steady_clock::now();
    // Each command not delivered is named with the quit limit, including SetKeepRecordings, which
    // was never sent.
    EXPECT_EQ(worker.finish(), (std::vector<std::string>{"SetModel: no reply within 3 s, timed out",
                                                         "SetKeepRecordings: no reply within 3 s, timed out"}));
    const auto took = std::chrono::steady_clock::now() - closed;
    EXPECT_GE(took, fast_timings.quit_limit);
    // The wait lasts the full quit limit, plus at most 2 s for the worker to end.
    EXPECT_LT(took, fast_timings.quit_limit + 2s);
    EXPECT_EQ(count_if_method(service, "SetKeepRecordings"), 0u) << "sent after the time was up";
    // Lets the held SetModel answer before the service is destroyed.
    service.release_replies();
}

// A session bus of our own at a fixed socket path, so that the worker can
// be started while nothing listens there yet.
class LateBus {
public:
    // Writes a session bus configuration that listens on a fixed socket path in the given
    // directory, authenticates with EXTERNAL, and lets any connection send, eavesdrop and own any
    // name.
    explicit LateBus(const std::string& directory)
        : socket_{directory + "/bus"}, config_{directory + "/session.conf"}
    {
        std::ofstream{config_} << "<busconfig><type>session</type><listen>unix:path=" << socket_
                               << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                  "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                  "<allow own=\"*\"/></policy></busconfig>";
    }
    // The daemon is stopped only if it is running, then the socket and the configuration file are
    // removed.
    ~LateBus()
    {
        if (daemon_) {
            g_subprocess_send_signal(daemon_.get(), SIGTERM);
            g_subprocess_wait(daemon_.get(), nullptr, nullptr);
        }
        g_unlink(socket_.c_str());
        g_unlink(config_.c_str());
    }

    // The same address before and after the daemon runs, so a worker can be pointed at it while
    // nothing listens yet.
    std::string address() const { return "unix:path=" + socket_; }

    // As when the session's bus daemon is restarted: every connection closes.
    void kill()
    {
        // SIGKILL gives the daemon no clean shutdown, so every connection breaks at once.
        g_subprocess_send_signal(daemon_.get(), SIGKILL);
        g_subprocess_wait(daemon_.get(), nullptr, nullptr);
        daemon_.reset();
        // The socket file is removed because binding a unix socket path fails while the file
        // exists, and a later start() reuses the path.
        g_unlink(socket_.c_str());
    }

    void start()
    {
        std::string config_option = "--config-file=" + config_;
        // --nofork keeps the daemon as this process's child, so it can be signalled and waited
        // for. Its stdout is piped for the address it prints.
        daemon_ = take_ref(g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, nullptr, "dbus-daemon",
                                            config_option.c_str(), "--nofork", "--print-address", nullptr));
        ASSERT_TRUE(daemon_);
        // The daemon prints its address once it listens.
        RefPtr<GDataInputStream> output = take_ref(g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon_.get())));
        // Blocks until the first line arrives. The ASSERT macros return from start() early if the
        // daemon or that line is missing.
        CharPtr line{g_data_input_stream_read_line(output.get(), nullptr, nullptr, nullptr)};
        ASSERT_TRUE(line);
    }

private:
    std::string socket_;
    std::string config_;
    RefPtr<GSubprocess> daemon_;
};

TEST(ServiceLinkWithoutBus, ReportsAbsenceUntilTheBusComesThenServesQueuedCommandsInOrder)
{
    CharPtr directory{g_dir_make_tmp("murmel-bus-XXXXXX", nullptr)};
    ASSERT_TRUE(directory);
    LateBus bus{directory.get()};

    // The worker starts against the socket path before any daemon exists there.
    std::optional<Worker> worker{std::in_place, std::vector<ServiceCommand>{}, fast_timings, bus.address()};
    // Each failed attempt gives an absence and a "D-Bus unavailable" toast. Two attempts show the
    // 200 ms retry keeps going.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::vector<std::string> events = worker->take(2);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0], "ServiceAvailable(false)");
        EXPECT_EQ(events[1].rfind("Toast(D-Bus unavailable: ", 0), 0u) << events[1];
    }

    // Ten commands while the bus is unreachable: none may be lost or reordered.
    std::vector<ServiceCommand> commands{
        command::SetSnippet{"one", "1"}, command::SetLanguage{"de"}, command::SetKeepRecordings{false},
        command::DeleteSnippet{"one"}, command::SetBeamSize{3}, command::SetFillerWordRemoval{true},
        command::SignIn{"demo@murmel.example", "demo-password", false}, command::SetComputeType{"int8"},
        command::SignOut{},
        command::SetKeepRecordings{true}};
    for (const ServiceCommand& command : commands)
        worker->send(command);

    bus.start();
    DemoOptions options;
    options.bus_address = bus.address();
    options.history_size = 3;
    std::optional<DemoService> service{std::in_place, options};

    // Retries that were already under way may still report the bus missing.
    std::vector<std::string> events;
    // Events from the reconnection are collected until presence is reported: late bus failures,
    // then the refresh, then ServiceAvailable(true). The cap of 100 ends a link that never
    // settles.
    while (events.size() < 100) {
        std::optional<ServiceEvent> event = worker->next();
        ASSERT_TRUE(event) << "no reconnection";
        events.push_back(describe(*event));
        if (events.back() == "ServiceAvailable(true)")
            break;
    }
    // The queued commands, answered in the order sent. SetFillerWordRemoval adds no event, so ten
    // commands give nine events.
    EXPECT_EQ(worker->take(9), (std::vector<std::string>{"Snippets", "Status", "KeepRecordings(false)", "Snippets",
                                                          "Status", "Account", "Status", "Account",
                                                          "KeepRecordings(true)"}));
    std::vector<std::string> calls = service->calls();
    // The first six calls are the reconnection's refresh. After them come the commands' own calls,
    // with each snippet change followed by its ListSnippets.
    std::vector<std::string> command_calls(calls.begin() + 6, calls.end());
    EXPECT_EQ(command_calls, (std::vector<std::string>{"SetSnippet", "ListSnippets", "SetLanguage",
                                                         "SetKeepRecordings", "DeleteSnippet", "ListSnippets",
                                                         "SetBeamSize", "SetFillerWordRemoval", "SignIn",
                                                         "SetComputeType", "SignOut", "SetKeepRecordings"}));
    // The worker is stopped while the service is still on the bus.
    worker.reset();
    service.reset();
    g_rmdir(directory.get());
}

TEST(ServiceLinkWithoutBus, LostBusIsNoticedAtOnceAndTheLinkComesBackWithIt)
{
    CharPtr directory{g_dir_make_tmp("murmel-bus-XXXXXX", nullptr)};
    ASSERT_TRUE(directory);
    LateBus bus{directory.get()};
    bus.start();
    DemoOptions options;
    options.bus_address = bus.address();
    options.history_size = 3;
    std::optional<DemoService> service{std::in_place, options};
    std::optional<Worker> worker{std::in_place, std::vector<ServiceCommand>{}, fast_timings, bus.address()};
    EXPECT_EQ(worker->take(7), concat(refresh_events, {"ServiceAvailable(true)"}));

    // A command waits for its reply, another behind it, when the bus goes.
    service->hold_replies("SetKeepRecordings");
    worker->send(command::SetKeepRecordings{false});
    ASSERT_TRUE(service->wait_for_held_call());
    worker->send(command::SetSnippet{"brb", "be right back"});
    const auto killed = std::chrono::steady_clock::now();
    bus.kill();
    // At once: the service is absent, and the waiting command fails with
    // its toast (attempts to reconnect may report the missing bus too).
    std::vector<std::string> events;
    // The loop reads until both the waiting command's toast and an absence have been seen, at most
    // 50 events. Retry toasts may come in between.
    auto failed_command = [](const std::string& e) { return e.starts_with("Toast(SetKeepRecordings: "); };
    auto seen = [&](auto wanted) { return std::any_of(events.begin(), events.end(), wanted); };
    auto absent = [](const std::string& e) { return e == "ServiceAvailable(false)"; };
    while (events.size() < 50 && !(seen(failed_command) && seen(absent))) {
        std::optional<ServiceEvent> event = worker->next();
        ASSERT_TRUE(event) << "the lost bus went unnoticed";
        events.push_back(describe(*event));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 2s);
    EXPECT_TRUE(seen(failed_command));
    EXPECT_TRUE(seen(absent));
    // The old service's connection died with the daemon, so a new one is created after the
    // restart.
    service.reset();

    // Until a bus is back, each attempt says so; then everything returns
    // and the command that waited is delivered.
    bus.start();
    service.emplace(options);
    std::vector<std::string> after;
    // Waits for presence on the new bus. A Status among those events shows the refresh reached the
    // new service.
    while (after.size() < 100) {
        std::optional<ServiceEvent> event = worker->next();
        ASSERT_TRUE(event) << "no reconnection";
        after.push_back(describe(*event));
        if (after.back() == "ServiceAvailable(true)")
            break;
    }
    EXPECT_NE(std::find(after.begin(), after.end(), "Status"), after.end());
    // The SetSnippet that waited behind the failed call reaches the new service once and answers
    // with its Snippets.
    EXPECT_EQ(worker->take(1), std::vector<std::string>{"Snippets"});
    EXPECT_EQ(count_if_method(*service, "SetSnippet"), 1u);
    worker.reset();
    service.reset();
    g_rmdir(directory.get());
}

}  // namespace
