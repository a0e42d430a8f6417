// What the History and Overview tests share: dictations at chosen times of
// today, a guard against midnight passing mid-test, and readers of the
// History list.
#pragma once

#include "app_test_support.hh"
#include "history_page.hh"
#include "time_zone.hh"
#include "time_format.hh"

#include <gtk/gtk.h>

#include <chrono>
#include <string>
#include <vector>

namespace murmel::testing_support {

// Waits, if needed, until now lies at least a minute from either midnight,
// so that "today" means the same day for the whole test.
inline void stay_clear_of_midnight()
{
    auto clear = [] {
        const double now = now_unix_seconds();
        return now - start_of_today(now) >= 60 && start_of_today(now + 60) == start_of_today(now);
    };
    if (!clear()) {
        ASSERT_TRUE(iterate_until(clear, std::chrono::seconds{130}));
    }
}

inline DictationEntry dictation(double timestamp, std::string text, double audio_seconds = 0,
                                std::string audio_path = {}, double processing_seconds = 0)
{
    return {.timestamp = timestamp, .text = std::move(text), .processing_seconds = processing_seconds,
            .audio_seconds = audio_seconds, .audio_path = std::move(audio_path)};
}

// A dictation row's text label, or nullptr for a header.
inline GtkLabel* row_text_label(GtkWidget* row)
{
    if (std::string{gtk_widget_get_name(row)} == DAY_HEADER_NAME)
        return nullptr;
    GtkWidget* outer = gtk_list_box_row_get_child(GTK_LIST_BOX_ROW(row));
    return GTK_LABEL(gtk_widget_get_first_child(gtk_widget_get_first_child(outer)));
}

// The list as a person reads it: "# Day" for headers, the text for rows,
// "(hidden) " before a row the search hides.
inline std::vector<std::string> list_lines(GtkListBox* list)
{
    std::vector<std::string> lines;
    for (GtkWidget* row : children_of(GTK_WIDGET(list))) {
        std::string line;
        if (GtkLabel* text = row_text_label(row))
            line = label_text(text);
        else
            line = "# " + label_text(GTK_LABEL(gtk_list_box_row_get_child(GTK_LIST_BOX_ROW(row))));
        lines.push_back(gtk_widget_get_visible(row) ? line : "(hidden) " + line);
    }
    return lines;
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
