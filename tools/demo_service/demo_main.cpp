// murmel-demo-service: the demo dictation service as a process of its own,
// for trying the front end without murmeld and for end-to-end tests.
//
//   murmel-demo-service [--address ADDR] [--restart succeeds|refused|none]
//                       [--dictate-every SECONDS] [--log-calls]
//                       [--state-dir DIR] [--write-recordings]
//                       [--set-model-time SECONDS]
//
// Prints "murmel-demo-service: ready on <unique name>" once it owns its name
// and runs until SIGINT or SIGTERM.
#include "demo_data.hh"
#include "demo_service.hh"

#include <glib-unix.h>
#include <glib.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

using namespace murmel;
using namespace murmel::demo;

namespace {

// How long the pretend speaker talks before the transcript arrives.
constexpr std::chrono::milliseconds RECORDING_TIME{1500};
// Processing seconds per second of audio, as a small model on a CPU does.
constexpr double DEMO_SPEED_RATIO = 0.12;
// Lower bound on the tick period: --dictate-every 0.05 would ask for 50 ms, so the speaker ticks
// every 100 ms instead.
constexpr std::chrono::milliseconds MIN_TICK{100};

// The service options plus the dictation interval, which only main and PretendSpeaker use.
struct CommandLine {
    DemoOptions options;
    double dictate_every_seconds = 0;
};

// Matching is exact, so "Succeeds" gives nullopt, which parse_command_line turns into an error.
std::optional<RestartOutcome> parse_restart(const std::string& text)
{
    if (text == "succeeds")
        return RestartOutcome::Succeeds;
    if (text == "refused")
        return RestartOutcome::Refused;
    if (text == "none")
        return RestartOutcome::NotOffered;
    return std::nullopt;
}

// Throws std::invalid_argument for anything GLib cannot parse and for any value out of range; main
// reports the message and exits with status 2.
CommandLine parse_command_line(int argc, char** argv)
{
    using OptionContextPtr = std::unique_ptr<GOptionContext, FreeWith<g_option_context_free>>;
    CharPtr address;
    CharPtr restart;
    CharPtr state_directory;
    double dictate_every = 0;
    double set_model_time = 0;
    gboolean log_calls = FALSE;
    gboolean write_recordings = FALSE;
    {
        char* address_text = nullptr;
        char* restart_text = nullptr;
        char* state_text = nullptr;
        GOptionEntry entries[] = {
            {"address", 0, 0, G_OPTION_ARG_STRING, &address_text, "D-Bus address of the bus to serve on (default: the session bus)", "ADDR"},
            {"restart", 0, 0, G_OPTION_ARG_STRING, &restart_text, "Also play systemd: RestartUnit succeeds, is refused, or is not offered (default)", "succeeds|refused|none"},
            {"dictate-every", 0, 0, G_OPTION_ARG_DOUBLE, &dictate_every, "Pretend a dictation every SECONDS (0, the default: never)", "SECONDS"},
            {"log-calls", 0, 0, G_OPTION_ARG_NONE, &log_calls, "Print a line \"murmel-demo-service: call METHOD\" for each call received", nullptr},
            {"state-dir", 0, 0, G_OPTION_ARG_FILENAME, &state_text, "Write a performance log of four weeks to DIR/murmel/performance.jsonl, and a line for each dictation", "DIR"},
            {"write-recordings", 0, 0, G_OPTION_ARG_NONE, &write_recordings, "Write the recordings the history names as WAV files", nullptr},
            {"set-model-time", 0, 0, G_OPTION_ARG_DOUBLE, &set_model_time, "Take SECONDS to reply to SetModel, answering all else meanwhile (default 0)", "SECONDS"},
            {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
        };
        OptionContextPtr context{g_option_context_new("- the demo dictation service")};
        g_option_context_add_main_entries(context.get(), entries, nullptr);
        GError* raw_error = nullptr;
        bool parsed = g_option_context_parse(context.get(), &argc, &argv, &raw_error);
        ErrorPtr error{raw_error};
        // The strings GLib filled in pass to CharPtr before the failure check, so they are freed
        // on the throwing path too; error lives until the end of the block, long enough for its
        // message to be copied into the exception.
        address.reset(address_text);
        restart.reset(restart_text);
        state_directory.reset(state_text);
        if (!parsed)
            throw std::invalid_argument(error->message);
    }

    CommandLine command_line;
    if (address != nullptr)
        command_line.options.bus_address = address.get();
    if (restart != nullptr) {
        std::optional<RestartOutcome> outcome = parse_restart(restart.get());
        if (!outcome)
            throw std::invalid_argument("--restart takes succeeds, refused or none");
        command_line.options.restart = *outcome;
    }
    // Written as !(x >= 0) so that NaN is rejected along with negative numbers.
    if (!(dictate_every >= 0))
        throw std::invalid_argument("--dictate-every takes a number of seconds, 0 or more");
    command_line.dictate_every_seconds = dictate_every;
    if (state_directory != nullptr)
        command_line.options.state_directory = state_directory.get();
    command_line.options.write_recordings = write_recordings;
    if (!(set_model_time >= 0))
        throw std::invalid_argument("--set-model-time takes a number of seconds, 0 or more");
    // Truncates to whole milliseconds: 2.5 gives 2500 ms and 0.0004 gives 0.
    command_line.options.set_model_time = std::chrono::milliseconds{static_cast<long long>(set_model_time * 1000)};
    if (log_calls) {
        command_line.options.on_call = [](const std::string& method) {
            // Flushed at once so that a test reading stdout through a pipe sees each call as it
            // arrives.
            std::printf("murmel-demo-service: call %s\n", method.c_str());
            std::fflush(stdout);
        };
    }
    return command_line;
}

// Every few seconds someone "speaks" for a moment and a transcript follows.
class PretendSpeaker {
public:
    // The tick callback returns true to keep repeating, while the recording timeout returns false
    // and fires once.
    PretendSpeaker(DemoService& service, double every_seconds)
        : service_{service},
          tick_{std::max(MIN_TICK, std::chrono::milliseconds{static_cast<long long>(every_seconds * 1000)}), [this] {
              start_speaking();
              return true;
          }}
    {
    }
    // Both timeouts capture this, so copying is deleted, which also leaves the class without a
    // move.
    PretendSpeaker(const PretendSpeaker&) = delete;
    PretendSpeaker& operator=(const PretendSpeaker&) = delete;

private:
    void start_speaking()
    {
        // With --dictate-every 1, the tick at 2 s falls inside the 1.5-second recording begun at 1
        // s and is skipped, so only every other tick starts a dictation.
        if (speaking_.active())
            return;   // the ticks come faster than one can speak
        service_.set_recording(true);
        speaking_ = TimeoutSource{RECORDING_TIME, [this] {
            finish_speaking();
            return false;
        }};
    }

    void finish_speaking()
    {
        const auto& sentences = demo_sentences();
        // Takes the sentences in list order and wraps after the last, so the twenty-first
        // dictation repeats the first sentence.
        const std::string& text = sentences[next_sentence_++ % sentences.size()];
        double audio_seconds = speaking_seconds(text);
        service_.set_recording(false);
        // Recording is switched off before the transcript arrives; processing is 0.15 + 0.12 ×
        // audio, so "Sounds good." at 1.4 seconds reports 0.318.
        service_.dictate(text, audio_seconds, 0.15 + audio_seconds * DEMO_SPEED_RATIO);
    }

    DemoService& service_;
    std::size_t next_sentence_ = 0;
    TimeoutSource tick_;
    TimeoutSource speaking_;
};

// Returns G_SOURCE_CONTINUE so the handler stays installed; main removes both signal sources
// itself after the loop ends.
gboolean quit_loop(gpointer loop) noexcept
{
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv)
{
    CommandLine command_line;
    try {
        command_line = parse_command_line(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "murmel-demo-service: %s\n", error.what());
        // Status 2 marks a bad command line, status 1 a failure while running.
        return 2;
    }

    MainLoopPtr loop{g_main_loop_new(nullptr, FALSE)};
    guint sigint = g_unix_signal_add(SIGINT, &quit_loop, loop.get());
    guint sigterm = g_unix_signal_add(SIGTERM, &quit_loop, loop.get());

    int status = 0;
    try {
        DemoService service{command_line.options};
        // Declared after service, so it is destroyed first, while the service it refers to still
        // exists.
        std::optional<PretendSpeaker> speaker;
        if (command_line.dictate_every_seconds > 0)
            speaker.emplace(service, command_line.dictate_every_seconds);
        // Printed only after the service has been built; a test can wait for this line before it
        // calls.
        std::printf("murmel-demo-service: ready on %s\n", service.unique_name().c_str());
        std::fflush(stdout);
        g_main_loop_run(loop.get());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "murmel-demo-service: %s\n", error.what());
        status = 1;
    }
    g_source_remove(sigint);
    g_source_remove(sigterm);
    return status;
}
