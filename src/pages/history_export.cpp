#include "history_export.hh"

#include "dictation_logic.hh"
#include "time_format.hh"
#include "translation.hh"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <format>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace murmel {

namespace {

// Pieces handed to the writer: large enough that a file of 100,000
// dictations takes a few hundred writes, small enough to stay cheap.
constexpr std::size_t PIECE_SIZE = 256 * 1024;

// Whole seconds as the page reads them, or nothing when the timestamp is no
// time at all (not finite, or beyond any calendar).
std::optional<gint64> whole_seconds_of_time(double timestamp)
{
    if (!std::isfinite(timestamp) || std::fabs(timestamp) >= 1e15)
        return std::nullopt;
    return static_cast<gint64>(timestamp);
}

// "2026-12-13T09:05:03+01:00", or nothing where the local calendar cannot
// hold the timestamp.
std::optional<std::string> iso_local_time(double timestamp)
{
    std::optional<gint64> seconds = whole_seconds_of_time(timestamp);
    if (!seconds)
        return std::nullopt;
    DateTimePtr time{g_date_time_new_from_unix_local(*seconds)};
    if (!time)
        return std::nullopt;
    CharPtr text{g_date_time_format(time.get(), "%Y-%m-%dT%H:%M:%S%:z")};
    if (!text)
        return std::nullopt;
    return std::string{text.get()};
}

// The shortest text that reads back as the same number; nothing for a
// value no format can hold as a number.
std::optional<std::string> number_text(double value)
{
    if (!std::isfinite(value))
        return std::nullopt;
    return std::format("{}", value);
}

// Every output format is UTF-8: bytes that are not become U+FFFD.
std::string valid_utf8(std::string_view text)
{
    if (g_utf8_validate_len(text.data(), text.size(), nullptr))
        return std::string{text};
    CharPtr made_valid{g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()))};
    return to_string(made_valid.get());
}

// Collects output and hands it on in pieces.
class Output {
public:
    explicit Output(const std::function<bool(std::string_view)>& write) : write_{write} { buffer_.reserve(PIECE_SIZE); }

    std::string& buffer() { return buffer_; }

    // Passes on what has gathered once it fills a piece.
    bool flush_if_full() { return buffer_.size() < PIECE_SIZE || flush(); }

    bool flush()
    {
        if (buffer_.empty())
            return true;
        const bool taken = write_(buffer_);
        buffer_.clear();
        return taken;
    }

private:
    const std::function<bool(std::string_view)>& write_;
    std::string buffer_;
};

// ---------------------------------------------------------------------------
// Markdown

// Characters that start emphasis, code, links, raw HTML, headings, tables,
// strike-through or entities anywhere in a line.
bool is_markdown_markup(char character)
{
    return std::string_view{"\\`*_[]<>#|~&"}.find(character) != std::string_view::npos;
}

// One line of a dictation, escaped so that it reads as written: inline
// markup anywhere, and what would start a list, a heading underline or a
// rule at the line's start. The indentation is written as character
// references: four spaces at the start of a paragraph would make it a code
// block, which shows the escapes as backslashes.
void append_markdown_line(std::string& out, std::string_view line)
{
    std::size_t index = 0;
    for (; index < line.size() && (line[index] == ' ' || line[index] == '\t'); ++index)
        out += line[index] == ' ' ? "&#32;" : "&#9;";
    if (index < line.size() && (line[index] == '-' || line[index] == '+' || line[index] == '=')) {
        out += '\\';
    } else {
        std::size_t digits = index;
        while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits])))
            ++digits;
        if (digits > index && digits < line.size() && (line[digits] == '.' || line[digits] == ')')) {
            out.append(line.substr(index, digits - index));
            out += '\\';
            index = digits;
        }
    }
    for (; index < line.size(); ++index) {
        if (is_markdown_markup(line[index]))
            out += '\\';
        out += line[index];
    }
}

// The lines of a text, with CR LF and lone CR read as line ends.
std::vector<std::string_view> text_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] != '\n' && text[index] != '\r')
            continue;
        lines.push_back(text.substr(start, index - start));
        if (text[index] == '\r' && index + 1 < text.size() && text[index + 1] == '\n')
            ++index;
        start = index + 1;
    }
    lines.push_back(text.substr(start));
    return lines;
}

// The details line, then the text: its lines end in hard breaks, so the
// dictation keeps its line breaks, and an empty line still parts paragraphs
// (a hard break cannot end one).
void append_markdown_dictation(std::string& out, const DictationEntry& entry)
{
    out += '*';
    out += dictation_details(entry);
    out += '*';
    const std::vector<std::string_view> lines = text_lines(entry.text);
    bool line_open = true;
    for (std::string_view line : lines) {
        const bool empty = std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t'; });
        if (empty) {
            if (line_open)
                out += '\n';
            line_open = false;
            continue;
        }
        out += line_open ? "\\\n" : "\n";
        append_markdown_line(out, line);
        line_open = true;
    }
    out += line_open ? "\n\n" : "\n";
}

// A heading per day under its full date: a file is read long after
// "Today" has passed, and a year later too.
bool write_markdown(const std::vector<DictationEntry>& dictations, Output& output)
{
    std::optional<DaySpan> day;
    std::optional<std::string> current_day;
    for (const DictationEntry& listed : dictations) {
        DictationEntry entry = listed;
        entry.text = valid_utf8(listed.text);
        if (!day || !day->holds(entry.timestamp))
            day = dated_day_span(entry.timestamp);
        std::string& out = output.buffer();
        if (day->label != current_day) {
            out += "# ";
            out += day->label;
            out += "\n\n";
            current_day = day->label;
        }
        append_markdown_dictation(out, entry);
        if (!output.flush_if_full())
            return false;
    }
    return output.flush();
}

// ---------------------------------------------------------------------------
// CSV

// A text cell, always quoted. A spreadsheet runs a cell that starts with
// one of these as a formula; the leading apostrophe makes it plain text.
void append_csv_text(std::string& out, std::string_view text)
{
    out += '"';
    if (!text.empty() && std::string_view{"=+-@\t\r"}.find(text.front()) != std::string_view::npos)
        out += '\'';
    for (char character : valid_utf8(text)) {
        if (character == '"')
            out += '"';
        out += character;
    }
    out += '"';
}

void append_optional(std::string& out, const std::optional<std::string>& text)
{
    if (text)
        out += *text;
}

bool write_csv(const std::vector<DictationEntry>& dictations, Output& output)
{
    output.buffer() += "time,text,words,processing_seconds,audio_seconds,recording_path\r\n";
    for (const DictationEntry& entry : dictations) {
        std::string& out = output.buffer();
        append_optional(out, iso_local_time(entry.timestamp));
        out += ',';
        append_csv_text(out, entry.text);
        out += ',';
        out += std::to_string(count_words(entry.text));
        out += ',';
        append_optional(out, number_text(entry.processing_seconds));
        out += ',';
        append_optional(out, number_text(entry.audio_seconds));
        out += ',';
        append_csv_text(out, entry.audio_path);
        out += "\r\n";
        if (!output.flush_if_full())
            return false;
    }
    return output.flush();
}

// ---------------------------------------------------------------------------
// JSON

void append_json_string(std::string& out, std::string_view text)
{
    out += '"';
    for (char character : valid_utf8(text)) {
        switch (character) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(character) < 0x20)
                out += std::format("\\u{:04x}", static_cast<unsigned>(character));
            else
                out += character;
        }
    }
    out += '"';
}

void append_json_value(std::string& out, const std::optional<std::string>& number)
{
    out += number ? *number : std::string{"null"};
}

bool write_json(const std::vector<DictationEntry>& dictations, Output& output)
{
    output.buffer() += '[';
    bool first = true;
    for (const DictationEntry& entry : dictations) {
        std::string& out = output.buffer();
        out += first ? "\n  {" : ",\n  {";
        first = false;
        out += "\"timestamp\": ";
        append_json_value(out, number_text(entry.timestamp));
        out += ", \"time\": ";
        if (std::optional<std::string> time = iso_local_time(entry.timestamp))
            append_json_string(out, *time);
        else
            out += "null";
        out += ", \"text\": ";
        append_json_string(out, entry.text);
        out += ", \"words\": ";
        out += std::to_string(count_words(entry.text));
        out += ", \"processing_seconds\": ";
        append_json_value(out, number_text(entry.processing_seconds));
        out += ", \"audio_seconds\": ";
        append_json_value(out, number_text(entry.audio_seconds));
        out += ", \"recording_path\": ";
        append_json_string(out, entry.audio_path);
        out += '}';
        if (!output.flush_if_full())
            return false;
    }
    output.buffer() += first ? "]\n" : "\n]\n";
    return output.flush();
}

bool has_extension(std::string_view name, std::string_view extension)
{
    return name.size() > extension.size()
        && g_ascii_strncasecmp(name.data() + name.size() - extension.size(), extension.data(), extension.size()) == 0;
}

ErrorPtr error_from_errno(int error_number, const char* doing)
{
    return ErrorPtr{g_error_new(G_IO_ERROR, g_io_error_from_errno(error_number), "%s: %s", doing,
                                g_strerror(error_number))};
}

}  // namespace

ExportFormat export_format_for(std::string_view file_name)
{
    if (has_extension(file_name, ".csv"))
        return ExportFormat::csv;
    if (has_extension(file_name, ".json"))
        return ExportFormat::json;
    return ExportFormat::markdown;
}

std::string_view export_extension(ExportFormat format)
{
    switch (format) {
    case ExportFormat::markdown: return ".md";
    case ExportFormat::csv: return ".csv";
    case ExportFormat::json: return ".json";
    }
    return ".md";
}

ExportTarget export_target(std::string_view file_name, std::optional<ExportFormat> filter)
{
    const ExportFormat named = export_format_for(file_name);
    const bool has_format_extension = has_extension(file_name, export_extension(named));
    if (has_format_extension && (named != ExportFormat::markdown || !filter || *filter == ExportFormat::markdown))
        return {named, std::string{file_name}};
    const ExportFormat format = filter.value_or(ExportFormat::markdown);
    std::string_view stem = file_name;
    if (has_format_extension)
        stem.remove_suffix(export_extension(named).size());
    return {format, std::string{stem} + std::string{export_extension(format)}};
}

bool write_export(const std::vector<DictationEntry>& dictations, ExportFormat format,
                  const std::function<bool(std::string_view)>& write)
{
    Output output{write};
    switch (format) {
    case ExportFormat::markdown: return write_markdown(dictations, output);
    case ExportFormat::csv: return write_csv(dictations, output);
    case ExportFormat::json: return write_json(dictations, output);
    }
    return false;
}

std::string export_text(const std::vector<DictationEntry>& dictations, ExportFormat format)
{
    std::string text;
    write_export(dictations, format, [&text](std::string_view piece) {
        text += piece;
        return true;
    });
    return text;
}

ErrorPtr export_history(const std::vector<DictationEntry>& dictations, ExportFormat format, GFile* file)
{
    g_return_val_if_fail(G_IS_FILE(file), nullptr);
    GError* raw_error = nullptr;

    // A replace writes a temporary beside the file and renames it over the
    // file when closed, but only when the file exists: a new file would be
    // written in place. So make it first (empty), and remember to take it
    // away again should the export fail.
    bool created_here = false;
    if (RefPtr<GFileOutputStream> created = take_ref(g_file_create(file, G_FILE_CREATE_NONE, nullptr, &raw_error))) {
        created_here = true;
        g_output_stream_close(G_OUTPUT_STREAM(created.get()), nullptr, nullptr);
    } else if (g_error_matches(raw_error, G_IO_ERROR, G_IO_ERROR_EXISTS)) {
        g_clear_error(&raw_error);
    } else {
        return ErrorPtr{raw_error};
    }

    ErrorPtr failure;
    RefPtr<GFileOutputStream> stream = take_ref(g_file_replace(file, nullptr, FALSE, G_FILE_CREATE_NONE, nullptr, &raw_error));
    if (!stream) {
        failure.reset(raw_error);
    } else {
        GOutputStream* out = G_OUTPUT_STREAM(stream.get());
        const bool written = write_export(dictations, format, [&](std::string_view piece) {
            GError* write_error = nullptr;
            if (g_output_stream_write_all(out, piece.data(), piece.size(), nullptr, nullptr, &write_error))
                return true;
            failure.reset(write_error);
            return false;
        });
        if (written) {
            if (!g_output_stream_close(out, nullptr, &raw_error))
                failure.reset(raw_error);
        } else {
            if (!failure)
                failure = error_from_errno(EIO, "Error writing to file");
            // Closing a replace that was cancelled drops the temporary and
            // leaves the old file alone; a plain close would put the
            // half-written temporary in its place.
            RefPtr<GCancellable> cancelled = take_ref(g_cancellable_new());
            g_cancellable_cancel(cancelled.get());
            g_output_stream_close(out, cancelled.get(), nullptr);
        }
    }
    if (failure && created_here)
        g_file_delete(file, nullptr, nullptr);
    return failure;
}

namespace {

// What the worker hands back. The lock is the program's own, so that the
// thread checkers see the hand-over that GLib's main loop makes unseen.
struct ExportCompletion {
    std::mutex lock;
    ErrorPtr failure;
    std::function<void(const GError*)> done;   // touched on the asking thread only
};

gboolean finish_export(gpointer data) noexcept
{
    auto& completion = *static_cast<std::shared_ptr<ExportCompletion>*>(data);
    ErrorPtr failure;
    {
        std::lock_guard hold{completion->lock};
        failure = std::move(completion->failure);
    }
    // Called and destroyed here, on the thread that asked.
    std::function<void(const GError*)> done = std::move(completion->done);
    try {
        if (done)
            done(failure.get());
    } catch (...) {
        g_critical("export completion failed");
    }
    return G_SOURCE_REMOVE;
}

}  // namespace

void export_history_in_background(std::vector<DictationEntry> dictations, ExportFormat format, RefPtr<GFile> file,
                                  std::function<void(const GError* failure)> done)
{
    auto completion = std::make_shared<ExportCompletion>();
    completion->done = std::move(done);
    // The finishing source's data is made here, on the asking thread: a
    // block made on the worker would reach this thread through GLib's
    // locks alone, which the thread checkers cannot see.
    auto finishing = std::make_unique<std::shared_ptr<ExportCompletion>>(completion);
    MainContextPtr asking{g_main_context_ref_thread_default()};
    auto work = [dictations = std::move(dictations), format, file = std::move(file),
                 finishing = std::move(finishing), asking = std::move(asking)]() mutable noexcept {
        ErrorPtr failure;
        try {
            failure = export_history(dictations, format, file.get());
        } catch (const std::exception& error) {
            failure.reset(g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "%s", error.what()));
        }
        // Freed here, so that the main thread never pays for a large history.
        std::vector<DictationEntry>{}.swap(dictations);
        {
            ExportCompletion& finished = **finishing;
            std::lock_guard hold{finished.lock};
            finished.failure = std::move(failure);
        }
        // A source, not g_main_context_invoke: that would run the callback
        // right here whenever the asking thread is between two iterations.
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(source, &finish_export, finishing.release(),
                              [](gpointer data) noexcept { delete static_cast<std::shared_ptr<ExportCompletion>*>(data); });
        g_source_attach(source, asking.get());
        g_source_unref(source);
    };
    try {
        std::thread{std::move(work)}.detach();
    } catch (const std::system_error& error) {
        ErrorPtr failure{g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "%s", error.what())};
        std::function<void(const GError*)> report = std::move(completion->done);
        if (report)
            report(failure.get());
    }
}

std::string export_dialog_title(std::size_t dictations, bool searched)
{
    if (searched || dictations == 1) {
        /* Translators: the title of the save dialog; {} is a number of dictations */
        return translated_plural_format("Export {} dictation", "Export {} dictations", dictations,
                                        format_count(dictations));
    }
    /* Translators: the title of the save dialog when the whole history is exported; {} is a number of dictations */
    return translated_plural_format("Export all {} dictations", "Export all {} dictations", dictations,
                                    format_count(dictations));
}

std::string proposed_export_name(double now)
{
    std::optional<gint64> seconds = whole_seconds_of_time(now);
    DateTimePtr today{seconds ? g_date_time_new_from_unix_local(*seconds) : nullptr};
    CharPtr date{today ? g_date_time_format(today.get(), "%Y-%m-%d") : nullptr};
    if (!date)
        return "dictations.md";
    return std::format("dictations-{}.md", date.get());
}

std::string exported_text(std::size_t dictations)
{
    /* Translators: {} is a number of dictations */
    return translated_plural_format("Exported {} dictation", "Exported {} dictations", dictations,
                                    format_count(dictations));
}

std::string export_failed_text(std::string_view reason)
{
    /* Translators: {} says why, in the words of the system */
    return translated_format("Could not export dictations: {}", reason);
}

}  // namespace murmel
