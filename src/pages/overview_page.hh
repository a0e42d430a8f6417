// The Overview page: the service's status card at the top, then the last
// dictation, today's figures and the microphone test.
#pragma once

#include "dbus/dbus_records.hh"
#include "dictation_logic.hh"
#include "glib_glue.hh"
#include "mic_meter.hh"
#include "time_format.hh"

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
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

    // The last dictation: hidden until the first one is known.
    RefPtr<GtkWidget> last_dictation_card;
    RefPtr<GtkLabel> last_text;                                                        // shows the start of a long text
    std::shared_ptr<std::string> last_whole_text = std::make_shared<std::string>();    // read by the copy button
    RefPtr<GtkLabel> last_meta;
    std::shared_ptr<std::string> last_audio_path = std::make_shared<std::string>();   // read by the play button
    double last_timestamp = 0;
    double last_processing_s = 0;
    double last_duration_s = 0;

    // Today's figures, as counted at the last update; midnight alone does
    // not reset them.
    std::uint32_t today_dictations = 0;
    std::uint64_t today_words = 0;
    double today_audio_s = 0;         // positive durations only
    RefPtr<GtkLabel> dictations_value;
    RefPtr<GtkLabel> words_value;
    RefPtr<GtkLabel> time_saved_value;

    // The microphone test at the bottom of the page.
    std::shared_ptr<MicMeter> mic;

    // Where the page reads "now" for "today" and "ago": the system clock,
    // or a fixed instant a test chooses.
    std::function<double()> now = now_unix_seconds;
};

// The rest of the page below the status card: the last dictation, today's
// figures and the microphone test.
void build_overview_content(GtkBox* content, OverviewPage& page);

// A figure card: the value large, its title small below. Returns the value
// label and the card.
std::pair<GtkLabel*, GtkWidget*> make_figure_card(const char* title, const char* value);

// Today's figures and the last dictation from a full history.
void update_overview_from_history(OverviewPage& page, const std::vector<DictationEntry>& entries);

// The last dictation, and today's figures when it was made today.
void update_overview_from_transcript(OverviewPage& page, const DictationEntry& entry);

void show_today_figures(OverviewPage& page);

// Keeps "how long ago" of the last dictation current.
void refresh_last_dictation_meta(OverviewPage& page);

}  // namespace murmel
