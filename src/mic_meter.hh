// The microphone test on the Overview page: a toggle that starts a local
// capture of the default audio source, and a live level bar with a
// peak-hold marker fed by it. Nothing is recorded or sent anywhere.
#pragma once

#include "glib_glue.hh"

#include <cairo.h>
#include <gst/gst.h>
#include <gtk/gtk.h>

#include <memory>
#include <optional>

namespace murmel {

// The capture: the default source into a level analyser that reports every
// 100 ms, the audio itself thrown away as fast as it comes.
inline constexpr char MIC_PIPELINE_DESCRIPTION[] =
    "pulsesrc ! audioconvert ! level name=level interval=100000000 ! fakesink sync=false";

// Anything this quiet or quieter shows as an empty bar.
inline constexpr double METER_FLOOR_DB = -60.0;
// How far the peak-hold marker falls per level message (0.2 of the bar a second).
inline constexpr double PEAK_HOLD_FALL = 0.02;

// What the bar shows, as fractions of its width (0…1).
struct MeterLevels {
    double level = 0;       // current loudness
    double peak_hold = 0;   // the recent peak, falling slowly

    bool operator==(const MeterLevels&) const = default;
};

// One level message, both values already bar fractions.
struct LevelReading {
    double rms = 0;
    double peak = 0;

    bool operator==(const LevelReading&) const = default;
};

// The bar fraction of a level in dBFS: empty at -60 dB and below, full at
// 0 dB, linear in dB in between.
double bar_fraction(double decibels);

// The loudest channel of a per-channel dB array (a GValueArray, or a
// GStreamer array or list), never below -60 dB. Entries that are not
// doubles, or not numbers at all, are skipped; no entry gives -60 dB.
double loudest_channel_db(const GValue* channels);

// The reading a "level" element message carries, or nothing when the
// structure is not one, or lacks its "rms" or "peak" arrays.
std::optional<LevelReading> read_level_message(const GstStructure* structure);

// The bar after one reading: the level follows the loudness at once; the
// hold jumps up to a louder peak and otherwise falls by PEAK_HOLD_FALL.
MeterLevels apply_reading(const MeterLevels& levels, const LevelReading& reading);

// Draws the bar on `cr` over width × height pixels in the foreground colour
// `foreground`: the track, the level as a green-to-red gradient, the
// peak-hold marker and the outline.
void draw_meter(cairo_t* cr, int width, int height, const MeterLevels& levels, const GdkRGBA& foreground);

// One per window, shared by the toggle's handler, the poll and the shell.
struct MicMeter {
    MicMeter() = default;
    MicMeter(const MicMeter&) = delete;
    MicMeter& operator=(const MicMeter&) = delete;
    // A window closed during a test takes the capture down with it.
    ~MicMeter();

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

// Takes every message waiting on the running capture's bus and moves the
// bar accordingly; what the 100 ms poll does.
void poll_meter(MicMeter& meter);

}  // namespace murmel
