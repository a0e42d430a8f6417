// A stand-in for the dictation service murmeld: the whole D-Bus contract
// (data/org.murmel.Service1.xml) with believable state, for the demo command
// and for tests. It runs on a thread of its own with its own connection, so
// a test can drive it from the thread that runs the code under test.
//
// Optionally it also plays systemd's user manager ("org.freedesktop.systemd1",
// method RestartUnit), so the restart path can be tested on a private bus.
#pragma once

#include "glib_glue.hh"

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace murmel::demo {

// The one account the demo knows from the start.
inline constexpr char DEMO_ACCOUNT_EMAIL[] = "demo@murmel.example";
inline constexpr char DEMO_ACCOUNT_PASSWORD[] = "demo-password";

enum class RestartOutcome {
    NotOffered,     // do not own org.freedesktop.systemd1
    Succeeds,       // RestartUnit replies with a job path (and the service state is reset)
    Refused,        // RestartUnit replies with an error
};

struct DemoOptions {
    // Bus to connect to; empty means the session bus of the environment.
    std::string bus_address;
    RestartOutcome restart = RestartOutcome::NotOffered;
    // Own "org.murmel.Service1" as soon as the service is up.
    bool own_name = true;
    // Start with a model already loaded ("ready") instead of "loading"; a
    // service started "loading" stays so until a SetModel or a restart has
    // loaded a model, so that a test can look at it at leisure.
    bool start_ready = true;
    // Number of dictations in the generated history, spread over the last days.
    int history_size = 36;
    // When set, a performance log of four weeks is written under this state
    // directory at start ("murmel/performance.jsonl"), and every dictation
    // adds its line.
    std::string state_directory;
    // Write the recordings the history names (and new ones) as WAV files of
    // a voice-like sound, so that they can be replayed.
    bool write_recordings = false;
    // How long SetModel takes to reply, as loading a model on a CPU does;
    // the service answers everything else meanwhile.
    std::chrono::milliseconds set_model_time{0};
    // Told the name of each method called, on the service's thread, after
    // the call is logged and before it is answered.
    std::function<void(const std::string& method)> on_call;
};

struct ReceivedCall {
    std::string interface;
    std::string method;
    VariantPtr parameters;   // the call's argument tuple
};

class DemoService {
public:
    // Connects, exports the object and (by default) owns the name; returns
    // once all of that is done. Throws std::runtime_error when the bus
    // cannot be reached or another connection owns a name it must own.
    explicit DemoService(DemoOptions options = {});
    // Takes the name off the bus, closes the connection and joins the thread.
    ~DemoService();

    DemoService(const DemoService&) = delete;
    DemoService& operator=(const DemoService&) = delete;

    // From now on `method` replies with the D-Bus error `error_name`;
    // an empty `message` makes an error reply without a message.
    void fail_method(const std::string& method, const std::string& error_name, const std::string& message = {});
    // From now on `method` is unknown (org.freedesktop.DBus.Error.UnknownMethod).
    void remove_method(const std::string& method);
    // From now on `method` replies with `body` (a tuple, of any signature;
    // a value that is not a tuple is sent as a tuple of one, null as an
    // empty reply). A floating `body` is adopted, as GLib functions do.
    void reply_with(const std::string& method, GVariant* body);
    // Undoes fail_method, remove_method and reply_with for every method.
    void restore_methods();

    // While held, calls to `method` get no reply until release_replies(),
    // which answers them in arrival order, as the methods behave by then,
    // and holds nothing more. Calls still held when the service stops get
    // no reply at all (the bus tells their callers).
    void hold_replies(const std::string& method);
    void release_replies();
    // Waits until a held call has arrived (and is not yet released); false
    // on timeout.
    bool wait_for_held_call(std::chrono::milliseconds timeout = std::chrono::seconds{5});

    // Emits a signal of the service's interface with any body (a tuple).
    void emit_signal(const std::string& name, GVariant* body);
    // A finished dictation: appended to the history and sent as "Transcript".
    void dictate(const std::string& text, double audio_seconds, double processing_seconds);
    // "Recording" true or false.
    void set_recording(bool recording);

    // Takes "org.murmel.Service1" off the bus or back; returns once the bus
    // has confirmed. own_name() throws std::runtime_error when another
    // connection owns the name.
    void release_name();
    void own_name();

    void set_restart_outcome(RestartOutcome outcome);

    // Every call received so far, in order (service and systemd), held and
    // overridden ones too; a call is logged before it is answered.
    std::vector<std::string> calls() const;
    std::vector<ReceivedCall> calls_with_arguments() const;
    void clear_calls();
    // Waits until at least `count` calls were received; false on timeout.
    bool wait_for_calls(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds{5}) const;

    std::string unique_name() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace murmel::demo
