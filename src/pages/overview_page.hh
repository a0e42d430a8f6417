// The Overview page: the service's status card at the top, then (as the
// page grows) the last dictation, today's figures and the microphone test.
#pragma once

#include "dbus_records.hh"
#include "glib_glue.hh"
#include "mic_meter.hh"

#include <gtk/gtk.h>

#include <memory>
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

    // The microphone test at the bottom of the page.
    std::shared_ptr<MicMeter> mic;
};

// The rest of the page below the status card (last dictation, today's
// figures, microphone test). For now only the microphone test is built.
inline void build_overview_content(GtkBox* content, OverviewPage& page)
{
    GtkWidget* heading = gtk_label_new("Microphone");
    gtk_widget_add_css_class(heading, "heading");
    gtk_label_set_xalign(GTK_LABEL(heading), 0);
    gtk_box_append(content, heading);
    MicCard mic = build_mic_card();
    gtk_box_append(content, mic.card.get());
    page.mic = std::move(mic.meter);
}

// Today's figures and the last dictation from a full history. Not built yet.
inline void update_overview_from_history(OverviewPage& /*page*/, const std::vector<DictationEntry>& /*entries*/) {}

// Today's figures and the last dictation after a new dictation. Not built yet.
inline void update_overview_from_transcript(OverviewPage& /*page*/, const DictationEntry& /*entry*/) {}

// Keeps "how long ago" of the last dictation current. Not built yet.
inline void refresh_last_dictation_meta(OverviewPage& /*page*/) {}

}  // namespace murmel
