// The simulated dictation service behind the demo's D-Bus object: its
// settings, models, snippets, account and history, what each method does
// to them, and the dictations it pretends.
#include "demo_service_impl.hh"

#include "dbus/dbus_names.hh"

#include "demo_files.hh"

#include <glib/gstdio.h>

#include <algorithm>

namespace murmel::demo {

namespace {

// The simulated dictation service's behaviour: handle() routes each incoming call by interface and
// method name to a handler. The handler reads the argument tuple and checks it against fixed
// choice lists and limits. It then changes the state kept in Impl and returns a MethodOutcome for
// the caller to send. Model loading is pretended with a timer: start_loading marks the state
// "loading" and, LOADING_TIME later, finish_loading marks it "ready" and emits StateChanged. Each
// new dictation joins the history, may get a WAV file and a performance log line, and is emitted
// as Transcript.
constexpr char ERROR_UNKNOWN_MODEL[] = "org.murmel.Error.UnknownModel";
constexpr char ERROR_INVALID_VALUE[] = "org.murmel.Error.InvalidValue";
constexpr char ERROR_UNKNOWN_SNIPPET[] = "org.murmel.Error.UnknownSnippet";
constexpr char ERROR_UNKNOWN_DICTATION[] = "org.murmel.Error.UnknownDictation";
constexpr char ERROR_SIGN_IN_FAILED[] = "org.murmel.Error.SignInFailed";
constexpr char ERROR_INVALID_ARGS[] = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr char ERROR_NO_SUCH_UNIT[] = "org.freedesktop.systemd1.NoSuchUnit";

// How long "loading" a model takes.
constexpr std::chrono::milliseconds LOADING_TIME{300};
constexpr int32_t MAX_BEAM_SIZE = 10;
constexpr std::size_t MIN_PASSWORD_LENGTH = 8;

// set_choice accepts exactly these values, compared case-sensitively, and lists them in this order
// in its error message.
constexpr std::string_view DEVICES[] = {"cpu", "cuda"};
constexpr std::string_view COMPUTE_TYPES[] = {"int8", "float16", "float32"};
constexpr std::string_view LANGUAGES[] = {"auto", "en", "de", "fr", "es", "it", "nl", "pt", "pl", "ja", "zh"};
// The only job modes RestartUnit accepts; any other mode is answered with InvalidArgs.
constexpr std::string_view RESTART_MODES[] = {"replace", "fail", "isolate", "ignore-dependencies", "ignore-requirements"};

// Exact whole-string match; "CPU" is not one of DEVICES.
bool is_one_of(std::string_view value, std::span<const std::string_view> choices)
{
    return std::find(choices.begin(), choices.end(), value) != choices.end();
}

// Comma-separated for error messages, e.g. DEVICES gives "cpu, cuda"; an empty span gives "".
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

// D-Bus replies and signal bodies are tuples, so a single result such as GetStatus's a{sv} is
// wrapped into (a{sv}); a floating value is taken over by the new tuple.
GVariant* tuple_of(GVariant* value)
{
    return g_variant_new_tuple(&value, 1);
}

// Accepts exactly one '@' that is neither first nor last, and no space: "a@b" passes, while "@b",
// "a@", "a@b@c" and "a b@c" fail. No dot is required after the '@'.
bool looks_like_email(const std::string& email)
{
    auto at = email.find('@');
    return at != std::string::npos && at > 0 && at + 1 < email.size() && email.find('@', at + 1) == std::string::npos
        && email.find(' ') == std::string::npos;
}

}  // namespace

// systemd's RestartUnit is checked first because it comes on a different interface. Every other
// interface but the service's own is answered like an unknown method. Getters build their reply
// from the current state without changing it. An unmatched method name falls through to
// UnknownMethod at the end.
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
    // Models are listed in models_ order as (name, family, description).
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
    // Built as a one-element tuple directly, so it needs no tuple_of.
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
    // The boolean setters take any value and reply with no body, unlike the choice setters, which
    // reply with the new status.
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
    // Signing out keeps the sync choice and every registered password, so the same account can
    // sign in again.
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

// An unknown name leaves the state untouched. A known name, even the current model, restarts
// loading before the reply is built, so the reply already shows "loading". The configured delay
// holds back only the reply; the loading timer starts now, so a delay longer than LOADING_TIME
// lets StateChanged "ready" go out before the SetModel reply.
MethodOutcome DemoService::Impl::set_model(GVariant* parameters)
{
    const char* name = nullptr;
    // "&s" borrows the string from `parameters`, so `name` is valid only while the call's
    // arguments live.
    g_variant_get(parameters, "(&s)", &name);
    bool known = std::any_of(models_.begin(), models_.end(), [name](const DemoModel& model) { return model.name == name; });
    if (!known)
        return fail(ERROR_UNKNOWN_MODEL, std::string{"Unknown model '"} + name + "'");
    status_.model = name;
    start_loading();
    MethodOutcome outcome = reply(tuple_of(status_dictionary()));
    outcome.delay = options_.set_model_time;
    return outcome;
}

// `field` chooses which Status string is set. For example, SetDevice("tpu") fails with "Unknown
// device 'tpu' (choose one of cpu, cuda)" and leaves the status as it was.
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

// Inclusive range 1 to MAX_BEAM_SIZE: 0 and 11 are refused and the beam size stays unchanged.
MethodOutcome DemoService::Impl::set_beam_size(GVariant* parameters)
{
    int32_t beam_size = 0;
    g_variant_get(parameters, "(i)", &beam_size);
    if (beam_size < 1 || beam_size > MAX_BEAM_SIZE)
        return fail(ERROR_INVALID_VALUE, "The beam size must be between 1 and " + std::to_string(MAX_BEAM_SIZE));
    status_.beam_size = beam_size;
    return reply(tuple_of(status_dictionary()));
}

// A trigger made only of whitespace is refused, but the trigger is stored and matched unstripped,
// so " hi" and "hi" are two snippets. A known trigger gets the new expansion in place, keeping its
// position; an unknown one is appended. An empty expansion is allowed.
MethodOutcome DemoService::Impl::set_snippet(GVariant* parameters)
{
    const char* trigger = nullptr;
    const char* expansion = nullptr;
    g_variant_get(parameters, "(&s&s)", &trigger, &expansion);
    // Stripped on a copy, because g_strstrip works in place and `trigger` points into the call's
    // arguments.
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

// Removes every snippet whose trigger matches exactly. When none matches, remove_if returns end(),
// and the error leaves the list as it was.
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

// Creating an account checks, in this order, the address shape, a duplicate address, and the
// password length. The length is counted in UTF-8 characters, not bytes: "pässwort" has 8
// characters in 9 bytes and is accepted. Plain sign-in gives the same message for an unknown
// address and a wrong password. Both paths end signed in and reply with the account.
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

// The dictation is found by exact floating-point equality, so the caller must send back the
// timestamp exactly as GetHistory or Transcript gave it. The text is checked for blankness on a
// stripped copy but stored as sent.
MethodOutcome DemoService::Impl::correct_transcript(GVariant* parameters)
{
    double timestamp = 0;
    const char* text = nullptr;
    g_variant_get(parameters, "(d&s)", &timestamp, &text);
    auto entry = std::find_if(history_.begin(), history_.end(),
                              [timestamp](const DemoDictation& dictation) { return dictation.timestamp == timestamp; });
    if (entry == history_.end()) {
        // Only the error message rounds the timestamp, to three decimals.
        CharPtr when{g_strdup_printf("%.3f", timestamp)};
        return fail(ERROR_UNKNOWN_DICTATION, std::string{"No dictation was made at "} + when.get());
    }
    CharPtr stripped{g_strstrip(g_strdup(text))};
    if (*stripped == '\0')
        return fail(ERROR_INVALID_VALUE, "The corrected text is empty");
    entry->text = text;
    return reply();
}

// Counts the history entries that still name a recording. Files are unlinked only when this
// service writes them, and unlink failures are ignored. Every path is cleared either way, so a
// second call replies 0.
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

// A refused restart answers the same NoSuchUnit error as a wrong unit name, and the unit is
// checked before the mode. Job paths are numbered from FIRST_JOB_NUMBER upwards: the first restart
// replies "<object path>/job/42", the next "/job/43".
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

// Returns a new floating a{sv} that callers wrap with tuple_of; the keys are the service's status
// names.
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

// Each entry is (timestamp, text, processing seconds, audio seconds, recording path), the same
// order the Transcript signal uses; an empty path means the entry has no recording.
GVariant* DemoService::Impl::history_list() const
{
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(dsdds)"));
    for (const DemoDictation& entry : history_)
        g_variant_builder_add(&list, "(dsdds)", entry.timestamp, entry.text.c_str(), entry.processing_seconds,
                              entry.audio_seconds, entry.audio_path.c_str());
    return g_variant_builder_end(&list);
}

// Emits nothing itself: set_model reports "loading" in its reply and restart_unit by a signal. The
// timer replaces any pending one held in loading_timer_.
void DemoService::Impl::start_loading()
{
    status_.state = "loading";
    status_.detail.clear();
    loading_timer_ = TimeoutSource{LOADING_TIME, [this] {
        finish_loading();
        return false;
    }};
}

// The detail cleared by start_loading stays empty in the "ready" status.
void DemoService::Impl::finish_loading()
{
    status_.state = "ready";
    emit("StateChanged", tuple_of(status_dictionary()));
}

// The timestamp is the dictation's key for CorrectTranscript. When the clock gives a time not
// after the last entry, it is moved a millisecond past it: a last entry at 1000.000 and a clock
// reading of 999.9995 give 1000.001.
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
    // Recording numbers advance only for kept recordings, so names run "dictation-0001.wav",
    // "dictation-0002.wav" with no gaps for dictations made while not keeping.
    if (keep_recordings_) {
        CharPtr name{g_strdup_printf("dictation-%04d.wav", next_recording_number_++)};
        CharPtr path{g_build_filename(demo_recording_directory().c_str(), name.get(), nullptr)};
        entry.audio_path = path.get();
    }
    if (options_.write_recordings)
        write_recording(entry, static_cast<std::uint32_t>(next_recording_number_));
    // The log line records the model and device current at the time of the dictation, together
    // with its word count.
    if (!options_.state_directory.empty()) {
        append_performance_log(options_.state_directory,
                               PerfLogEntry{entry.timestamp, status_.model, status_.device, entry.processing_seconds,
                                            entry.audio_seconds, static_cast<std::uint64_t>(count_words(entry.text))});
    }
    // The entry joins the history before the signal goes out, so a GetHistory made on receiving
    // Transcript already includes it.
    history_.push_back(entry);
    emit("Transcript", g_variant_new("(dsdds)", entry.timestamp, entry.text.c_str(), entry.processing_seconds,
                                     entry.audio_seconds, entry.audio_path.c_str()));
}

// With no path (recordings not kept) nothing is written.
void DemoService::Impl::write_recording(const DemoDictation& entry, std::uint32_t seed)
{
    // A recording that cannot be written is a recording that was deleted.
    if (!entry.audio_path.empty())
        write_wav(entry.audio_path, voice_like_samples(entry.audio_seconds, seed));
}

}  // namespace murmel::demo
