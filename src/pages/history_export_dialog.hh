// The History's export as the user meets it: the save dialog that asks
// where, and the toast that tells how it went. A thin layer over
// export_history, which does the work.
#pragma once

#include "dbus/dbus_records.hh"
#include "glib_glue.hh"
#include "history_export.hh"

#include <adwaita.h>
#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace murmel {

// What an export asks the user about: the dictations it will write.
struct ExportRequest {
    std::string title;                       // "Export 12 dictations"
    std::string initial_name;                // "dictations-2026-12-13.md"
    RefPtr<GFile> initial_folder;            // the documents folder
    std::vector<DictationEntry> dictations;  // as listed, newest first
};

// The save dialog's answer.
struct ExportChoice {
    RefPtr<GFile> file;                  // nothing when cancelled or failed
    std::optional<ExportFormat> filter;  // the filter chosen, when the dialog tells
    ErrorPtr failure;                    // the dialog's own failure; none when the user cancelled
};

// Asks where to save and calls `answered` once with the choice.
using ExportFileChooser = std::function<void(GtkWindow* parent, const ExportRequest& request,
                                             std::function<void(ExportChoice)> answered)>;

// The user's documents folder, or the home folder without one.
RefPtr<GFile> documents_folder();

// The save dialog for `request`, with a filter per format.
RefPtr<GtkFileDialog> build_export_file_dialog(const ExportRequest& request);

// The format of one of that dialog's filters.
std::optional<ExportFormat> export_filter_format(GtkFileFilter* filter);

// The ExportFileChooser of the program: the desktop's save dialog (through
// the portal where one runs).
void ask_for_export_file(GtkWindow* parent, const ExportRequest& request, std::function<void(ExportChoice)> answered);

// Writes `dictations` to `file` in `format`, off the main thread, then
// shows in `toasts` (when it still exists) how many were written, with a
// button that opens the folder, or why it failed, and calls `finished`.
// `application` (when given) is held meanwhile: closing the window does not
// end the process before the file is complete.
void export_to_file(std::vector<DictationEntry> dictations, GFile* file, ExportFormat format,
                    AdwToastOverlay* toasts, GApplication* application, std::function<void()> finished);

// What the toast says when the save dialog itself failed.
void show_export_failure(AdwToastOverlay* toasts, const GError* failure);

}  // namespace murmel
