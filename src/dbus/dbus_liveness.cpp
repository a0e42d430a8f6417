#include "dbus_liveness.hh"

#include <algorithm>
#include <utility>

namespace murmel {

void AnswerWatch::call_sent(std::string method, bool probed, LinkClock::time_point now)
{
    waiting_ = Waiting{std::move(method), probed, now};
}

void AnswerWatch::call_ended()
{
    waiting_.reset();
}

bool AnswerWatch::noted_life(LinkClock::time_point now)
{
    last_life_ = now;
    return std::exchange(last_report_, std::nullopt).has_value();
}

std::optional<UnansweredCall> AnswerWatch::check(LinkClock::time_point now)
{
    if (!waiting_)
        return std::nullopt;
    // Silence counts from the later of the call and the last sign of life:
    // a service that was merely idle before the call is not silent.
    const LinkClock::time_point silent_since = std::max(waiting_->since, last_life_.value_or(waiting_->since));
    if (!reported() && now - silent_since < alarm_after_)
        return std::nullopt;
    UnansweredCall report{waiting_->method, std::chrono::floor<std::chrono::seconds>(now - waiting_->since)};
    if (report == last_report_)
        return std::nullopt;
    last_report_ = report;
    return report;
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
