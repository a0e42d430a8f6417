// The Overview page: the service's status card at the top, then (as the
// page grows) the last dictation, today's figures and the microphone test.
#pragma once

#include "dbus_records.hh"
#include "glib_glue.hh"

#include <gtk/gtk.h>

#include <vector>

namespace murmel {

struct OverviewPage {
    /* Owned references */
    RefPtr<GtkWidget> root;           // the scrolled window shown as "overview"
    RefPtr<GtkBox> content;           // its vertical box, status card first

    // The status card
    RefPtr<GtkLabel> dot;
    RefPtr<GtkLabel> state_label;
    RefPtr<GtkLabel> recording_label;
    RefPtr<GtkLabel> model_label;

    // The status last shown on the card; a finished recording restores it.
    // Nothing has been heard from the service at first.
    ServiceStatus shown_status{.beam_size = 0};
};

// The rest of the page below the status card (last dictation, today's
// figures, microphone test). Not built yet: the page shows the card alone.
inline void build_overview_content(GtkBox* /*content*/, OverviewPage& /*page*/) {}

// Today's figures and the last dictation from a full history. Not built yet.
inline void update_overview_from_history(OverviewPage& /*page*/, const std::vector<DictationEntry>& /*entries*/) {}

// Today's figures and the last dictation after a new dictation. Not built yet.
inline void update_overview_from_transcript(OverviewPage& /*page*/, const DictationEntry& /*entry*/) {}

// Keeps "how long ago" of the last dictation current. Not built yet.
inline void refresh_last_dictation_meta(OverviewPage& /*page*/) {}

}  // namespace murmel
