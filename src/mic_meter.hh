// The microphone test on the Overview page: a toggle that starts a local
// capture of the default audio source, and a live level bar with a
// peak-hold marker fed by it. Nothing is recorded or sent anywhere.
#pragma once

#include "glib_glue.hh"

#include <gst/gst.h>
#include <gtk/gtk.h>

#include <memory>

namespace murmel {

// What the bar shows, as fractions of its width (0…1).
struct MeterLevels {
    double level = 0;       // current loudness
    double peak_hold = 0;   // the recent peak, falling slowly
};

// One per window, shared by the toggle's handler, the poll and the shell.
struct MicMeter {
    /* Owned references */
    RefPtr<GtkToggleButton> toggle;
    RefPtr<GtkDrawingArea> meter_area;
    RefPtr<GstElement> pipeline;   // while a test runs

    std::shared_ptr<MeterLevels> levels = std::make_shared<MeterLevels>();
    TimeoutSource poll;            // reads the pipeline's bus every 100 ms
    bool suppress_toggle = false;  // set while the program releases the toggle
};

struct MicCard {
    RefPtr<GtkWidget> card;
    std::shared_ptr<MicMeter> meter;
};

// The card with the "Test microphone" toggle and the (hidden) level bar.
MicCard build_mic_card();

// Starts the capture; does nothing when one runs already or when the audio
// system cannot be reached.
void start_meter(MicMeter& meter);

// Ends a running test, hides the bar and releases the toggle without the
// toggle's handler stopping it a second time.
void stop_meter(MicMeter& meter);

}  // namespace murmel
