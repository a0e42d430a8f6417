// The History's export as the user meets it: the save dialog that asks
// where, and the toast that tells how it went. A thin layer over
// export_history, which does the work.
#pragma once

#include "dbus/dbus_records.hh"
#include "glib_glue.hh"

#include <adwaita.h>
#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

namespace murmel {

// What an export asks the user about: the dictations it will write.
struct ExportRequest {
    std::string title;                       // "Export 12 dictations"
    std::string initial_name;                // "dictations-2026-12-13.md"
    RefPtr<GFile> initial_folder;            // the documents folder
    std::vector<DictationEntry> dictations;  // as listed, newest first
    double now = 0;                          // when it was asked
};

// Asks where to save and calls `chosen` with the file, or never when the
// user cancels.
using ExportFileChooser =
    std::function<void(GtkWindow* parent, const ExportRequest& request, std::function<void(GFile*)> chosen)>;

// The user's documents folder, or the home folder without one.
RefPtr<GFile> documents_folder();

// The save dialog for `request`, with a filter per format.
RefPtr<GtkFileDialog> build_export_file_dialog(const ExportRequest& request);

// The ExportFileChooser of the program: the desktop's save dialog (through
// the portal where one runs).
void ask_for_export_file(GtkWindow* parent, const ExportRequest& request, std::function<void(GFile*)> chosen);

// Writes `dictations` to `file` in the format its name asks for, off the
// main thread, then shows in `toasts` (when it still exists) how many were
// written, with a button that opens the folder, or why it failed.
void export_to_file(std::vector<DictationEntry> dictations, GFile* file, double now, AdwToastOverlay* toasts);

}  // namespace murmel
