// Whether the service still answers: which call waits for it, since when,
// and when it last showed a sign of life (a reply or a signal). Plain
// bookkeeping with the clock passed in; the link turns its answers into
// events and pings.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace murmel {

using LinkClock = std::chrono::steady_clock;

// A call that has waited too long, as the user is told of it.
struct UnansweredCall {
    std::string method;
    std::chrono::seconds waited{0};

    bool operator==(const UnansweredCall&) const = default;
};

class AnswerWatch {
public:
    explicit AnswerWatch(std::chrono::milliseconds alarm_after) : alarm_after_{alarm_after} {}

    // A call went out. `probed`: it may rightly take long, so the service's
    // life is judged by pings answered meanwhile, not by the call itself.
    // `peer`: the unique name the call went to, when known.
    void call_sent(std::string method, bool probed, LinkClock::time_point now, std::string peer = {});
    // The call is over: answered, failed or given up.
    void call_ended();
    // A reply or a signal arrived. True when the user was told of a hang
    // and should see the service's real status again.
    bool noted_life(LinkClock::time_point now);
    // Looked at while a call waits or a hang is reported: the hang to
    // report now, when there is one and it reads differently from the last
    // report. The time waited counts from the start of the silence.
    std::optional<UnansweredCall> check(LinkClock::time_point now);
    // The UI was shown a status while a hang was reported, which put the
    // status in place of the report: the next check reports it again.
    void status_shown();

    // A ping is due: a call that may take long waits, or a hang was
    // reported and nothing waits any more; and no ping is out.
    bool wants_probe() const;
    void probe_sent() { probe_out_ = true; }
    void probe_ended() { probe_out_ = false; }

    // The connection went: nothing waits on it any more. A reported hang
    // stays reported until the next sign of life.
    void connection_dropped();

    bool reported() const { return reported_; }
    bool waiting() const { return waiting_.has_value(); }
    // The peer the waiting call went to ("" when not known).
    const std::string& waiting_on() const { return waiting_->peer; }
    // The timer that calls check() is needed only then.
    bool wants_checks() const { return waiting() || reported(); }

private:
    struct Waiting {
        std::string method;
        bool probed = false;
        LinkClock::time_point since;
        std::string peer;
    };

    std::chrono::milliseconds alarm_after_;
    std::optional<Waiting> waiting_;
    std::optional<LinkClock::time_point> last_life_;
    std::optional<UnansweredCall> last_report_;
    bool reported_ = false;
    LinkClock::time_point silent_since_;
    bool probe_out_ = false;
};

}  // namespace murmel
