// What the History and Overview tests share: dictations at chosen times of
// today, a "now" of the test's choosing for the pages, and readers of the
// History list.
#pragma once

#include "app_test_support.hh"
#include "history_page.hh"
#include "overview_page.hh"
#include "time_zone.hh"
#include "time_format.hh"

#include <gtk/gtk.h>

#include <chrono>
#include <string>
#include <vector>

namespace murmel::testing_support {

// Makes the pages read `now` instead of the clock, so that "today" stays
// the same day for the whole test, midnight or not.
inline void pin_now(HistoryPage& page, double now)
{
    page.now = [now] { return now; };
}

inline void pin_now(OverviewPage& page, double now)
{
    page.now = [now] { return now; };
}

inline void pin_now(MainWindow& main, double now)
{
    pin_now(*main.history(), now);
    pin_now(*main.overview, now);
    main.insights()->now = [now] { return now; };
}

// Noon of the day the test starts on, in the local zone: pinned as the
// pages' now, it leaves hours of today before it and a whole yesterday
// whatever the clock says, in the first minute after midnight too.
inline double noon_of_today()
{
    return start_of_today(now_unix_seconds()) + 12 * 3600.0;
}

inline DictationEntry dictation(double timestamp, std::string text, double audio_seconds = 0,
                                std::string audio_path = {}, double processing_seconds = 0)
{
    return {.timestamp = timestamp, .text = std::move(text), .processing_seconds = processing_seconds,
            .audio_seconds = audio_seconds, .audio_path = std::move(audio_path)};
}

// An item as a person reads it: "# Day" for a header, the text for a row.
inline std::string list_line(const HistoryItemView& item)
{
    return item.is_day_header ? "# " + item.text : item.text;
}

// The list as a person reads it, with "(hidden) " before a row the search
// hides.
inline std::vector<std::string> list_lines(const HistoryPage& page)
{
    GListModel* items = G_LIST_MODEL(page.items.get());
    std::vector<std::string> lines;
    for (guint position = 0; position < g_list_model_get_n_items(items); ++position) {
        const HistoryItemView item = view_history_item(items, position);
        lines.push_back(item.hidden_by_search ? "(hidden) " + list_line(item) : list_line(item));
    }
    return lines;
}

// The text label of a dictation row on screen (see shown_dictation_row).
inline GtkLabel* row_text_label(GtkWidget* row)
{
    return GTK_LABEL(gtk_widget_get_first_child(gtk_widget_get_first_child(row)));
}

// The dictation row on screen whose text label reads `text`: the box of its
// texts and its play, copy and correct buttons, or nullptr when no row on
// screen shows it. The window must have been laid out.
inline GtkWidget* shown_dictation_row(const HistoryPage& page, const std::string& text)
{
    return find_widget(GTK_WIDGET(page.list_view.get()), [&text](GtkWidget* widget) {
        if (!GTK_IS_BOX(widget) || !gtk_widget_get_mapped(widget) || children_of(widget).size() != 4)
            return false;
        GtkWidget* label = gtk_widget_get_first_child(gtk_widget_get_first_child(widget));
        return label != nullptr && GTK_IS_LABEL(label) && label_text(GTK_LABEL(label)) == text;
    });
}

// The day header on screen that reads `day`, or nullptr.
inline GtkWidget* shown_day_header(const HistoryPage& page, const std::string& day)
{
    return find_widget(GTK_WIDGET(page.list_view.get()), [&day](GtkWidget* widget) {
        return GTK_IS_LABEL(widget) && gtk_widget_get_mapped(widget) && gtk_widget_has_css_class(widget, "heading")
            && label_text(GTK_LABEL(widget)) == day;
    });
}

// What the default display's clipboard holds now.
inline std::string clipboard_text()
{
    GdkClipboard* clipboard = gdk_display_get_clipboard(gdk_display_get_default());
    struct Read {
        bool done = false;
        std::string text;
    } read;
    gdk_clipboard_read_text_async(clipboard, nullptr, [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* into = static_cast<Read*>(data);
        CharPtr text{gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), result, nullptr)};
        into->text = to_string(text.get());
        into->done = true;
    }, &read);
    EXPECT_TRUE(iterate_until([&read] { return read.done; }));
    return read.text;
}

}  // namespace murmel::testing_support
