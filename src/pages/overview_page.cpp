/*
 * Builds the Overview page below the status card and keeps its last-dictation card and today's
 * figures current. build_overview_content creates the widgets and stores references to them in
 * OverviewPage; the update functions then write only through those references.
 * update_overview_from_history recounts today's figures from nothing over a whole history.
 * update_overview_from_transcript adds one entry on top of the stored counts. The copy and play
 * buttons read the shared strings that set_last_dictation overwrites, so a click acts on whatever
 * dictation was stored last, with no reconnecting.
 */
#include "overview_page.hh"

#include "history_page.hh"
#include "playback.hh"
#include "time_format.hh"
#include "translation.hh"

#include <optional>
#include <string>

namespace murmel {

namespace {

GtkWidget* heading(const char* text)
{
    GtkWidget* label = gtk_label_new(text);
    gtk_widget_add_css_class(label, "heading");
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    return label;
}

GtkWidget* build_last_dictation_card(OverviewPage& page)
{
    GtkWidget* card = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_add_css_class(card, "card");
    // Stays hidden until set_last_dictation shows it; a history with no latest entry never does.
    gtk_widget_set_visible(card, FALSE);

    GtkWidget* text = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(text), 0);
    gtk_label_set_wrap(GTK_LABEL(text), TRUE);
    gtk_label_set_wrap_mode(GTK_LABEL(text), PANGO_WRAP_WORD_CHAR);
    // Three lines ending in an ellipsis; set_last_dictation cuts the text to 3 *
    // CHARACTERS_PER_LINE_AT_MOST characters to match.
    gtk_label_set_lines(GTK_LABEL(text), 3);
    gtk_label_set_ellipsize(GTK_LABEL(text), PANGO_ELLIPSIZE_END);
    gtk_widget_set_margin_top(text, 16);
    gtk_widget_set_margin_bottom(text, 8);
    gtk_widget_set_margin_start(text, 16);
    gtk_widget_set_margin_end(text, 16);

    GtkWidget* line = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_widget_set_margin_start(line, 16);
    gtk_widget_set_margin_end(line, 16);
    gtk_widget_set_margin_bottom(line, 12);
    GtkWidget* meta = gtk_label_new("");
    gtk_widget_add_css_class(meta, "dim-label");
    gtk_widget_add_css_class(meta, "caption");
    gtk_widget_set_hexpand(meta, TRUE);
    gtk_label_set_xalign(GTK_LABEL(meta), 0);
    GtkWidget* copy = gtk_button_new_with_label(_("Copy"));
    gtk_widget_add_css_class(copy, "flat");
    GtkWidget* play = gtk_button_new_from_icon_name("media-playback-start-symbolic");
    gtk_widget_add_css_class(play, "flat");
    gtk_widget_add_css_class(play, "circular");
    gtk_widget_set_tooltip_text(play, _("Play recording"));
    // The button shows only an icon, so screen readers get their name from this label rather than
    // from any text.
    gtk_accessible_update_property(GTK_ACCESSIBLE(play), GTK_ACCESSIBLE_PROPERTY_LABEL, _("Play recording"), -1);
    gtk_box_append(GTK_BOX(line), meta);
    gtk_box_append(GTK_BOX(line), copy);
    gtk_box_append(GTK_BOX(line), play);

    gtk_box_append(GTK_BOX(card), text);
    gtk_box_append(GTK_BOX(card), line);

    // Captures the shared string, not the page: each click reads the text set_last_dictation
    // stored last. An empty string copies nothing, so a click before any dictation does nothing.
    connect_signal<GtkButton*>(copy, "clicked", [whole_text = page.last_whole_text](GtkButton*) {
        if (!whole_text->empty())
            copy_to_clipboard(*whole_text);
    });
    connect_signal<GtkButton*>(play, "clicked", [audio_path = page.last_audio_path](GtkButton*) {
        const std::string path = *audio_path;
        play_recording_if_present(path);
    });

    // The update functions below reach the card only through these references, so they must not be
    // called before this has run.
    page.last_dictation_card = make_ref(card);
    page.last_text = make_ref(GTK_LABEL(text));
    page.last_meta = make_ref(GTK_LABEL(meta));
    return card;
}

GtkWidget* build_today_figures(OverviewPage& page)
{
    GtkWidget* figures = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_box_set_homogeneous(GTK_BOX(figures), TRUE);
    auto [dictations_value, dictations_card] = make_figure_card(_("Dictations"), "0");
    auto [words_value, words_card] = make_figure_card(_("Words"), "0");
    // A dash rather than zero until show_today_figures writes the first real value.
    auto [time_saved_value, time_saved_card] = make_figure_card(_("Time saved"), "—");
    gtk_box_append(GTK_BOX(figures), dictations_card);
    gtk_box_append(GTK_BOX(figures), words_card);
    gtk_box_append(GTK_BOX(figures), time_saved_card);
    page.dictations_value = make_ref(dictations_value);
    page.words_value = make_ref(words_value);
    page.time_saved_value = make_ref(time_saved_value);
    return figures;
}

void set_last_dictation(OverviewPage& page, const DictationEntry& entry)
{
    // The label lays out only what its three lines can show; Copy takes
    // the whole text.
    gtk_label_set_text(page.last_text.get(),
                       std::string{leading_characters(entry.text, 3 * CHARACTERS_PER_LINE_AT_MOST)}.c_str());
    *page.last_whole_text = entry.text;
    gtk_widget_set_visible(page.last_dictation_card.get(), TRUE);
    page.last_timestamp = entry.timestamp;
    // Kept on the page so refresh_last_dictation_meta can rebuild the "ago" text later, without
    // the entry.
    page.last_processing_s = entry.processing_seconds;
    page.last_duration_s = entry.audio_seconds;
    *page.last_audio_path = entry.audio_path;
}

void count_into_today(OverviewPage& page, const DictationEntry& entry)
{
    ++page.today_dictations;
    page.today_words += count_words(entry.text);
    // Durations of zero or less are left out of the audio total; the dictation and its words still
    // count.
    if (entry.audio_seconds > 0)
        page.today_audio_s += entry.audio_seconds;
}

}  // namespace

void build_overview_content(GtkBox* content, OverviewPage& page)
{
    gtk_box_append(content, build_last_dictation_card(page));
    gtk_box_append(content, heading(_("Today")));
    gtk_box_append(content, build_today_figures(page));
    gtk_box_append(content, heading(_("Microphone")));

    MicCard mic = build_mic_card();
    gtk_box_append(content, mic.card.get());
    page.mic = std::move(mic.meter);
}

std::pair<GtkLabel*, GtkWidget*> make_figure_card(const char* title, const char* value)
{
    GtkWidget* card = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_widget_add_css_class(card, "card");
    gtk_widget_set_margin_top(card, 4);
    gtk_widget_set_margin_bottom(card, 4);

    GtkWidget* value_label = gtk_label_new(value);
    gtk_widget_add_css_class(value_label, "title-1");
    gtk_widget_set_margin_top(value_label, 16);
    gtk_widget_set_margin_start(value_label, 12);
    gtk_widget_set_margin_end(value_label, 12);
    GtkWidget* title_label = gtk_label_new(title);
    gtk_widget_add_css_class(title_label, "dim-label");
    gtk_widget_add_css_class(title_label, "caption");
    gtk_widget_set_margin_bottom(title_label, 12);
    gtk_widget_set_margin_start(title_label, 12);
    gtk_widget_set_margin_end(title_label, 12);

    gtk_box_append(GTK_BOX(card), value_label);
    gtk_box_append(GTK_BOX(card), title_label);
    return {GTK_LABEL(value_label), card};
}

void update_overview_from_history(OverviewPage& page, const std::vector<DictationEntry>& entries)
{
    const double today_start = start_of_today(page.now());
    // Reset first so that reloading a history replaces the counts instead of adding to them.
    // Entries before the start of today, taken from page.now(), are skipped.
    page.today_dictations = 0;
    page.today_words = 0;
    page.today_audio_s = 0;
    for (const DictationEntry& entry : entries)
        if (entry.timestamp >= today_start)
            count_into_today(page, entry);
    show_today_figures(page);

    // With an empty history the card keeps what it showed before, hidden or not.
    if (std::optional<std::size_t> latest = latest_entry(entries)) {
        set_last_dictation(page, entries[*latest]);
        refresh_last_dictation_meta(page);
    }
}

void update_overview_from_transcript(OverviewPage& page, const DictationEntry& entry)
{
    set_last_dictation(page, entry);
    refresh_last_dictation_meta(page);
    // An older entry still replaces the last-dictation card but leaves today's figures alone,
    // since it belongs to an earlier day.
    if (entry.timestamp >= start_of_today(page.now())) {
        count_into_today(page, entry);
        show_today_figures(page);
    }
}

void show_today_figures(OverviewPage& page)
{
    gtk_label_set_text(page.dictations_value.get(), format_count(page.today_dictations).c_str());
    gtk_label_set_text(page.words_value.get(), format_count(page.today_words).c_str());
    gtk_label_set_text(page.time_saved_value.get(), time_saved_text(page.today_words, page.today_audio_s).c_str());
}

void refresh_last_dictation_meta(OverviewPage& page)
{
    // When last_dictation_meta gives nothing, the label keeps its previous text.
    if (std::optional<std::string> meta = last_dictation_meta(page.last_timestamp, page.last_processing_s,
                                                              page.last_duration_s, page.now()))
        gtk_label_set_text(page.last_meta.get(), meta->c_str());
}

}  // namespace murmel
