// The Preferences window: the service's recognition and performance
// settings, its restart, and what happens to recorded audio. Every change
// goes to the service at once as one command; nothing is stored here.
#pragma once

#include "app_state.hh"
#include "dbus/dbus_messages.hh"
#include "dbus/dbus_records.hh"
#include "translation.hh"

#include <gtk/gtk.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmel {

struct DeviceChoice {
    const char* label;   // what the row shows, in English (translated where shown)
    const char* value;   // what the service is sent
};

// The "Device" row's entries, in display order.
inline constexpr std::array<DeviceChoice, 3> DEVICE_CHOICES{{
    {N_("Automatic"), "auto"},
    {"GPU", "cuda"},
    {"CPU", "cpu"},
}};

// The "Compute type" row's entries, shown and sent as they are.
inline constexpr std::array<const char*, 5> COMPUTE_TYPES{"auto", "int8", "int8_float16", "float16", "float32"};

// The "Language" row's text for automatic detection.
inline constexpr char AUTOMATIC_LANGUAGE[] = N_("Automatic");


inline constexpr int MIN_BEAM_SIZE = 1;
inline constexpr int MAX_BEAM_SIZE = 32;

// The entry shown for a status device: "cpu" and "cuda" have their own,
// anything else is automatic.
guint device_index(std::string_view device);
// The value sent for a chosen entry, or nothing for an index past the list.
std::optional<std::string> device_value(guint index);

// The entry shown for a status compute type; a type not in the list shows
// "auto".
guint compute_type_index(std::string_view compute_type);
std::optional<std::string> compute_type_value(guint index);

// The position of `model` among `models` by exact name, if it is there.
std::optional<guint> model_index(const std::vector<ModelInfo>& models, std::string_view model);

// The text the "Language" row starts with.
std::string language_text(std::string_view language);
// The language sent for what the user typed: empty or exactly "Automatic"
// mean automatic detection; anything else goes as typed.
std::string language_to_send(std::string_view typed);

// A spin value as a beam size: toward zero, saturating at the int32 range,
// NaN as 0.
int32_t beam_size_from_value(double value);

// Builds a new Preferences window from `state`, modal over `parent`, and
// presents it. The window belongs to GTK's list of toplevels until it is
// closed; the pointer is borrowed.
GtkWindow* open_preferences(GtkWindow* parent, const AppState& state);

// Asks "Delete all recordings?" over `parent` (may be null); only the
// "delete" response sends DeleteRecordings. Returns the dialog, borrowed.
GtkWindow* confirm_delete_recordings(GtkWindow* parent, const CommandSender& commands);

}  // namespace murmel
