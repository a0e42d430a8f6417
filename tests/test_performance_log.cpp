// The performance log reader: which lines become rows, where the file is
// looked up, which rows the time window keeps, and the large buffers they
// are read into.
#include "huge_pages.hh"
#include "performance_log.hh"
#include "performance_log_lines.hh"
#include "performance_log_plain_lines.hh"

#include "test_support.hh"

#include <glib.h>
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <random>
#include <filesystem>
#include <limits>
#include <ostream>
#include <optional>
#include <functional>
#include <string>
#include <vector>

using namespace murmel;
using namespace murmel::testing_support;

namespace murmel {

// Readable rows in failure messages.
void PrintTo(const PerfRow& row, std::ostream* out)
{
    // gtest finds PrintTo by argument-dependent lookup in namespace murmel. Optional texts print
    // quoted, absent ones as "-".
    auto text = [](const std::optional<std::string>& value) { return value ? "\"" + *value + "\"" : std::string{"-"}; };
    *out << "{t " << row.t << ", model " << text(row.model) << ", device " << text(row.device) << ", proc_s "
         << row.proc_s << ", audio_s " << (row.audio_s ? std::to_string(*row.audio_s) : "-") << ", words "
         << (row.words ? std::to_string(*row.words) : "-") << "}";
}

}  // namespace murmel

namespace {

// A row holding only the two fields every line must have; the optional fields stay empty, as the
// parser leaves them for missing or null keys.
PerfRow row(double t, double proc_s)
{
    PerfRow result;
    result.t = t;
    result.proc_s = proc_s;
    return result;
}

// Field for field the row that the `full` line in AcceptsAndRejects gives, in both object and
// array form.
PerfRow full_row()
{
    PerfRow result = row(1700000000.5, 0.8);
    result.model = "large-v3";
    result.device = "cuda";
    result.audio_s = 4.25;
    result.words = 12;
    return result;
}

PerfRow with_words(PerfRow result, std::uint64_t words)
{
    result.words = words;
    return result;
}

PerfRow with_model(PerfRow result, std::string model)
{
    result.model = std::move(model);
    return result;
}

std::optional<PerfRow> parse_one(const std::string& line)
{
    // The line is parsed as a whole log with cutoff 0. Every accepted case has t of 0 or more, so
    // no case is dropped by the cutoff.
    std::vector<PerfRow> rows = parse_performance_log(line, 0);
    EXPECT_LE(rows.size(), 1u);
    if (rows.empty())
        return std::nullopt;
    return rows.front();
}

// One input line and the row it must give, or nullopt when the line must be rejected.
struct LineCase {
    const char* name;
    std::string line;
    std::optional<PerfRow> expected;
};

TEST(PerformanceLogLine, AcceptsAndRejects)
{
    const std::string full = R"({"t":1700000000.5,"model":"large-v3","device":"cuda","proc_s":0.8,"audio_s":4.25,"words":12})";
    const LineCase cases[] = {
        {"every key", full, full_row()},
        {"keys in another order", R"({"words":12,"audio_s":4.25,"proc_s":0.8,"device":"cuda","model":"large-v3","t":1700000000.5})", full_row()},
        {"only t and proc_s", R"({"t":5,"proc_s":1})", row(5, 1)},
        {"nulls where allowed", R"({"t":5,"model":null,"device":null,"proc_s":1,"audio_s":null,"words":null})", row(5, 1)},
        {"six-element array", R"([1700000000.5,"large-v3","cuda",0.8,4.25,12])", full_row()},
        {"array with nulls", R"([5,null,null,1,null,null])", row(5, 1)},
        {"array of five", R"([5,null,null,1,null])", std::nullopt},
        {"array of seven", R"([5,null,null,1,null,null,null])", std::nullopt},
        {"array with null time", R"([null,null,null,1,null,null])", std::nullopt},
        {"words 0", R"({"t":5,"proc_s":1,"words":0})", with_words(row(5, 1), 0)},
        {"words the largest count", R"({"t":5,"proc_s":1,"words":18446744073709551615})", with_words(row(5, 1), 18446744073709551615u)},
        {"words beyond 64 bits", R"({"t":5,"proc_s":1,"words":18446744073709551616})", std::nullopt},
        {"words 12.0", R"({"t":5,"proc_s":1,"words":12.0})", std::nullopt},
        {"words 1e3", R"({"t":5,"proc_s":1,"words":1e3})", std::nullopt},
        {"words -1", R"({"t":5,"proc_s":1,"words":-1})", std::nullopt},
        {"words as text", R"({"t":5,"proc_s":1,"words":"12"})", std::nullopt},
        {"unknown key holding an array", R"({"t":5,"proc_s":1,"segments":[1,{"a":[true,false,null]},"x"]})", row(5, 1)},
        {"unknown key twice", R"({"x":1,"t":5,"x":2,"proc_s":1})", row(5, 1)},
        {"unknown key holding bad JSON", R"({"t":5,"proc_s":1,"segments":[1,tru]})", std::nullopt},
        {"unknown key holding a bad number", R"({"t":5,"proc_s":1,"x":01})", std::nullopt},
        {"unknown key holding a bad escape", R"({"t":5,"proc_s":1,"x":"\q"})", std::nullopt},
        // Valid JSON that no double or 64-bit integer holds is still valid JSON.
        {"unknown key holding 1e400", R"({"t":5,"proc_s":1,"x":1e400})", row(5, 1)},
        {"unknown key holding -1.5E+400", R"({"t":5,"x":-1.5E+400,"proc_s":1})", row(5, 1)},
        {"unknown key holding 1e-400", R"({"t":5,"proc_s":1,"x":1e-400})", row(5, 1)},
        {"unknown key holding 1e400 in an array", R"({"t":5,"proc_s":1,"x":[1e400,{"y":-0.0e999}]})", row(5, 1)},
        {"unknown key holding a 400-digit integer", R"({"t":5,"proc_s":1,"x":)" + std::string(400, '9') + "}", row(5, 1)},
        {"unknown key holding a lone surrogate", R"({"t":5,"proc_s":1,"x":"\ud800"})", row(5, 1)},
        {"unknown key written with a lone surrogate", R"({"t":5,"proc_s":1,"\udc00":1})", row(5, 1)},
        {"unknown key holding 1e", R"({"t":5,"proc_s":1,"x":1e})", std::nullopt},
        {"unknown key holding 1.e400", R"({"t":5,"proc_s":1,"x":1.e400})", std::nullopt},
        {"unknown key holding +1e400", R"({"t":5,"proc_s":1,"x":+1e400})", std::nullopt},
        {"unknown key holding 1e400x", R"({"t":5,"proc_s":1,"x":1e400x})", std::nullopt},
        {"unknown key holding 01e400", R"({"t":5,"proc_s":1,"x":01e400})", std::nullopt},
        {"t twice", R"({"t":5,"proc_s":1,"t":6})", std::nullopt},
        {"t twice, once escaped", R"({"t":5,"proc_s":1,"\u0074":6})", std::nullopt},
        {"model twice", R"({"t":5,"model":"a","proc_s":1,"model":"a"})", std::nullopt},
        {"escaped model text", R"({"t":5,"proc_s":1,"model":"a\"b\u00e9"})", with_model(row(5, 1), "a\"b\u00e9")},
        {"t missing", R"({"proc_s":1})", std::nullopt},
        {"proc_s missing", R"({"t":5})", std::nullopt},
        {"t null", R"({"t":null,"proc_s":1})", std::nullopt},
        {"t as text", R"({"t":"5","proc_s":1})", std::nullopt},
        {"proc_s true", R"({"t":5,"proc_s":true})", std::nullopt},
        {"model a number", R"({"t":5,"proc_s":1,"model":3})", std::nullopt},
        {"device false", R"({"t":5,"proc_s":1,"device":false})", std::nullopt},
        {"audio_s as text", R"({"t":5,"proc_s":1,"audio_s":"4"})", std::nullopt},
        {"t beyond double range", R"({"t":1e400,"proc_s":1})", std::nullopt},
        {"audio_s beyond double range", R"({"t":5,"proc_s":1,"audio_s":1e400})", std::nullopt},
        {"t a long integer", R"({"t":100000000000000000000,"proc_s":1})", row(1e20, 1)},
        {"characters after the value", full + " x", std::nullopt},
        {"a second value after it", full + " {}", std::nullopt},
        {"trailing comma", R"({"t":5,"proc_s":1,})", std::nullopt},
        {"missing comma", R"({"t":5 "proc_s":1})", std::nullopt},
        {"cut off", R"({"t":5,"proc_s":1)", std::nullopt},
        {"a number", "5", std::nullopt},
        {"a text", R"("t")", std::nullopt},
        {"not JSON", "t=5 proc_s=1", std::nullopt},
        {"a raw tab inside a text", "{\"t\":5,\"proc_s\":1,\"model\":\"a\tb\"}", std::nullopt},
        {"Unicode spaces around", "\u00A0\u3000 " + full + "\u2003\t\u205F", full_row()},
        {"a no-break space between tokens", "{\"t\":5,\u00A0\"proc_s\":1}", std::nullopt},
        {"a byte-order mark", "\uFEFF" + full, std::nullopt},
    };
    // Comparing optionals means a rejected line must give no row at all, and an accepted one
    // exactly the expected fields.
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_one(c.line), c.expected);
    }
}

TEST(PerformanceLogText, LineEndsBlankLinesAndSpacesChangeNothing)
{
    const std::string clean =
        "{\"t\":1,\"proc_s\":0.5,\"audio_s\":2}\n"
        "[2,\"tiny\",\"cpu\",0.25,1,3]\n"
        "{\"t\":3,\"proc_s\":1}\n";
    // The same three rows as clean, despite CRLF ends, blank and whitespace-only lines, leading
    // and trailing spaces, a doubled \r and no final newline.
    const std::string messy =
        "\r\n"
        "  {\"t\":1,\"proc_s\":0.5,\"audio_s\":2}  \r\n"
        "\r\n"
        "\t[2,\"tiny\",\"cpu\",0.25,1,3]\r\r\n"
        "   \n"
        "{\"t\":3,\"proc_s\":1}";   // no line end at the end
    const std::vector<PerfRow> rows = parse_performance_log(clean, 0);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(parse_performance_log(messy, 0), rows);
    EXPECT_EQ(rows[1].model, "tiny");
}

TEST(PerformanceLogText, BadLinesAreSkippedOneByOne)
{
    const std::string text =
        "{\"t\":1,\"proc_s\":1}\n"
        "{\"t\":2,\"proc_s\":\n"   // cut off by a write in progress
        "{\"t\":3,\"proc_s\":1,\"words\":12.0}\n"
        "{\"t\":4,\"proc_s\":1}\n"
        "{\"t\":5,";
    std::vector<double> times;
    for (const PerfRow& each : parse_performance_log(text, 0))
        times.push_back(each.t);
    EXPECT_EQ(times, (std::vector<double>{1, 4}));
}

TEST(PerformanceLogText, LargeLogsKeepFileOrder)
{
    // Over a megabyte, so that it is read in two halves; bad lines fall on
    // both sides of any split.
    std::string text;
    std::vector<double> expected;
    // Every seventh line, counting from index 3, is cut off; every eleventh good line ends in
    // CRLF. The loop stops once the text passes 1.5 MB.
    for (int index = 0; text.size() < 1'500'000; ++index) {
        if (index % 7 == 3) {
            text += "{\"t\":" + std::to_string(index) + ",\"proc_s\":\n";
            continue;
        }
        text += "{\"t\":" + std::to_string(index) + ",\"model\":\"distil-large-v3\",\"proc_s\":0.5,\"audio_s\":2.5}";
        text += index % 11 == 0 ? "\r\n" : "\n";
        expected.push_back(index);
    }
    std::vector<double> times;
    for (const PerfRow& each : parse_performance_log(text, 0))
        times.push_back(each.t);
    EXPECT_EQ(times, expected);
}

// The rows' room is guessed from the first stretch of each half: logs
// whose rows thin out, thicken or stop after it are read whole all the same.
TEST(PerformanceLogText, RowsUnevenlySpreadAreAllRead)
{
    // row_here decides from the bytes written so far whether the next line is a row or blank, so
    // the rows can be placed by position in the file.
    struct Case {
        const char* what;
        std::function<bool(std::size_t bytes_so_far)> row_here;   // else a blank line
    };
    // The thresholds sit around the start of each half of the roughly 2.1 MB text. In the last
    // case about eight bytes in each thousand carry a row.
    const Case cases[] = {
        {"rows first, then blank lines", [](std::size_t bytes) { return bytes < 100'000; }},
        {"blank lines first, then rows", [](std::size_t bytes) { return bytes >= 100'000; }},
        {"rows in the first stretch of each half only",
         [](std::size_t bytes) { return bytes < 70'000 || (bytes >= 1'050'000 && bytes < 1'120'000); }},
        {"a row in a thousand lines after the first stretch",
         [](std::size_t bytes) { return bytes < 70'000 || bytes % 1000 < 8; }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        std::string text;
        std::vector<double> expected;
        // 2.1 MB makes sure each half holds far more than its first stretch.
        for (int index = 0; text.size() < 2'100'000; ++index) {
            if (test.row_here(text.size())) {
                text += "{\"t\":" + std::to_string(index) + ",\"model\":\"tiny\",\"proc_s\":0.5,\"audio_s\":2.5}\n";
                expected.push_back(index);
            } else {
                text += "\n";
            }
        }
        std::vector<double> times;
        for (const PerfRow& each : parse_performance_log(text, 0))
            times.push_back(each.t);
        EXPECT_EQ(times, expected);
    }
}

TEST(PerformanceLogText, InvalidUtf8AnywhereGivesNoRows)
{
    const std::string good = "{\"t\":1,\"proc_s\":1}\n";
    // Each bad sequence is put once inside a text in the middle line and once as trailing bytes.
    // Either way the whole text gives no rows, not just one line fewer.
    for (const std::string& bad : {std::string{"\xff"}, std::string{"\xc3("}, std::string{"\xed\xa0\x80"}}) {
        EXPECT_TRUE(parse_performance_log(good + "{\"t\":2,\"proc_s\":1,\"x\":\"" + bad + "\"}\n" + good, 0).empty());
        EXPECT_TRUE(parse_performance_log(good + good + bad, 0).empty());
    }
    // The same good lines without the bad bytes give two rows, so the empty results above come
    // from the invalid UTF-8 alone.
    EXPECT_EQ(parse_performance_log(good + good, 0).size(), 2u);
}

TEST(PerformanceLogText, CutoffKeepsRowsAtOrAfterIt)
{
    const std::string text =
        "{\"t\":-5,\"proc_s\":1}\n"
        "{\"t\":0,\"proc_s\":1}\n"
        "{\"t\":99.5,\"proc_s\":1}\n"
        "{\"t\":100,\"proc_s\":1}\n"
        "{\"t\":150,\"proc_s\":1}\n";
    auto times_from = [&text](double cutoff) {
        std::vector<double> times;
        for (const PerfRow& each : parse_performance_log(text, cutoff))
            times.push_back(each.t);
        return times;
    };
    // Rows with t equal to the cutoff are kept: 0 keeps t 0 and drops -5, and 100 keeps t 100 and
    // drops 99.5.
    EXPECT_EQ(times_from(0), (std::vector<double>{0, 99.5, 100, 150}));
    EXPECT_EQ(times_from(100), (std::vector<double>{100, 150}));
}

// The service's plain lines are read by a scanner of their own, the rest by
// the JSON parser: every line, plain or nearly so, must give the parser's
// row, to the bit.
std::vector<PerfRow> rows_read(const std::string& text, double cutoff, LineReading reading)
{
    // The text is copied into a PaddedText because the plain reader reads whole words beyond the
    // last byte. parse_padded_lines is also given a helper thread to work with.
    PaddedText padded{text.size()};
    std::memcpy(padded.bytes.get(), text.data(), text.size());
    HelperThread helper;
    return parse_padded_lines(padded.text(), cutoff, helper, reading).expanded();
}

// ASSERT_EQ compares doubles with ==, which treats -0.0 and 0.0 as equal. Comparing bit patterns
// also catches a lost sign of zero or a last-bit rounding difference between the two readers.
void expect_same_bits(const std::vector<PerfRow>& got, const std::vector<PerfRow>& expected)
{
    ASSERT_EQ(got, expected);
    auto bits = [](double value) { return std::bit_cast<std::uint64_t>(value); };
    for (std::size_t index = 0; index < got.size(); ++index) {
        EXPECT_EQ(bits(got[index].t), bits(expected[index].t)) << index;
        EXPECT_EQ(bits(got[index].proc_s), bits(expected[index].proc_s)) << index;
        if (got[index].audio_s) {
            EXPECT_EQ(bits(*got[index].audio_s), bits(*expected[index].audio_s)) << index;
        }
    }
}

TEST(PerformanceLogText, PlainLinesReadAsTheParserReadsThem)
{
    const std::string plain =
        R"({"t":1700000000.125,"model":"large-v3","device":"cuda","proc_s":0.8,"audio_s":4.25,"words":12})";
    // As json.dumps writes it with its default separators.
    const std::string spaced =
        R"({"t": 1700000000.125, "model": "large-v3", "device": "cuda", "proc_s": 0.8, "audio_s": 4.25, "words": 12})";
    // Each is a plain line with one thing changed.
    const std::vector<std::string> lines = {
        plain,
        spaced,
        R"({ "t": 1700000000.125, "model": "large-v3", "device": "cuda", "proc_s": 0.8, "audio_s": 4.25, "words": 12 })",
        R"({"t": 1, "model": "a", "device": "b", "proc_s":1, "audio_s": 2, "words": 3})",
        R"({"t":1,"model":"a","device":"b","proc_s": 1,"audio_s":2,"words":3})",
        R"({"t": null, "model": "a", "device": "b", "proc_s": 1, "audio_s": null, "words": null})",
        plain + " \t\r",
        plain + "\v",
        "{\"t\":\t1,\r\"model\":null,\"device\":null,\"proc_s\":0,\"audio_s\":null,\"words\":null}",
        R"({"t":1,"model":"","device":"cpu","proc_s":-0,"audio_s":-0.0,"words":0})",
        R"({"t":1,"model":"Größe · 小","device":"cpu","proc_s":1,"audio_s":2,"words":3})",
        // Numbers: exponents, leading zeros, signs, points without digits,
        // the longest that divide exactly and the first that do not.
        R"({"t":1e12,"model":"a","device":"b","proc_s":1,"audio_s":2,"words":3})",
        R"({"t":1,"model":"a","device":"b","proc_s":1E-3,"audio_s":2,"words":3})",
        R"({"t":01,"model":"a","device":"b","proc_s":1,"audio_s":2,"words":3})",
        R"({"t":+1,"model":"a","device":"b","proc_s":1,"audio_s":2,"words":3})",
        R"({"t":1.,"model":"a","device":"b","proc_s":1,"audio_s":2,"words":3})",
        R"({"t":.5,"model":"a","device":"b","proc_s":1,"audio_s":2,"words":3})",
        R"({"t":-,"model":"a","device":"b","proc_s":1,"audio_s":2,"words":3})",
        R"({"t":1,"model":"a","device":"b","proc_s":123456789012345,"audio_s":0.1234567890123456789012,"words":3})",
        R"({"t":1,"model":"a","device":"b","proc_s":1234567890123456,"audio_s":0.12345678901234567890123,"words":3})",
        R"({"t":1,"model":"a","device":"b","proc_s":9007199254740993,"audio_s":1e400,"words":3})",
        R"({"t":1,"model":"a","device":"b","proc_s":0.30000000000000004,"audio_s":2.0000000000000000001,"words":3})",
        R"({"t":1,"model":"a","device":"b","proc_s":12345678,"audio_s":1234567.8,"words":12345678})",
        R"({"t":1,"model":"a","device":"b","proc_s":123456789,"audio_s":12345678.9,"words":123456789})",
        R"({"t":1,"model":"a","device":"b","proc_s":0.1234567,"audio_s":0.12345678,"words":1234567890123456})",
        R"({"t":1,"model":"a","device":"b","proc_s":1é,"audio_s":2,"words":3})",
        R"({"t":1,"model":"a","device":"b","proc_s":1,"audio_s":2;,"words":3})",
        R"({"t":1,"model":"a","device":"b","proc_s":1,"audio_s":2,"words":3?})",
        R"({"t":1,"model":"a","device":"b","proc_s":1,"audio_s":2.é,"words":3})",
        R"({"t":1,"model":"a","device":"b","proc_s":1,"audio_s":2,"words":3é})",
        // Counts.
        R"({"t":1,"model":"a","device":"b","proc_s":1,"audio_s":2,"words":12.0})",
        R"({"t":1,"model":"a","device":"b","proc_s":1,"audio_s":2,"words":-1})",
        R"({"t":1,"model":"a","device":"b","proc_s":1,"audio_s":2,"words":-0})",
        R"({"t":1,"model":"a","device":"b","proc_s":1,"audio_s":2,"words":007})",
        R"({"t":1,"model":"a","device":"b","proc_s":1,"audio_s":2,"words":1e3})",
        R"({"t":1,"model":"a","device":"b","proc_s":1,"audio_s":2,"words":9999999999999999999})",
        R"({"t":1,"model":"a","device":"b","proc_s":1,"audio_s":2,"words":18446744073709551615})",
        R"({"t":1,"model":"a","device":"b","proc_s":1,"audio_s":2,"words":18446744073709551616})",
        // Texts.
        R"({"t":1,"model":"a\"b","device":"b","proc_s":1,"audio_s":2,"words":3})",
        R"({"t":1,"model":"\u00e9","device":"b","proc_s":1,"audio_s":2,"words":3})",
        "{\"t\":1,\"model\":\"a\tb\",\"device\":\"b\",\"proc_s\":1,\"audio_s\":2,\"words\":3}",
        R"({"t":1,"model":"a,"device":"b","proc_s":1,"audio_s":2,"words":3})",
        R"({"t":1,"model":7,"device":"b","proc_s":1,"audio_s":2,"words":3})",
        R"({"t":1,"model":nul,"device":"b","proc_s":1,"audio_s":2,"words":3})",
        R"({"t":1,"model":nullnull,"device":"b","proc_s":1,"audio_s":2,"words":3})",
        // Keys: another order, one twice, one missing, an escape, one more.
        R"({"model":"a","t":1,"device":"b","proc_s":1,"audio_s":2,"words":3})",
        R"({"t":1,"model":"a","device":"b","proc_s":1,"audio_s":2,"words":3,"t":2})",
        R"({"t":1,"t":2,"model":"a","device":"b","proc_s":1,"audio_s":2,"words":3})",
        R"({"t":1,"model":"a","device":"b","proc_s":1,"audio_s":2})",
        R"({"\u0074":1,"model":"a","device":"b","proc_s":1,"audio_s":2,"words":3})",
        R"({"t":1,"model":"a","device":"b","proc_s":1,"audio_s":2,"words":3,"extra":[1,{"x":null}]})",
        // What follows the object, or comes instead of it.
        plain + "}",
        plain + " x",
        plain + plain,
        plain + " \xC2\xA0",
        "\xEF\xBB\xBF" + plain,
        R"([1700000000.125,"large-v3","cuda",0.8,4.25,12])",
        "",
        "   ",
        // A huge line.
        R"({"t":1,"model":")" + std::string(100'000, 'm') + R"(","device":"b","proc_s":1,"audio_s":2,"words":3})",
    };
    // The fixed lines come first; cut lines, texts of every length and random numbers are
    // appended.
    std::vector<std::string> cases = lines;
    // Every cut of a plain line, as a write in progress leaves it.
    for (const std::string& whole_line : {plain, spaced})
        for (std::size_t length = 0; length < whole_line.size(); ++length)
            cases.push_back(whole_line.substr(0, length));
    // Texts are read eight bytes at a time: a text of every length up to
    // three words, and a quote, backslash or control character at each of
    // its places.
    for (std::size_t length = 0; length <= 24; ++length) {
        const std::string text(length, 'x');
        // Model texts of 0 to 24 bytes, so a text ends at every byte of the first three eight-byte
        // words.
        cases.push_back(R"({"t":1,"model":")" + text + R"(","device":"b","proc_s":1,"audio_s":2,"words":3})");
        for (std::size_t place = 0; place < length; ++place)
            for (char odd : {'"', '\\', '\t', '\x01', '\x7f'}) {
                std::string marked = text;
                marked[place] = odd;
                // The odd character goes into the device text, so each line holds one quote,
                // backslash, tab, control byte or DEL at a known place.
                cases.push_back(R"({"t":1,"model":"a","device":")" + marked + R"(","proc_s":1,"audio_s":2,"words":3})");
            }
    }
    // Random plain numbers, round and not.
    std::mt19937_64 random{3};
    for (int index = 0; index < 2000; ++index) {
        // Up to 18 digits, cut to between 1 and all of them. A point inside the digits splits
        // them, e.g. "12345" at 2 becomes "12.345". A point at the end gives "0." plus up to 19
        // zeros plus the digits, and a point at 0 leaves an integer.
        std::string digits = std::to_string(random() % 1'000'000'000'000'000'000u);
        digits.resize(1 + random() % digits.size());
        const std::size_t point = random() % (digits.size() + 1);
        std::string number = digits;
        if (point > 0 && point < digits.size())
            number.insert(point, ".");
        else if (point == digits.size())
            number = "0." + std::string(random() % 20, '0') + digits;
        // One number fills t, proc_s and audio_s, so each of the three fields is checked with it.
        cases.push_back(R"({"t":)" + number + R"(,"model":"a","device":"b","proc_s":)" + number +
                        R"(,"audio_s":)" + number + R"(,"words":3})");
    }
    std::string whole;
    for (const std::string& line : cases)
        whole += line + "\n";
    // Minus infinity keeps every row and 0 drops negative t. 1.5 drops all lines with t 1.
    // 1700000000.2 also drops the plain line's t of 1700000000.125.
    for (double cutoff : {-std::numeric_limits<double>::infinity(), 0.0, 1.5, 1700000000.2}) {
        SCOPED_TRACE(cutoff);
        for (const std::string& line : cases) {
            // Only the first 200 bytes are traced, so the 100,000-byte line does not flood the
            // failure message.
            SCOPED_TRACE(line.substr(0, 200));
            expect_same_bits(rows_read(line, cutoff, LineReading::plain_first),
                             rows_read(line, cutoff, LineReading::parser_only));
        }
        expect_same_bits(rows_read(whole, cutoff, LineReading::plain_first),
                         rows_read(whole, cutoff, LineReading::parser_only));
    }
    // Not two empty lists: the random lines are all rows.
    EXPECT_GT(rows_read(whole, 0, LineReading::plain_first).size(), 2000u);
}

// The plain reader reads whole words past where it stands: what follows
// the text it is given, the next line's bytes say, must not change what it
// reads of it.
TEST(PerformanceLogText, PlainReaderStopsWhereItsTextEnds)
{
    const std::string line =
        R"({"t":1700000000.125,"model":"large-v3","device":"cuda","proc_s":0.8,"audio_s":4.25,"words":123})";
    // After the line come the digits "4567", so reading past a cut just after "123" would see a
    // longer count.
    const std::string followed = line + "4567\n" + line;
    for (std::size_t length = 0; length <= line.size(); ++length) {
        SCOPED_TRACE(length);
        // alone holds exactly length bytes in its padded buffer. The view into followed ends at
        // the same length, but real bytes continue after it.
        PaddedText alone{length};
        std::memcpy(alone.bytes.get(), line.data(), length);
        LineFields from_alone;
        LineFields from_followed;
        const PlainReading read_alone = read_plain_line(alone.text(), 0, from_alone);
        const PlainReading read_followed = read_plain_line({followed.data(), length}, 0, from_followed);
        // Both readings must agree on what was found; length and fields are compared only when
        // both found a row.
        ASSERT_EQ(read_followed.found, read_alone.found);
        if (read_alone.found != PlainLine::row)
            continue;
        EXPECT_EQ(read_followed.length, read_alone.length);
        EXPECT_EQ(from_followed.words, from_alone.words);
        EXPECT_EQ(from_followed.device, from_alone.device);
    }
    // Cut after the count's first digit, the line has no end: not a row.
    LineFields fields;
    // In followed the bytes after the cut are "23}", which would complete the number if the reader
    // looked past its text.
    EXPECT_EQ(read_plain_line({followed.data(), line.size() - 3}, 0, fields).found, PlainLine::unsure);
}

// ---------------------------------------------------------------------------
// The file

TEST(PerformanceLogFile, Location)
{
    struct PathCase {
        const char* name;
        const char* xdg_state_home;
        const char* home;
        const char* expected;
    };
    // A trailing slash is not doubled. An empty, unset or non-UTF-8 state home falls back to
    // HOME/.local/state. With no usable HOME the path starts at "/".
    const PathCase cases[] = {
        {"state home set", "/var/state", "/home/ada", "/var/state/murmel/performance.jsonl"},
        {"state home with a slash", "/var/state/", "/home/ada", "/var/state/murmel/performance.jsonl"},
        {"state home empty", "", "/home/ada", "/home/ada/.local/state/murmel/performance.jsonl"},
        {"state home unset", nullptr, "/home/ada", "/home/ada/.local/state/murmel/performance.jsonl"},
        {"state home not UTF-8", "/var/\xff", "/home/ada", "/home/ada/.local/state/murmel/performance.jsonl"},
        {"no home either", nullptr, nullptr, "/.local/state/murmel/performance.jsonl"},
        {"home not UTF-8", "", "/home/\xff", "/.local/state/murmel/performance.jsonl"},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(performance_log_path(c.xdg_state_home, c.home).string(), c.expected);
    }
}

TEST(PerformanceLogFile, MissingOrUnreadableFilesAreEmptyLogs)
{
    TemporaryDirectory directory;
    EXPECT_TRUE(read_performance_log_at(directory.path() / "missing.jsonl", 0).empty());
    // Reading a directory as a file gives an empty log, not an error.
    EXPECT_TRUE(read_performance_log_at(directory.path(), 0).empty());   // a directory
    const std::filesystem::path empty = directory.write("empty.jsonl", "");
    EXPECT_TRUE(read_performance_log_at(empty, 0).empty());

    // The second line has no line end and is still read. Cutoff 1.5 keeps only t 2.
    const std::filesystem::path log = directory.write("log.jsonl", "{\"t\":1,\"proc_s\":1}\n[2,null,null,1,null,null]");
    EXPECT_EQ(read_performance_log_at(log, 0), (std::vector<PerfRow>{row(1, 1), row(2, 1)}));
    EXPECT_EQ(read_performance_log_at(log, 1.5), (std::vector<PerfRow>{row(2, 1)}));
}

TEST(PerformanceLogFile, WindowCountsBackFromNow)
{
    TemporaryDirectory directory;
    // Far past, just before 1970, and far future: what the clock says now
    // cannot change which rows a window keeps.
    directory.write("state/murmel/performance.jsonl",
                    "{\"t\":1000,\"proc_s\":1}\n{\"t\":-1,\"proc_s\":2}\n{\"t\":1e12,\"proc_s\":3}\n");
    directory.write("home/.local/state/murmel/performance.jsonl", "{\"t\":1e12,\"proc_s\":4}\n");
    ScopedEnvironment home{"HOME", (directory.path() / "home").c_str()};
    auto processing_times = [](std::optional<double> window) {
        std::vector<double> times;
        for (const PerfRow& each : read_performance_log(window))
            times.push_back(each.proc_s);
        return times;
    };
    {
        ScopedEnvironment state{"XDG_STATE_HOME", (directory.path() / "state").c_str()};
        // With no window, t -1 is dropped while 1000 and 1e12 stay. A one-hour window keeps only
        // 1e12. The present time is far below 1e11, so now - 1e11 lies below -1 and all three rows
        // are kept.
        EXPECT_EQ(processing_times(std::nullopt), (std::vector<double>{1, 3}));
        EXPECT_EQ(processing_times(3600), (std::vector<double>{3}));
        EXPECT_EQ(processing_times(1e11), (std::vector<double>{1, 2, 3}));
    }
    // An empty or unset XDG_STATE_HOME falls back to HOME's file, which holds only proc_s 4.
    for (const char* state_home : {"", static_cast<const char*>(nullptr)}) {
        ScopedEnvironment state{"XDG_STATE_HOME", state_home};
        EXPECT_EQ(processing_times(std::nullopt), (std::vector<double>{4}));
    }
}


// ---------------------------------------------------------------------------
// Rows with their configurations kept once

// Lines from a few configurations, some named alike but not the same (a
// missing model beside an empty one, a NUL inside a text), in an order
// that changes every line, over a megabyte so that the halves read apart
// are joined, with every eleventh line cut short.
std::string lines_of_configurations(std::size_t count)
{
    // Eight pairs, all different as written. Index + index / 8 shifts the pattern by one every
    // eight lines: indices 0 to 7 take names 0 to 7, and index 8 takes name 1.
    static constexpr const char* NAMES[] = {
        R"("model":"large-v3","device":"cuda")", R"("model":"tiny","device":"cpu")",
        R"("device":"cuda")",                    R"("model":"","device":"cuda")",
        R"("model":null,"device":null)",         R"("model":"a\u0000b","device":"cpu")",
        R"("model":"a","device":"\u0000bcpu")", R"("model":"large-v3","device":"cpu")",
    };
    std::string text;
    for (std::size_t index = 0; index < count; ++index) {
        // audio_s cycles through 0 to 16, so rows sharing a configuration still differ in their
        // values.
        std::string line = "{\"t\":" + std::to_string(index) + "," + NAMES[(index + index / 8) % 8] +
                           ",\"proc_s\":0.5,\"audio_s\":" + std::to_string(index % 17) + "}";
        // Halving removes the closing brace, so every such line is left as an unclosed object.
        if (index % 11 == 5)
            line.resize(line.size() / 2);
        text += line + "\n";
    }
    return text;
}

TEST(PerformanceLogRows, EachConfigurationIsKeptOnce)
{
    TemporaryDirectory directory;
    struct Case {
        const char* name;
        std::size_t lines;
        double cutoff;
    };
    const Case cases[] = {
        {"a small log", 200, 0},
        {"a log read in two halves", 30000, 0},
        {"the same from the middle on", 30000, 15000},
        {"a cutoff after every line", 30000, 1e9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = lines_of_configurations(c.lines);
        const std::filesystem::path log = directory.write("log.jsonl", text);
        const PerfRows rows = read_performance_log_rows_at(log, c.cutoff);
        const std::vector<PerfRow> expanded = rows.expanded();
        // The interned rows, once expanded, must equal both the file reader's rows and the text
        // parser's rows.
        EXPECT_EQ(expanded, read_performance_log_at(log, c.cutoff));
        EXPECT_EQ(expanded, parse_performance_log(text, c.cutoff));
        // Every configuration named once, and each one a row names.
        std::vector<bool> named(rows.configurations.size());
        for (const InternedRow& row : rows.rows) {
            ASSERT_LT(row.configuration, rows.configurations.size());
            named[row.configuration] = true;
        }
        EXPECT_TRUE(std::ranges::all_of(named, [](bool each) { return each; }));
        for (std::size_t first = 0; first < rows.configurations.size(); ++first)
            for (std::size_t second = first + 1; second < rows.configurations.size(); ++second)
                EXPECT_NE(rows.configurations[first], rows.configurations[second]) << first << " and " << second;
        // All eight pairs occur in each log, but a cutoff of 1e9 lies past every t, so no row and
        // no configuration remains.
        EXPECT_EQ(rows.configurations.size(), c.cutoff > 1e6 ? 0u : 8u);
        // Rows before the cutoff are left out, the others all there.
        std::size_t expected = 0;
        for (std::size_t index = 0; index < c.lines; ++index)
            expected += index % 11 != 5 && static_cast<double>(index) >= c.cutoff;
        EXPECT_EQ(expanded.size(), expected);
    }
}

// Whether every page of [start, start + length) is mapped. It allocates
// nothing: an allocation could be mapped where a block was just let go.
bool mapped(const void* start, std::size_t length)
{
    // One status byte per page, so at most 4096 pages can be checked; a longer range is reported
    // as unmapped.
    std::array<unsigned char, 4096> resident;
    if (length > resident.size() * 4096)
        return false;
    // Only ENOMEM, which mincore reports when part of the range is not mapped, counts as unmapped.
    return ::mincore(const_cast<void*>(start), length, resident.data()) == 0 || errno != ENOMEM;
}

TEST(LargeBuffers, AreWholeHugePagesFromAHugePagesStart)
{
    // The kernel backs only whole aligned 2 MiB stretches of a mapping with
    // huge pages: a block that is not one faults in 4 KiB at a time.
    for (std::size_t length : {std::size_t{1 << 20} - 8, std::size_t{1 << 20}, std::size_t{1'300'000},
                               std::size_t{2 << 20}, std::size_t{(2 << 20) + 8}, std::size_t{5'000'000}}) {
        SCOPED_TRACE(length);
        HugePageAllocator<char> allocator;
        char* block = allocator.allocate(length);
        std::memset(block, 1, length);
        // Blocks below HUGE_PAGE_BUFFER_BYTES are only written and freed, with no check on their
        // placement.
        if (length < HUGE_PAGE_BUFFER_BYTES) {
            allocator.deallocate(block, length);
            continue;
        }
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % HUGE_PAGE_BYTES, 0u);
        // The block is checked as its length rounded up to whole huge pages, which must all be
        // mapped while the block is held.
        const std::size_t whole = whole_huge_pages(length);
        EXPECT_EQ(whole % HUGE_PAGE_BYTES, 0u);
        EXPECT_GE(whole, length);
        EXPECT_TRUE(mapped(block, whole));
        allocator.deallocate(block, length);
        // After deallocate, the whole rounded range must be unmapped, not just the requested
        // length.
        EXPECT_FALSE(mapped(block, whole));
    }
}

}  // namespace
