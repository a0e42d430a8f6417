// What the Preferences window is built from when it opens: the service's
// latest status, its models and whether it keeps recordings. The event
// dispatch keeps it current.
#pragma once

#include "dbus/dbus_messages.hh"

#include <vector>

namespace murmel {

struct AppState {
    CommandSender commands;
    ServiceStatus status{.beam_size = 0};   // nothing heard from the service yet
    std::vector<ModelInfo> models;
    bool keep_recordings = true;
};

}  // namespace murmel
