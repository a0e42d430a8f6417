// The History's export read back by real parsers: JSON by simdjson, CSV by
// Python's csv module, ISO times by GLib; Markdown against the text a
// person would read. Then the file itself: written whole or not at all,
// also when the disk fails midway, and off the main thread.
#include "dictation_logic.hh"
#include "history_export.hh"
#include "test_support.hh"
#include "time_format.hh"
#include "time_zone.hh"
#include "translation.hh"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <array>
#include <csignal>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <ranges>
#include <set>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using namespace murmel;
using namespace murmel::testing_support;

namespace {

// Seconds in a day, kept as a double so timestamp arithmetic stays in floating point.
constexpr double DAY = 86400;

// A megabyte of text with every character that means something to one of
// the formats.
std::string megabyte_text()
{
    const std::string piece = "Quote \" comma , newline \n CR \r tab \t emoji 🎙 RTL שלום # * _ ` < & \\ ";
    std::string text;
    // The last append can overshoot, so the text is at least 1 MiB and never less.
    while (text.size() < 1024 * 1024)
        text += piece;
    return text;
}

// Dictations as the page lists them, newest first, with texts that break
// naive writers.
std::vector<DictationEntry> hostile_dictations()
{
    // There are 18 texts: quotes, separators, CR and LF in several places, multi-codepoint emoji,
    // right-to-left scripts, spreadsheet formula leaders, an empty text, Markdown syntax, a
    // trailing backslash and the megabyte text.
    const std::vector<std::string> texts = {
        "She said \"hello\" and left",
        "one, two, three",
        "line one\nline two",
        "carriage\rreturn",
        "windows\r\nline",
        "tab\tin the middle",
        "Launch 🚀 with the family 👩‍👩‍👧",
        "שלום עולם · مرحبا بالعالم",
        "=SUM(A1:A9)",
        "+49 30 1234567",
        "-2+3",
        "@SUM(1,2)",
        "\tstarts with a tab",
        "\rstarts with a carriage return",
        "",
        "# not a heading, *not bold*, [not](a link) <b>not html</b> | ~ &amp;",
        "C:\\path\\ends\\",
        megabyte_text(),
    };
    std::vector<DictationEntry> dictations;
    // The .25 fraction tests that exports and readers agree on whole seconds. Each entry is 0.3
    // day, or 25920 s, older than the one before, so the list spans several days.
    const double newest = 1'765'000'000.25;
    for (std::size_t index = 0; index < texts.size(); ++index)
        dictations.push_back({.timestamp = newest - static_cast<double>(index) * 0.3 * DAY,
                              .text = texts[index],
                              .processing_seconds = 0.1 * static_cast<double>(index + 1),
                              .audio_seconds = index % 4 == 0 ? 0.0 : 1.7 * static_cast<double>(index),
                              .audio_path = index % 3 == 0 ? "" : "/home/ada/rec \"" + std::to_string(index) + "\", #1.wav"});
    return dictations;
}

std::string read_file(const std::filesystem::path& path)
{
    // Binary mode returns CR bytes and CRLF pairs exactly as they were written.
    std::ifstream in{path, std::ios::binary};
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::set<std::string> names_in(const std::filesystem::path& directory)
{
    std::set<std::string> names;
    // Only names are collected, so tests can show that no temporary or partial file was left
    // beside the target.
    for (const auto& entry : std::filesystem::directory_iterator{directory})
        names.insert(entry.path().filename().string());
    return names;
}

RefPtr<GFile> file_at(const std::filesystem::path& path)
{
    return take_ref(g_file_new_for_path(path.c_str()));
}

ErrorPtr export_to(const std::filesystem::path& path, const std::vector<DictationEntry>& dictations,
                   ExportFormat format)
{
    // The temporary RefPtr lives until the end of the full expression, so the GFile stays valid
    // for the whole export.
    return export_history(dictations, format, file_at(path).get());
}

// Unix seconds of an ISO 8601 text with its offset, as GLib reads it.
std::optional<gint64> parse_iso(std::string_view text)
{
    std::unique_ptr<GDateTime, FreeWith<g_date_time_unref>> time{
        g_date_time_new_from_iso8601(std::string{text}.c_str(), nullptr)};
    // A text GLib cannot parse gives nullopt, which never equals an expected timestamp.
    if (!time)
        return std::nullopt;
    return g_date_time_to_unix(time.get());
}

// The CSV rows of `path` as Python's csv module reads them, handed over as
// JSON.
std::vector<std::vector<std::string>> python_csv_rows(const std::filesystem::path& path)
{
    // The field size limit is raised because the megabyte text exceeds the csv module's default
    // limit. strict=True makes bad quoting raise an error instead of being read leniently.
    const char* script =
        "import csv, json, sys\n"
        "csv.field_size_limit(sys.maxsize)\n"
        "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
        "    json.dump(list(csv.reader(f, strict=True)), sys.stdout)\n";
    const char* argv[] = {"python3", "-c", script, path.c_str(), nullptr};
    char* raw_out = nullptr;
    char* raw_err = nullptr;
    int status = 0;
    GError* raw_error = nullptr;
    // stdout and stderr are captured, and G_SPAWN_SEARCH_PATH finds python3 on PATH.
    const bool ran = g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                  &raw_out, &raw_err, &status, &raw_error);
    // The raw buffers and the error are adopted at once, so they are freed on every return below.
    CharPtr out{raw_out};
    CharPtr err{raw_err};
    ErrorPtr error{raw_error};
    EXPECT_TRUE(ran) << (error ? error->message : "");
    // A non-zero exit, such as a csv.Error raised by strict parsing, fails the test and shows
    // Python's stderr.
    EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << (err ? err.get() : "");
    if (!ran || !out)
        return {};

    std::vector<std::vector<std::string>> rows;
    simdjson::dom::parser parser;
    simdjson::dom::element document;
    // padded_string copies the output and adds the padding simdjson needs past the end.
    if (parser.parse(simdjson::padded_string{std::string{out.get()}}).get(document) != simdjson::SUCCESS) {
        ADD_FAILURE() << "Python wrote no JSON";
        return {};
    }
    // Each element of the outer JSON array is one CSV record, and each element of that is one
    // cell.
    for (simdjson::dom::element row : document.get_array()) {
        std::vector<std::string> cells;
        for (simdjson::dom::element cell : row.get_array())
            cells.emplace_back(std::string_view{cell.get_string()});
        rows.push_back(std::move(cells));
    }
    return rows;
}

std::string formula_guarded(const std::string& text)
{
    // For example "-2+3" becomes "'-2+3" and "\tstarts with a tab" gets an apostrophe before the
    // tab, while "" and "+" inside a text stay unchanged.
    const bool looks_like_formula = !text.empty() && std::string_view{"=+-@\t\r"}.find(text.front()) != std::string_view::npos;
    return looks_like_formula ? "'" + text : text;
}

double number_of(const std::string& cell)
{
    std::size_t used = 0;
    // stod stops at the first character it cannot use. Comparing the used length with the size
    // fails on trailing text such as "1.5s".
    const double value = std::stod(cell, &used);
    EXPECT_EQ(used, cell.size()) << cell;
    return value;
}

class ExportFile : public ::testing::Test {
protected:
    TemporaryDirectory directory;
    // Every test starts with a fresh temporary directory and its own copy of the hostile list.
    std::vector<DictationEntry> dictations = hostile_dictations();
};

// ---------------------------------------------------------------------------
// Formats, read back

TEST_F(ExportFile, CsvReadsBackCellForCell)
{
    const std::filesystem::path path = directory.path() / "dictations.csv";
    ASSERT_EQ(export_to(path, dictations, ExportFormat::csv), nullptr);

    const auto rows = python_csv_rows(path);
    // One header row plus one row per dictation; newlines inside quoted cells must not split
    // records.
    ASSERT_EQ(rows.size(), dictations.size() + 1);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"time", "text", "words", "processing_seconds", "audio_seconds",
                                                 "recording_path"}));
    for (std::size_t index = 0; index < dictations.size(); ++index) {
        const DictationEntry& entry = dictations[index];
        const std::vector<std::string>& row = rows[index + 1];
        SCOPED_TRACE("dictation " + std::to_string(index));
        ASSERT_EQ(row.size(), 6u);
        // The CSV time carries whole seconds, so the expected value is truncated. For example,
        // 1765000000.25 becomes 1765000000.
        EXPECT_EQ(parse_iso(row[0]), static_cast<gint64>(entry.timestamp)) << row[0];
        // A formula-looking text carries exactly one added apostrophe.
        EXPECT_EQ(row[1], formula_guarded(entry.text));
        // The word count is taken from the text without the guard apostrophe.
        EXPECT_EQ(row[2], std::to_string(count_words(entry.text)));
        // Exact double equality requires each written number to read back as the same double, for
        // example 0.1 × 3, rather than as a rounded value.
        EXPECT_EQ(number_of(row[3]), entry.processing_seconds);
        EXPECT_EQ(number_of(row[4]), entry.audio_seconds);
        EXPECT_EQ(row[5], entry.audio_path);
    }
    // The formula text has index 8 in the list, which is row 9 once the header row is counted.
    EXPECT_EQ(rows[9][1], "'=SUM(A1:A9)");
    EXPECT_EQ(rows[2][1], "one, two, three");
}

TEST_F(ExportFile, JsonReadsBackFieldForField)
{
    const std::filesystem::path path = directory.path() / "dictations.json";
    ASSERT_EQ(export_to(path, dictations, ExportFormat::json), nullptr);

    simdjson::dom::parser parser;
    simdjson::dom::element document;
    ASSERT_EQ(parser.load(path.string()).get(document), simdjson::SUCCESS);
    simdjson::dom::array objects;
    ASSERT_EQ(document.get_array().get(objects), simdjson::SUCCESS);
    ASSERT_EQ(objects.size(), dictations.size());
    std::size_t index = 0;
    for (simdjson::dom::element object : objects) {
        const DictationEntry& entry = dictations[index++];
        SCOPED_TRACE("dictation " + std::to_string(index - 1));
        // JSON keeps the raw timestamp, fraction included, next to its ISO "time".
        EXPECT_EQ(double(object["timestamp"]), entry.timestamp);
        EXPECT_EQ(parse_iso(std::string_view{object["time"]}), static_cast<gint64>(entry.timestamp));
        EXPECT_EQ(std::string_view{object["text"]}, entry.text);   // no apostrophe outside CSV
        EXPECT_EQ(uint64_t(object["words"]), count_words(entry.text));
        EXPECT_EQ(double(object["processing_seconds"]), entry.processing_seconds);
        EXPECT_EQ(double(object["audio_seconds"]), entry.audio_seconds);
        EXPECT_EQ(std::string_view{object["recording_path"]}, entry.audio_path);
    }
}

// Timestamps and durations that are no finite number, and bytes that are
// not UTF-8 (which no JSON or CSV reader takes), in every format.
TEST_F(ExportFile, NumbersThatAreNoNumbersAndBytesThatAreNoText)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    const std::vector<DictationEntry> odd = {
        {.timestamp = nan, .text = "not a time", .processing_seconds = nan, .audio_seconds = infinity},
        {.timestamp = infinity, .text = "bad \xff\xfe bytes", .processing_seconds = 1, .audio_seconds = -infinity},
        {.timestamp = -infinity, .text = "x", .audio_path = "/rec/\xc3(.wav"},
        {.timestamp = 1e300, .text = "beyond every calendar"},
    };
    const std::filesystem::path json = directory.path() / "odd.json";
    ASSERT_EQ(export_to(json, odd, ExportFormat::json), nullptr);
    simdjson::dom::parser parser;
    simdjson::dom::element document;
    ASSERT_EQ(parser.load(json.string()).get(document), simdjson::SUCCESS) << read_file(json);
    simdjson::dom::array objects = document.get_array();
    ASSERT_EQ(objects.size(), odd.size());
    auto at = [&objects](std::size_t index) { return objects.at(index); };
    // The first three timestamps are NaN or ±infinity, which have no JSON literal, so both the
    // number and the time must be null.
    for (std::size_t index : {0, 1, 2}) {
        EXPECT_TRUE(at(index)["timestamp"].is_null()) << index;
        EXPECT_TRUE(at(index)["time"].is_null()) << index;
    }
    // 1e300 is finite and stays a number, but no calendar date exists for it, so only "time" is
    // null.
    EXPECT_EQ(double(at(3)["timestamp"]), 1e300);
    EXPECT_TRUE(at(3)["time"].is_null());
    EXPECT_TRUE(at(0)["processing_seconds"].is_null());
    EXPECT_TRUE(at(0)["audio_seconds"].is_null());
    EXPECT_TRUE(at(1)["audio_seconds"].is_null());
    // Each invalid byte becomes its own U+FFFD.
    EXPECT_EQ(std::string_view{at(1)["text"]}, "bad \uFFFD\uFFFD bytes");
    // Only the lead byte with no valid continuation is replaced; the "(" after it is kept.
    EXPECT_EQ(std::string_view{at(2)["recording_path"]}, "/rec/\uFFFD(.wav");

    const std::filesystem::path csv = directory.path() / "odd.csv";
    ASSERT_EQ(export_to(csv, odd, ExportFormat::csv), nullptr);
    const auto rows = python_csv_rows(csv);
    ASSERT_EQ(rows.size(), odd.size() + 1);
    // In CSV a missing value is an empty cell. "not a time" counts 3 words, and the NaN and
    // infinite durations are empty too.
    EXPECT_EQ(rows[1], (std::vector<std::string>{"", "not a time", "3", "", "", ""}));
    // A processing time of 1 is written as "1".
    EXPECT_EQ(rows[2], (std::vector<std::string>{"", "bad \uFFFD\uFFFD bytes", "3", "1", "", ""}));

    // export_text builds in memory the same text that the file export writes.
    const std::string markdown = export_text(odd, ExportFormat::markdown);
    EXPECT_TRUE(g_utf8_validate(markdown.data(), static_cast<gssize>(markdown.size()), nullptr));
    // Headers and details read as the page's do, whatever the timestamp.
    EXPECT_NE(markdown.find("\n\n*??:??:?? · — · 3 words*\\\nbad \uFFFD\uFFFD bytes\n"), std::string::npos)
        << markdown;
}

// A file is read long after it was written: every day under its full
// date, "Today" and "Yesterday" too.
TEST(ExportMarkdown, DaysAsHeadersAndDictationsAsParagraphs)
{
    // The expected hours below are UTC times.
    TimeZone zone{"UTC"};
    const double now = 1'765'620'000;   // Saturday 13 December 2025, 10:00 UTC
    const std::vector<DictationEntry> dictations = {
        {.timestamp = now - 60, .text = "Call the bakery", .audio_seconds = 4.25},
        {.timestamp = now - 600, .text = "Two lines\nof text", .audio_seconds = 125},
        {.timestamp = now - DAY, .text = ""},
        {.timestamp = now - 3 * DAY, .text = "Paragraph one\n\nParagraph two", .audio_seconds = 42.9},
        {.timestamp = now - 365 * DAY, .text = "A year ago"},
        {.timestamp = now - 365 * DAY - 11 * 3600, .text = "The evening before"},
    };
    // Audio 4.25 shows as 4.2s, 125 as 2m 5s, 42.9 as 42s and 0 as —. An empty text leaves its
    // details line without a break, a single newline in a text becomes a hard break, and a blank
    // line stays a paragraph break. There is no 29 February between the two dates, so 365 days
    // before 13 December 2025 is 13 December 2024, and 11 hours earlier is 23:00 on the 12th.
    EXPECT_EQ(export_text(dictations, ExportFormat::markdown),
              "# Saturday 13 December 2025\n"
              "\n"
              "*09:59:00 · 4.2s · 3 words*\\\n"
              "Call the bakery\n"
              "\n"
              "*09:50:00 · 2m 5s · 4 words*\\\n"
              "Two lines\\\n"
              "of text\n"
              "\n"
              "# Friday 12 December 2025\n"
              "\n"
              "*10:00:00 · — · 0 words*\n"
              "\n"
              "# Wednesday 10 December 2025\n"
              "\n"
              "*10:00:00 · 42s · 4 words*\\\n"
              "Paragraph one\n"
              "\n"
              "Paragraph two\n"
              "\n"
              "# Friday 13 December 2024\n"
              "\n"
              "*10:00:00 · — · 3 words*\\\n"
              "A year ago\n"
              "\n"
              "# Thursday 12 December 2024\n"
              "\n"
              "*23:00:00 · — · 3 words*\\\n"
              "The evening before\n"
              "\n");
}

// A one-word dictation reads "1 word", in the file as on the page.
TEST(ExportMarkdown, OneWordIsSingular)
{
    TimeZone zone{"UTC"};
    const std::string markdown = export_text({{.timestamp = 1'765'620'000, .text = "Hello"}}, ExportFormat::markdown);
    EXPECT_NE(markdown.find("*10:00:00 · — · 1 word*\\\nHello\n"), std::string::npos) << markdown;
}

struct MarkdownLineCase {
    const char* text;
    const char* written;   // the line as it follows the details line
};

// What would turn into markup comes out escaped, so the text reads as said.
TEST(ExportMarkdown, MarkupInTextReadsAsText)
{
    // Escapes appear only where Markdown would read a construct. "1999 was a year" and "a - b + c
    // = d" stay as they are, because no list or numbered marker starts the line.
    const MarkdownLineCase cases[] = {
        {"plain words.", "plain words."},
        {"*bold* and _slanted_", "\\*bold\\* and \\_slanted\\_"},
        {"# heading", "\\# heading"},
        {"> quote", "\\> quote"},
        {"- item", "\\- item"},
        {"+ item", "\\+ item"},
        {"1. first", "1\\. first"},
        {"12) twelfth", "12\\) twelfth"},
        {"1999 was a year", "1999 was a year"},
        {"===", "\\==="},
        {"  - indented item", "&#32;&#32;\\- indented item"},
        {"`code` [link](u) <b> | ~ &amp;", "\\`code\\` \\[link\\](u) \\<b\\> \\| \\~ \\&amp;"},
        {"back\\slash", "back\\\\slash"},
        {"a - b + c = d", "a - b + c = d"},
    };
    for (const MarkdownLineCase& c : cases) {
        const std::string markdown = export_text({{.timestamp = 1'765'620'000, .text = c.text}}, ExportFormat::markdown);
        // The text starts after the details line's closing asterisk, backslash and newline, which
        // is three characters.
        const std::size_t paragraph = markdown.find("*\\\n");
        ASSERT_NE(paragraph, std::string::npos) << markdown;
        EXPECT_EQ(markdown.substr(paragraph + 3), std::string{c.written} + "\n\n") << c.text;
    }
}

// Indentation is kept, yet never makes a code block (four spaces or a tab
// at a paragraph's start), where the escapes would show as backslashes.
TEST(ExportMarkdown, IndentationNeverMakesCode)
{
    // Leading spaces and tabs become &#32; and &#9; entities, one per character, whether at a
    // paragraph's start, inside a paragraph or at the text's start.
    const std::pair<const char*, const char*> cases[] = {
        {"first\n\n    four spaces *after* a blank line", "&#32;&#32;&#32;&#32;four spaces \\*after\\* a blank line"},
        {"first\n\n\ta tab after a blank line", "&#9;a tab after a blank line"},
        {"first\n\n \t  mixed", "&#32;&#9;&#32;&#32;mixed"},
        {"first\n        eight spaces in a paragraph", "&#32;&#32;&#32;&#32;&#32;&#32;&#32;&#32;eight spaces in a paragraph"},
        {"    indented from the start", "&#32;&#32;&#32;&#32;indented from the start"},
    };
    for (const auto& [text, written] : cases) {
        SCOPED_TRACE(text);
        const std::string markdown = export_text({{.timestamp = 1'765'620'000, .text = text}}, ExportFormat::markdown);
        EXPECT_NE(markdown.find(std::string{"\n"} + written + "\n"), std::string::npos) << markdown;
        // No line of the file starts with white space, so none is code.
        for (auto part : std::views::split(std::string_view{markdown}, '\n')) {
            const std::string_view line{part.begin(), part.end()};
            EXPECT_FALSE(!line.empty() && (line.front() == ' ' || line.front() == '\t')) << line;
        }
    }
}

TEST(ExportFormatFor, ExtensionDecidesInAnyCase)
{
    // Only the last extension decides, matched in any case. A bare ".csv", a missing extension or
    // an unknown one falls back to Markdown.
    const std::pair<const char*, ExportFormat> cases[] = {
        {"dictations-2026-12-13.md", ExportFormat::markdown},
        {"notes.CSV", ExportFormat::csv},
        {"data.Json", ExportFormat::json},
        {"archive.csv.md", ExportFormat::markdown},
        {"no extension", ExportFormat::markdown},
        {".csv", ExportFormat::markdown},
        {"report.txt", ExportFormat::markdown},
    };
    for (const auto& [name, format] : cases)
        EXPECT_EQ(export_format_for(name), format) << name;
}

// The save dialog's filter decides where the name's extension does not,
// and the file gets the filter's extension.
TEST(ExportTarget, TheFilterDecidesWhereTheNameDoesNot)
{
    using enum ExportFormat;
    struct Case {
        const char* name;
        std::optional<ExportFormat> filter;
        ExportFormat format;
        const char* written;
    };
    const Case cases[] = {
        {"dictations-2026-12-13.md", csv, csv, "dictations-2026-12-13.csv"},
        {"dictations-2026-12-13.md", json, json, "dictations-2026-12-13.json"},
        {"dictations-2026-12-13.md", markdown, markdown, "dictations-2026-12-13.md"},
        {"dictations-2026-12-13.md", std::nullopt, markdown, "dictations-2026-12-13.md"},
        {"notes", csv, csv, "notes.csv"},
        {"notes", std::nullopt, markdown, "notes.md"},
        {"notes", markdown, markdown, "notes.md"},
        {"report.txt", json, json, "report.txt.json"},
        // What the user typed wins over the filter.
        {"notes.csv", json, csv, "notes.csv"},
        {"data.JSON", markdown, json, "data.JSON"},
        {"notes.MD", markdown, markdown, "notes.MD"},
        {"notes.csv", std::nullopt, csv, "notes.csv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // "report.txt" has no known extension, so the JSON filter decides and ".json" is appended,
        // giving "report.txt.json".
        const ExportTarget target = export_target(c.name, c.filter);
        EXPECT_EQ(target.format, c.format);
        EXPECT_EQ(target.file_name, c.written);
    }
}

TEST(ExportTexts, CountsReadAsSentences)
{
    // The boolean picks the wording: false adds "all". Counts get comma thousands separators, and
    // 1 takes the singular.
    EXPECT_EQ(export_dialog_title(12, true), "Export 12 dictations");
    EXPECT_EQ(export_dialog_title(3412, false), "Export all 3,412 dictations");
    EXPECT_EQ(export_dialog_title(1, false), "Export 1 dictation");
    EXPECT_EQ(export_dialog_title(1'234'567, true), "Export 1,234,567 dictations");
    EXPECT_EQ(exported_text(1), "Exported 1 dictation");
    EXPECT_EQ(exported_text(100'000), "Exported 100,000 dictations");
    EXPECT_EQ(format_count(0), "0");
    EXPECT_EQ(format_count(999), "999");
    EXPECT_EQ(format_count(1000), "1,000");

    TimeZone zone{"Pacific/Kiritimati"};   // UTC+14: the local date is not the UTC one
    // The timestamp is 10:00 UTC on 13 December, which at UTC+14 is already 00:00 on the 14th, so
    // the name takes the local date.
    EXPECT_EQ(proposed_export_name(1'765'620'000), "dictations-2025-12-14.md");
}

// ---------------------------------------------------------------------------
// The file: whole or not at all

TEST_F(ExportFile, ReplacesAnOldFileAndLeavesNothingBeside)
{
    // directory.write returns the path of the file it created.
    const std::filesystem::path path = directory.write("dictations.md", "the old export");
    ASSERT_EQ(export_to(path, dictations, ExportFormat::markdown), nullptr);
    EXPECT_EQ(read_file(path), export_text(dictations, ExportFormat::markdown));
    // Only the target remains, so any file used on the way has been renamed or removed.
    EXPECT_EQ(names_in(directory.path()), std::set<std::string>{"dictations.md"});
}

struct UnwritableCase {
    const char* what;
    const char* target;   // under the test's directory, which holds "a file" and "a folder/inside"
};

TEST_F(ExportFile, UnwritablePlacesFailAndLeaveEverythingAsItWas)
{
    const UnwritableCase cases[] = {
        {"a folder that does not exist", "missing/dictations.md"},
        {"a folder that is a file", "a file/dictations.md"},
        {"a name that is a folder", "a folder"},
    };
    directory.write("a file", "keep me");
    directory.write("a folder/inside", "keep me too");
    for (const UnwritableCase& c : cases) {
        SCOPED_TRACE(c.what);
        ErrorPtr failure = export_to(directory.path() / c.target, dictations, ExportFormat::csv);
        ASSERT_NE(failure, nullptr);
        EXPECT_STRNE(failure->message, "");
        // The listing is checked after each case, so a leftover from any one of them shows at
        // once.
        EXPECT_EQ(names_in(directory.path()), (std::set<std::string>{"a file", "a folder"}));
        EXPECT_EQ(names_in(directory.path() / "a folder"), std::set<std::string>{"inside"});
        EXPECT_EQ(read_file(directory.path() / "a file"), "keep me");
    }
}

// A folder without write permission, and this thread without root's power
// to write there all the same (the tests run as root in the build
// environment). Capabilities belong to a thread, and the export runs on the
// calling one; a user without them keeps none to lower.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(std::filesystem::path path) : path_{std::move(path)}
    {
        std::filesystem::create_directories(path_);
        // Read and execute for everyone: the folder can be listed and entered but not written.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec
                                                | std::filesystem::perms::group_read | std::filesystem::perms::group_exec
                                                | std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
        // capget fills saved_ with the thread's current sets. If it fails, nothing is lowered, and
        // holds() still tells whether writing fails.
        if (syscall(SYS_capget, &header_, saved_.data()) != 0)
            return;
        lowered_ = true;
        auto lowered = saved_;
        // Only the effective set is cleared. DAC_OVERRIDE and DAC_READ_SEARCH bypass permission
        // bits, and FOWNER bypasses owner checks. All three numbers are below 32, so they lie in
        // the first data word.
        for (int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
            lowered[0].effective &= ~(1u << capability);
        syscall(SYS_capset, &header_, lowered.data());
    }
    ~ReadOnlyFolder()
    {
        // The saved sets are restored first, then the owner gets full rights back so the temporary
        // directory can be removed.
        if (lowered_)
            syscall(SYS_capset, &header_, saved_.data());
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
    }
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    // Whether writing into it really fails here.
    bool holds() const
    {
        const std::filesystem::path probe = path_ / "probe";
        // O_EXCL makes the probe a fresh creation, and any failure to open counts as the folder
        // holding.
        const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0)
            return true;
        close(fd);
        // A successful probe is removed, keeping the folder empty for the test's later check.
        unlink(probe.c_str());
        return false;
    }

private:
    std::filesystem::path path_;
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> saved_{};
    bool lowered_ = false;
};

TEST_F(ExportFile, AFolderThatCannotBeWrittenFailsAndStaysEmpty)
{
    ReadOnlyFolder folder{directory.path() / "read-only"};
    // No skip: a run that cannot make the place would pass without the case.
    ASSERT_TRUE(folder.holds()) << "this thread can still write into a folder without write permission";
    ErrorPtr failure = export_to(directory.path() / "read-only" / "dictations.md", dictations, ExportFormat::markdown);
    ASSERT_NE(failure, nullptr);
    const std::string message = failure->message;
    // Either errno's standard text is accepted in the message.
    EXPECT_TRUE(message.find(g_strerror(EPERM)) != std::string::npos
                || message.find(g_strerror(EACCES)) != std::string::npos)
        << message;
    EXPECT_TRUE(names_in(directory.path() / "read-only").empty());
}

// The disk refuses more than 64 KiB, as a full disk would, while the
// megabyte dictation is written: the old file stays as it was, and a new
// one is not left behind half-written.
class FullDisk {
public:
    FullDisk()
    {
        // saved_ keeps both the soft and the hard limit; only the soft one is lowered.
        getrlimit(RLIMIT_FSIZE, &saved_);
        // Past the limit write() fails instead of the process being killed.
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved_;
        // 64 KiB is far below the megabyte dictation, so every format runs into the limit partway
        // through writing.
        limited.rlim_cur = 64 * 1024;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FullDisk()
    {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_handler_);
    }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

private:
    rlimit saved_{};
    void (*previous_handler_)(int) = nullptr;
};

TEST_F(ExportFile, FailureMidwayKeepsTheOldFileOrLeavesNone)
{
    const std::filesystem::path old_file = directory.write("old.json", "[\"the old export\"]");
    const std::filesystem::path new_file = directory.path() / "new.json";
    // Each format is exported both over an existing file and under a new name.
    for (ExportFormat format : {ExportFormat::markdown, ExportFormat::csv, ExportFormat::json}) {
        ErrorPtr over_old, as_new;
        {
            FullDisk full;
            // Both exports run while the limit applies. The scope ends before the checks, so
            // reading files back is not limited.
            over_old = export_to(old_file, dictations, format);
            as_new = export_to(new_file, dictations, format);
        }
        ASSERT_NE(over_old, nullptr);
        ASSERT_NE(as_new, nullptr);
        EXPECT_EQ(read_file(old_file), "[\"the old export\"]");
        // new.json must be absent, with neither a partial file nor a temporary one left.
        EXPECT_EQ(names_in(directory.path()), std::set<std::string>{"old.json"});
    }
    // Once there is room again the same export succeeds.
    ASSERT_EQ(export_to(old_file, dictations, ExportFormat::json), nullptr);
    EXPECT_EQ(read_file(old_file), export_text(dictations, ExportFormat::json));
}

TEST_F(ExportFile, BackgroundExportReportsOnTheCallingThread)
{
    struct Case {
        std::filesystem::path target;
        bool succeeds;
    };
    directory.write("a file", "");
    // The second target lies under a regular file, so that export must fail.
    const Case cases[] = {{directory.path() / "dictations.json", true},
                          {directory.path() / "a file" / "dictations.json", false}};
    for (const Case& c : cases) {
        bool done = false;
        bool on_this_thread = false;
        std::string failure;
        export_history_in_background(dictations, ExportFormat::json, file_at(c.target),
            [&, caller = g_thread_self()](const GError* error) {
                done = true;
                on_this_thread = g_thread_self() == caller;
                failure = error != nullptr ? error->message : "";
            });
        // The callback arrives through the default context, which the test has to iterate until it
        // runs.
        ASSERT_TRUE(iterate_until([&] { return done; }, scaled_limit(std::chrono::seconds{30})));
        EXPECT_TRUE(on_this_thread);
        // An empty message stands for success, and a failure must carry text.
        EXPECT_EQ(failure.empty(), c.succeeds) << failure;
        if (c.succeeds) {
            EXPECT_EQ(read_file(c.target), export_text(dictations, ExportFormat::json));
        }
    }
}

}  // namespace
