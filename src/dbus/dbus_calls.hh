// One method call as the service link makes it: the limit it may take,
// the message that goes out, and what came back, as a reply or as the
// failure the user is told of.
#pragma once

#include "dbus_timings.hh"
#include "glib_glue.hh"

#include <gio/gio.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace murmel {

// Why a call did not give the reply we wanted.
struct CallFailure {
    // "{error name}: {message}" for an error reply ("no details" without a
    // message), else the D-Bus library's or the link's own words.
    std::string description;
    // The error reply's message, when it carried one.
    std::optional<std::string> message;
    // No reply came within the call's limit.
    bool timed_out = false;
};

struct CallResult {
    VariantPtr reply;   // the reply's body tuple, on success
    CallFailure failure;

    explicit operator bool() const { return reply != nullptr; }
    // The first value of the reply tuple.
    VariantPtr value() const { return VariantPtr{g_variant_get_child_value(reply.get(), 0)}; }
};

inline CallResult failed(std::string description, std::optional<std::string> message)
{
    CallResult result;
    result.failure.description = std::move(description);
    result.failure.message = std::move(message);
    return result;
}

inline CallResult failed(std::string description)
{
    CallResult result;
    result.failure.description = std::move(description);
    return result;
}

inline CallResult timed_out(std::string description)
{
    CallResult result = failed(std::move(description));
    result.failure.timed_out = true;
    return result;
}

// How long a call may wait for its reply, and how the link tells a slow
// service from one that hangs meanwhile.
struct CallLimit {
    std::chrono::milliseconds limit;
    // True for calls that may rightly take long: the service's life is
    // judged by pings while they wait. Otherwise the call itself must
    // answer within the alarm time.
    bool probed = false;
};

// The limit for each service method, systemd's RestartUnit and the bus's
// own Ping; nothing for a name the link does not call.
std::optional<CallLimit> call_limit(std::string_view method, const ServiceLinkTimings& timings);

// The failure description of a call that gave up at its limit, in the
// user's language.
std::string timed_out_description(std::chrono::milliseconds limit);

// The call as it goes out: `arguments` (floating or not) becomes its body.
RefPtr<GDBusMessage> method_call_message(const char* destination, const char* path, const char* interface,
                                         const char* method, GVariant* arguments);

// What a finished call gave: the reply checked against `reply_type` (a
// reply of another signature being a failure; nullptr accepts any), or
// the error, worded for the user.
CallResult read_reply(const char* method, GDBusMessage* reply, const GError* error,
                      std::chrono::milliseconds limit, const char* reply_type);

}  // namespace murmel
