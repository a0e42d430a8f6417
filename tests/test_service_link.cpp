// The service link against a real dbus-daemon and the demo service: the
// order of events at start, on presence changes and per command, failures
// turned into the user's toasts, and the priority of signals over commands.
#include "dbus/dbus_liveness.hh"
#include "dbus/dbus_worker.hh"
#include "demo_service.hh"
#include "glib_glue.hh"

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
    .restart_settle = 150ms,
    .restart_reconnect = 100ms,
};

constexpr auto event_deadline = 5s;

// A short name of the event, with the payload where it is a flag or a text.
std::string describe(const ServiceEvent& event)
{
    auto flag = [](const char* name, bool value) { return std::string{name} + (value ? "(true)" : "(false)"); };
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

const std::vector<std::string> refresh_events{
    "Status", "Models", "History", "Snippets", "Account", "KeepRecordings(true)"};

std::vector<std::string> concat(std::vector<std::string> first, const std::vector<std::string>& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

std::size_t count_if_method(const DemoService& service, const std::string& method)
{
    std::vector<std::string> calls = service.calls();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), method));
}

VariantPtr parse_tuple(const char* text)
{
    return take_variant(g_variant_parse(nullptr, text, nullptr, nullptr, nullptr));
}

// The worker under test on a thread of its own, fed and read like the UI.
class Worker {
public:
    explicit Worker(std::vector<ServiceCommand> queued_before_start = {},
                    const ServiceLinkTimings& timings = fast_timings)
    {
        auto [command_sender, command_receiver] = make_channel<ServiceCommand>();
        auto [event_sender, event_receiver] = make_channel<ServiceEvent>();
        for (ServiceCommand& command : queued_before_start)
            command_sender.send(std::move(command));
        commands_.emplace(std::move(command_sender));
        events_.emplace(std::move(event_receiver));
        events_->set_wake([this] {
            std::lock_guard lock{mutex_};
            ++sends_;
            arrived_.notify_all();
        });
        thread_ = std::thread{[events = std::move(event_sender), commands = std::move(command_receiver),
                               timings]() mutable {
            run_service_link(std::move(events), std::move(commands), timings);
        }};
    }

    ~Worker()
    {
        commands_.reset();   // the worker ends once the UI's sender is gone
        thread_.join();
        events_->set_wake(nullptr);
    }

    void send(ServiceCommand command) { commands_->send(std::move(command)); }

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
        std::vector<std::string> described;
        while (described.size() < count) {
            std::optional<ServiceEvent> event = next();
            if (!event)
                break;
            described.push_back(describe(*event));
        }
        return described;
    }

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
        send(command::SetKeepRecordings{true});
        EXPECT_EQ(take(1), std::vector<std::string>{"KeepRecordings(true)"});
    }

private:
    std::optional<CommandSender> commands_;
    std::optional<EventReceiver> events_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::uint64_t sends_ = 0;
    std::thread thread_;
};

class ServiceLink : public testing::Test {
protected:
    void SetUp() override
    {
        bus_ = take_ref(g_test_dbus_new(G_TEST_DBUS_NONE));
        g_test_dbus_up(bus_.get());
        address_ = g_test_dbus_get_bus_address(bus_.get());
    }

    void TearDown() override { g_test_dbus_down(bus_.get()); }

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

TEST_F(ServiceLink, ServiceThatAppearsLaterIsAnnouncedThenRefreshed)
{
    DemoOptions options = demo_options();
    options.own_name = false;
    DemoService service{options};
    Worker worker;
    // Nothing answers: no data, and the service is reported absent.
    EXPECT_EQ(worker.take(1), std::vector<std::string>{"ServiceAvailable(false)"});

    service.own_name();
    EXPECT_EQ(worker.take(7), concat({"ServiceAvailable(true)"}, refresh_events));
    // Signals subscribed while the name had no owner reach us from the new one.
    service.set_recording(true);
    EXPECT_EQ(worker.take(1), std::vector<std::string>{"Recording(true)"});

    service.release_name();
    EXPECT_EQ(worker.take(1), std::vector<std::string>{"ServiceAvailable(false)"});
    worker.send(command::SetModel{"tiny.en"});
    auto toast = worker.next_of_kind<event::Toast>();
    EXPECT_EQ(toast.text.rfind("SetModel: org.freedesktop.DBus.Error.", 0), 0u) << toast.text;
}

TEST_F(ServiceLink, ServiceWithoutAccountsStartsCleanly)
{
    DemoService service{demo_options()};
    service.remove_method("GetAccount");
    Worker worker;
    EXPECT_EQ(worker.take(6), (std::vector<std::string>{"Status", "Models", "History", "Snippets",
                                                          "KeepRecordings(true)", "ServiceAvailable(true)"}));
    worker.expect_nothing_pending();
}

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

TEST_F(ServiceLink, StatusThatFailsMeansTheServiceIsAbsent)
{
    DemoService service{demo_options()};
    service.fail_method("GetStatus", "org.murmel.Error.Broken", "");
    Worker worker;
    EXPECT_EQ(worker.take(6), concat({"Models", "History", "Snippets", "Account", "KeepRecordings(true)"},
                                     {"ServiceAvailable(false)"}));
}

struct FailureCase {
    const char* name;
    ServiceCommand command;
    const char* method;
    const char* error_name;   // nullptr: the method replies with `wrong_reply` instead
    const char* message;
    const char* wrong_reply;
    const char* expected_toast;
};

void PrintTo(const FailureCase& c, std::ostream* out)
{
    *out << c.name;
}

class CommandFailure : public ServiceLink, public testing::WithParamInterface<FailureCase> {};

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

struct SuccessCase {
    const char* name;
    ServiceCommand command;
    std::vector<std::string> expected_events;
    const char* expected_call;   // the call as the service received it
};

void PrintTo(const SuccessCase& c, std::ostream* out)
{
    *out << c.name;
}

class CommandSuccess : public ServiceLink, public testing::WithParamInterface<SuccessCase> {};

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
    CharPtr arguments{g_variant_print(calls.front().parameters.get(), FALSE)};
    EXPECT_EQ(calls.front().method + arguments.get(), c.expected_call);
}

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
    worker.send(command::DeleteRecordings{});
    auto first = worker.take(2);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].rfind("Toast(Deleted ", 0), 0u) << first[0];
    EXPECT_EQ(first[1], "History");
    // Nothing left to delete: the count is zero, still followed by the history.
    worker.send(command::DeleteRecordings{});
    EXPECT_EQ(worker.take(2), (std::vector<std::string>{"Toast(Deleted 0 recordings)", "History"}));
}

TEST_F(ServiceLink, SignalsBecomeEventsAndBadBodiesAreDropped)
{
    DemoService service{demo_options()};
    Worker worker;
    worker.take(7);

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

    service.emit_signal("StateChanged", parse_tuple("({'state': <'loading'>},)").get());
    auto status = worker.next_of_kind<event::Status>();
    EXPECT_EQ(status.status.state, "loading");
    worker.expect_nothing_pending();
}

TEST_F(ServiceLink, PendingSignalsAreServedByPriorityBeforePendingCommands)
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
    service.release_replies();

    // StateChanged, then Transcript, then Recording, each stream in its own
    // order, and only then the next command.
    EXPECT_EQ(worker.take(5), (std::vector<std::string>{"Status", "Transcript", "Recording(true)", "Recording(false)",
                                                          "KeepRecordings(false)"}));
}

TEST_F(ServiceLink, RefusedRestartIsReportedThenTheLinkReconnects)
{
    DemoService service{demo_options(RestartOutcome::Refused)};
    Worker worker;
    worker.take(7);
    service.clear_calls();

    auto requested = std::chrono::steady_clock::now();
    worker.send(command::RestartService{});
    std::vector<std::string> toasts = worker.take(2);
    ASSERT_EQ(toasts.size(), 2u);
    EXPECT_EQ(toasts[0], "Toast(Restarting service…)");
    EXPECT_EQ(toasts[1].rfind("Toast(Restart failed: org.freedesktop.systemd1.", 0), 0u) << toasts[1];

    EXPECT_EQ(worker.take(1), std::vector<std::string>{"ServiceAvailable(false)"});
    EXPECT_GE(std::chrono::steady_clock::now() - requested, fast_timings.restart_settle);
    EXPECT_EQ(worker.take(7), concat(refresh_events, {"ServiceAvailable(true)"}));

    std::vector<demo::ReceivedCall> calls = service.calls_with_arguments();
    ASSERT_FALSE(calls.empty());
    CharPtr arguments{g_variant_print(calls.front().parameters.get(), FALSE)};
    EXPECT_EQ(calls.front().interface, "org.freedesktop.systemd1.Manager");
    EXPECT_EQ(calls.front().method + arguments.get(), "RestartUnit('murmeld.service', 'replace')");
}

TEST_F(ServiceLink, CommandsSentDuringARestartWaitForTheNewConnection)
{
    DemoService service{demo_options(RestartOutcome::Succeeds)};
    Worker worker;
    worker.take(7);
    worker.send(command::RestartService{});
    worker.send(command::SignIn{"demo@murmel.example", "demo-password", false});
    std::vector<std::string> events = worker.take(1);
    EXPECT_EQ(events, std::vector<std::string>{"Toast(Restarting service…)"});
    // A successful restart makes the service reload: its own StateChanged
    // may arrive, but the command's event must come after the reconnection.
    std::vector<std::string> rest;
    while (rest.empty() || rest.back() != "Account" || rest.size() < 9) {
        std::optional<ServiceEvent> event = worker.next();
        if (!event)
            break;
        rest.push_back(describe(*event));
        if (rest.size() > 20)
            break;
    }
    auto presence = std::find(rest.begin(), rest.end(), "ServiceAvailable(true)");
    ASSERT_NE(presence, rest.end());
    EXPECT_EQ(rest.front(), "ServiceAvailable(false)");
    EXPECT_EQ(rest.back(), "Account");
    EXPECT_EQ(std::count(rest.begin(), rest.end(), std::string{"Account"}), 2);   // refresh, then SignIn
    EXPECT_TRUE(std::none_of(rest.begin(), rest.end(),
                             [](const std::string& e) { return e.rfind("Toast(Restart failed", 0) == 0; }));
}

// ---------------------------------------------------------------------------
// Telling a hang from a slow call, by the clock alone

const LinkClock::time_point t0{};

std::optional<UnansweredCall> unanswered(const char* method, std::chrono::seconds waited)
{
    return UnansweredCall{method, waited};
}

TEST(AnswerWatch, QuickCallIsReportedAfterTheAlarmOnceEachWholeSecond)
{
    AnswerWatch watch{5s};
    watch.call_sent("GetHistory", false, t0);
    EXPECT_EQ(watch.check(t0 + 4999ms), std::nullopt);
    EXPECT_FALSE(watch.wants_probe());
    EXPECT_EQ(watch.check(t0 + 5s), unanswered("GetHistory", 5s));
    EXPECT_EQ(watch.check(t0 + 5900ms), std::nullopt);
    EXPECT_EQ(watch.check(t0 + 6s), unanswered("GetHistory", 6s));
    EXPECT_EQ(watch.check(t0 + 12500ms), unanswered("GetHistory", 12s));
    EXPECT_TRUE(watch.noted_life(t0 + 13s)) << "the user must see the real status again";
    EXPECT_FALSE(watch.noted_life(t0 + 14s));
}

TEST(AnswerWatch, LongCallCountsSilenceFromTheLastSignOfLife)
{
    AnswerWatch watch{5s};
    watch.call_sent("SetModel", true, t0);
    ASSERT_TRUE(watch.wants_probe());
    watch.probe_sent();
    EXPECT_FALSE(watch.wants_probe()) << "one ping at a time";
    watch.probe_ended();
    EXPECT_FALSE(watch.noted_life(t0 + 1s));
    EXPECT_TRUE(watch.wants_probe());
    EXPECT_EQ(watch.check(t0 + 5500ms), std::nullopt);
    // Named with the whole wait of the call, not the silence alone.
    EXPECT_EQ(watch.check(t0 + 6s), unanswered("SetModel", 6s));
}

TEST(AnswerWatch, IdleServiceIsNotSilentAndAGivenUpCallLeavesTheHangReported)
{
    AnswerWatch watch{5s};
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
    // The next call is reported at once, under its own name.
    watch.call_sent("ListModels", false, t0 + 1h + 30s);
    EXPECT_EQ(watch.check(t0 + 1h + 30s), unanswered("ListModels", 0s));
    watch.connection_dropped();
    EXPECT_TRUE(watch.noted_life(t0 + 2h));
}

// ---------------------------------------------------------------------------
// A service that does not answer

ServiceLinkTimings with_limits(std::chrono::milliseconds quick_call_limit, std::chrono::milliseconds alarm)
{
    ServiceLinkTimings timings = fast_timings;
    timings.quick_call_limit = quick_call_limit;
    timings.unanswered_alarm = alarm;
    timings.liveness_tick = 100ms;
    return timings;
}

TEST_F(ServiceLink, CallThatNeverAnswersGivesUpAndItsLateReplyChangesNothing)
{
    DemoService service{demo_options()};
    Worker worker{{}, with_limits(1s, 1h)};
    worker.take(7);
    service.hold_replies("SetBeamSize");
    worker.send(command::SetBeamSize{3});
    worker.send(command::SetLanguage{"de"});   // queued behind the call that hangs
    EXPECT_EQ(worker.take(1), std::vector<std::string>{"Toast(SetBeamSize: no reply within 1 s, timed out)"});
    auto language = worker.next_of_kind<event::Status>();
    EXPECT_EQ(language.status.language, "de");

    // The late reply goes out now, before the next call's: it must not be
    // taken for that call's answer.
    service.release_replies();
    worker.send(command::SetBeamSize{4});
    auto beam = worker.next_of_kind<event::Status>();
    EXPECT_EQ(beam.status.beam_size, 4);
    worker.expect_nothing_pending();
    EXPECT_EQ(count_if_method(service, "SetBeamSize"), 2u);
}

TEST_F(ServiceLink, SilentServiceIsReportedEachSecondUntilItAnswers)
{
    DemoService service{demo_options()};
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
    EXPECT_GE(second.waited, first.waited + 1s);

    service.release_replies();
    EXPECT_EQ(worker.take_besides_hang_reports(2),
              (std::vector<std::string>{"ServiceResponding", "KeepRecordings(false)"}));
    worker.expect_nothing_pending();
}

TEST_F(ServiceLink, SlowModelLoadRaisesNoAlarmWhileTheServiceAnswersPings)
{
    DemoOptions options = demo_options();
    options.set_model_time = 3s;
    DemoService service{options};
    Worker worker{{}, with_limits(30s, 1s)};
    worker.take(7);
    worker.send(command::SetModel{"tiny.en"});
    // Nothing before the reply: a slow call of a live service is no hang.
    std::optional<ServiceEvent> reply = worker.next(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(describe(*reply), "Status");
    EXPECT_EQ(std::get<event::Status>(*reply).status.state, "loading");
}

TEST_F(ServiceLink, RestartGoesOutAtOnceWhileACallHangsAndDropsOnlyThatCall)
{
    DemoService service{demo_options(RestartOutcome::Refused)};
    Worker worker;
    worker.take(7);
    service.clear_calls();
    service.hold_replies("SetKeepRecordings");
    worker.send(command::SetKeepRecordings{false});
    ASSERT_TRUE(service.wait_for_held_call());
    worker.send(command::SetSnippet{"brb", "be right back"});
    worker.send(command::RestartService{});

    std::vector<std::string> toasts = worker.take(3);
    ASSERT_EQ(toasts.size(), 3u);
    EXPECT_EQ(toasts[0], "Toast(Restarting service…)");
    EXPECT_EQ(toasts[1].rfind("Toast(Restart failed: org.freedesktop.systemd1.", 0), 0u) << toasts[1];
    EXPECT_EQ(toasts[2], "Toast(SetKeepRecordings: dropped for the service's restart)");
    EXPECT_EQ(worker.take(8), concat({"ServiceAvailable(false)"}, concat(refresh_events, {"ServiceAvailable(true)"})));
    // The command that waited behind the hung call is served by the new
    // connection, not lost.
    EXPECT_EQ(worker.take(1), std::vector<std::string>{"Snippets"});

    std::vector<std::string> calls = service.calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 2),
              (std::vector<std::string>{"SetKeepRecordings", "RestartUnit"}));
    EXPECT_EQ(calls.back(), "ListSnippets");
}

// A session bus of our own at a fixed socket path, so that the worker can
// be started while nothing listens there yet.
class LateBus {
public:
    explicit LateBus(const std::string& directory)
        : socket_{directory + "/bus"}, config_{directory + "/session.conf"}
    {
        std::ofstream{config_} << "<busconfig><type>session</type><listen>unix:path=" << socket_
                               << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                  "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                  "<allow own=\"*\"/></policy></busconfig>";
    }
    ~LateBus()
    {
        if (daemon_) {
            g_subprocess_send_signal(daemon_.get(), SIGTERM);
            g_subprocess_wait(daemon_.get(), nullptr, nullptr);
        }
        g_unlink(socket_.c_str());
        g_unlink(config_.c_str());
    }

    std::string address() const { return "unix:path=" + socket_; }

    void start()
    {
        std::string config_option = "--config-file=" + config_;
        daemon_ = take_ref(g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, nullptr, "dbus-daemon",
                                            config_option.c_str(), "--nofork", "--print-address", nullptr));
        ASSERT_TRUE(daemon_);
        // The daemon prints its address once it listens.
        RefPtr<GDataInputStream> output = take_ref(g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon_.get())));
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
    g_setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), TRUE);

    std::optional<Worker> worker{std::in_place};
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
    while (events.size() < 100) {
        std::optional<ServiceEvent> event = worker->next();
        ASSERT_TRUE(event) << "no reconnection";
        events.push_back(describe(*event));
        if (events.back() == "ServiceAvailable(true)")
            break;
    }
    EXPECT_EQ(worker->take(9), (std::vector<std::string>{"Snippets", "Status", "KeepRecordings(false)", "Snippets",
                                                          "Status", "Account", "Status", "Account",
                                                          "KeepRecordings(true)"}));
    std::vector<std::string> calls = service->calls();
    std::vector<std::string> command_calls(calls.begin() + 6, calls.end());
    EXPECT_EQ(command_calls, (std::vector<std::string>{"SetSnippet", "ListSnippets", "SetLanguage",
                                                         "SetKeepRecordings", "DeleteSnippet", "ListSnippets",
                                                         "SetBeamSize", "SetFillerWordRemoval", "SignIn",
                                                         "SetComputeType", "SignOut", "SetKeepRecordings"}));
    worker.reset();
    service.reset();
    g_unsetenv("DBUS_SESSION_BUS_ADDRESS");
    g_rmdir(directory.get());
}

}  // namespace
