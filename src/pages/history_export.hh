// Saving the History elsewhere: dictations as Markdown, CSV or JSON, and
// the writing of such a file, with no widget in sight.
//
// Every text a dictation may hold (quotes, separators, line breaks, markup,
// a spreadsheet formula, bytes that are not UTF-8) comes out as a text of
// the target format; nothing in it can break the file or run as code.
#pragma once

#include "dbus/dbus_records.hh"
#include "glib_glue.hh"

#include <gio/gio.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmel {

enum class ExportFormat { markdown, csv, json };

// The format a file name asks for by its extension (".md", ".csv", ".json",
// in any case); Markdown for any other name.
ExportFormat export_format_for(std::string_view file_name);

// ".md", ".csv" or ".json".
std::string_view export_extension(ExportFormat format);

// What is written where, once the save dialog has answered.
struct ExportTarget {
    ExportFormat format = ExportFormat::markdown;
    std::string file_name;
};

// The format from the name the user gave and the filter chosen in the save
// dialog (nothing when the dialog does not tell). An extension the user
// typed (".csv", ".json") decides; the proposed ".md" gives way to another
// filter and takes its extension; a name without a format's extension gets
// the filter's format (Markdown without one), and its extension added.
ExportTarget export_target(std::string_view file_name, std::optional<ExportFormat> filter);

// Hands the export of `dictations` (as listed, newest first) to `write` in
// pieces, and stops early when `write` returns false. Returns whether
// every piece was taken.
bool write_export(const std::vector<DictationEntry>& dictations, ExportFormat format,
                  const std::function<bool(std::string_view)>& write);

// The whole export as one text.
std::string export_text(const std::vector<DictationEntry>& dictations, ExportFormat format);

// Writes the export to `file`, replacing it only once the new content is
// complete: after a failure the old file is as it was, and a file that did
// not exist before does not exist afterwards. Returns the failure, or
// nullptr. Blocks: call it off the main thread.
ErrorPtr export_history(const std::vector<DictationEntry>& dictations, ExportFormat format, GFile* file);

// Runs export_history on a worker thread and calls `done` on the calling
// thread's main context with its failure (nullptr on success).
void export_history_in_background(std::vector<DictationEntry> dictations, ExportFormat format, RefPtr<GFile> file,
                                  std::function<void(const GError* failure)> done);

// The save dialog's title: "Export 12 dictations" for what a search lets
// through, "Export all 3,412 dictations" for the whole history, the count
// grouped as the user's language groups it.
std::string export_dialog_title(std::size_t dictations, bool searched);

// The name proposed for the file, from the local date of `now`:
// "dictations-2026-12-13.md".
std::string proposed_export_name(double now);

// What the toasts say after an export.
std::string exported_text(std::size_t dictations);
std::string export_failed_text(std::string_view reason);

}  // namespace murmel
