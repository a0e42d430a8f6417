#include "dbus_calls.hh"

#include "translation.hh"

#include <array>
#include <cmath>
#include <utility>

namespace murmel {

namespace {

// The text of an error reply's message: its first string argument, if any.
std::optional<std::string> error_reply_message(GDBusMessage* reply)
{
    GVariant* body = g_dbus_message_get_body(reply);
    if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE_TUPLE) || g_variant_n_children(body) == 0)
        return std::nullopt;
    VariantPtr first{g_variant_get_child_value(body, 0)};
    if (!g_variant_is_of_type(first.get(), G_VARIANT_TYPE_STRING))
        return std::nullopt;
    std::string text = g_variant_get_string(first.get(), nullptr);
    if (text.empty())
        return std::nullopt;
    return text;
}

enum class CallKind { Quick, Model, Bulk, Account };

// Every method the link calls, so that a name it does not know (a
// misspelt one) has no limit rather than a guessed one.
constexpr std::array<std::pair<std::string_view, CallKind>, 23> CALL_KINDS{{
    {"GetStatus", CallKind::Quick},
    {"GetHistory", CallKind::Quick},
    {"ListModels", CallKind::Quick},
    {"ListSnippets", CallKind::Quick},
    {"GetAccount", CallKind::Quick},
    {"GetKeepRecordings", CallKind::Quick},
    // A model is loaded, perhaps on a CPU, before these reply; changing
    // the device or the compute type loads it anew.
    {"SetModel", CallKind::Model},
    {"SetDevice", CallKind::Model},
    {"SetComputeType", CallKind::Model},
    {"SetBeamSize", CallKind::Quick},
    {"SetLanguage", CallKind::Quick},
    {"SetFillerWordRemoval", CallKind::Quick},
    {"SetKeepRecordings", CallKind::Quick},
    {"SetSnippet", CallKind::Quick},
    {"DeleteSnippet", CallKind::Quick},
    // The service asks the account's server in turn.
    {"SignIn", CallKind::Account},
    {"SignOut", CallKind::Account},
    {"SetSync", CallKind::Account},
    {"CorrectTranscript", CallKind::Quick},
    // Many recording files go, one by one.
    {"DeleteRecordings", CallKind::Bulk},
    // systemd only queues the job; the bus's ping is answered by any peer.
    {"RestartUnit", CallKind::Quick},
    {"Ping", CallKind::Quick},
    {"GetNameOwner", CallKind::Quick},
}};

}  // namespace

std::optional<CallLimit> call_limit(std::string_view method, const ServiceLinkTimings& timings)
{
    for (const auto& [name, kind] : CALL_KINDS) {
        if (name != method)
            continue;
        switch (kind) {
        case CallKind::Model: return CallLimit{timings.model_call_limit, true};
        case CallKind::Bulk: return CallLimit{timings.bulk_call_limit, true};
        case CallKind::Account: return CallLimit{timings.account_call_limit, true};
        case CallKind::Quick: return CallLimit{timings.quick_call_limit, false};
        }
    }
    return std::nullopt;
}

std::string timed_out_description(std::chrono::milliseconds limit)
{
    const auto seconds = static_cast<long long>(std::ceil(std::chrono::duration<double>(limit).count()));
    /* Translators: why a call to the dictation service failed; {} is a number of seconds */
    return translated_format("no reply within {} s, timed out", seconds);
}

RefPtr<GDBusMessage> method_call_message(const char* destination, const char* path, const char* interface,
                                         const char* method, GVariant* arguments)
{
    RefPtr<GDBusMessage> message = take_ref(g_dbus_message_new_method_call(destination, path, interface, method));
    if (arguments != nullptr)
        g_dbus_message_set_body(message.get(), arguments);
    return message;
}

CallResult read_reply(const char* method, GDBusMessage* reply, const GError* error,
                      std::chrono::milliseconds limit, const char* reply_type)
{
    if (reply == nullptr) {
        if (error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
            return timed_out(timed_out_description(limit));
        /* Translators: why a call to the dictation service failed */
        return failed(error != nullptr ? error->message : _("no reply"));
    }

    // Read at the message level, so that an error reply's name and message
    // reach us exactly as the peer sent them.
    if (g_dbus_message_get_message_type(reply) == G_DBUS_MESSAGE_TYPE_ERROR) {
        std::string name = to_string(g_dbus_message_get_error_name(reply));
        std::optional<std::string> text = error_reply_message(reply);
        /* Translators: stands for the message of an error reply that came without one */
        return failed(name + ": " + text.value_or(_("no details")), text);
    }

    GVariant* body = g_dbus_message_get_body(reply);
    VariantPtr tuple = body != nullptr ? VariantPtr{g_variant_ref(body)}
                                       : take_variant(g_variant_new_tuple(nullptr, 0));
    if (reply_type != nullptr && !g_variant_is_of_type(tuple.get(), G_VARIANT_TYPE(reply_type))) {
        CharPtr text{g_strdup_printf("Method “%s” returned type “%s”, but expected “%s”", method,
                                     g_variant_get_type_string(tuple.get()), reply_type)};
        return failed(text.get());
    }
    return CallResult{std::move(tuple), {}};
}

}  // namespace murmel
