// The two kinds of message between the UI and the service link: commands,
// one per user action, and events, one per thing the UI must learn.
#pragma once

#include "dbus_channel.hh"
#include "dbus_records.hh"
#include "overloaded.hh"

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace murmel {

namespace command {

struct SetModel { std::string model; };
struct SetDevice { std::string device; };
struct SetComputeType { std::string compute_type; };
struct SetBeamSize { int32_t beam_size = 1; };
struct SetLanguage { std::string language; };
struct SetFillerWordRemoval { bool enabled = false; };
struct SetSnippet { std::string trigger; std::string expansion; };
struct DeleteSnippet { std::string trigger; };
struct SignIn { std::string email; std::string password; bool create_account = false; };
struct SignOut {};
struct SetSync { bool enabled = false; };
struct CorrectTranscript { double timestamp = 0; std::string text; };
struct SetKeepRecordings { bool keep = false; };
struct DeleteRecordings {};
struct RestartService {};
struct RefreshAll {};

}  // namespace command

using ServiceCommand = std::variant<
    command::SetModel,
    command::SetDevice,
    command::SetComputeType,
    command::SetBeamSize,
    command::SetLanguage,
    command::SetFillerWordRemoval,
    command::SetSnippet,
    command::DeleteSnippet,
    command::SignIn,
    command::SignOut,
    command::SetSync,
    command::CorrectTranscript,
    command::SetKeepRecordings,
    command::DeleteRecordings,
    command::RestartService,
    command::RefreshAll>;

namespace event {

struct Status { ServiceStatus status; };
struct Models { std::vector<ModelInfo> models; };
struct History { std::vector<DictationEntry> entries; };    // in the service's order
struct Snippets { std::vector<Snippet> snippets; };         // in the service's order
struct Transcript { DictationEntry entry; };                // a dictation just finished
struct Recording { bool recording = false; };
struct ServiceAvailable { bool available = false; };
struct Account { AccountInfo account; };
struct KeepRecordings { bool keep = false; };
struct Toast { std::string text; };
// A call has waited too long while the service gave no sign of life;
// repeated, at most once a second, as the wait grows.
struct ServiceNotResponding { std::string method; std::chrono::seconds waited{0}; };
// The service answered again after ServiceNotResponding.
struct ServiceResponding {};

}  // namespace event

using ServiceEvent = std::variant<
    event::Status,
    event::Models,
    event::History,
    event::Snippets,
    event::Transcript,
    event::Recording,
    event::ServiceAvailable,
    event::Account,
    event::KeepRecordings,
    event::Toast,
    event::ServiceNotResponding,
    event::ServiceResponding>;

using CommandSender = Sender<ServiceCommand>;
using CommandReceiver = Receiver<ServiceCommand>;
using EventSender = Sender<ServiceEvent>;
using EventReceiver = Receiver<ServiceEvent>;

}  // namespace murmel
