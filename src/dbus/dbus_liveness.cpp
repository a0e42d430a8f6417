#include "dbus_liveness.hh"

#include <algorithm>
#include <utility>

namespace murmel {

void AnswerWatch::call_sent(std::string method, bool probed, LinkClock::time_point now, std::string peer)
{
    waiting_ = Waiting{std::move(method), probed, now, std::move(peer)};
}

void AnswerWatch::call_ended()
{
    waiting_.reset();
}

bool AnswerWatch::noted_life(LinkClock::time_point now)
{
    last_life_ = now;
    last_report_.reset();
    return std::exchange(reported_, false);
}

std::optional<UnansweredCall> AnswerWatch::check(LinkClock::time_point now)
{
    if (!waiting_)
        return std::nullopt;
    // Silence counts from the later of the call and the last sign of life:
    // a service that was merely idle before the call is not silent. Once
    // reported, it goes on from there across calls that give up.
    if (!reported_) {
        const LinkClock::time_point silent_since = std::max(waiting_->since, last_life_.value_or(waiting_->since));
        if (now - silent_since < alarm_after_)
            return std::nullopt;
        silent_since_ = silent_since;
    }
    UnansweredCall report{waiting_->method, std::chrono::floor<std::chrono::seconds>(now - silent_since_)};
    if (report == last_report_)
        return std::nullopt;
    last_report_ = report;
    reported_ = true;
    return report;
}

void AnswerWatch::status_shown()
{
    last_report_.reset();
}

bool AnswerWatch::wants_probe() const
{
    if (probe_out_)
        return false;
    return waiting_ ? waiting_->probed : reported();
}

void AnswerWatch::connection_dropped()
{
    waiting_.reset();
    probe_out_ = false;
}

}  // namespace murmel
