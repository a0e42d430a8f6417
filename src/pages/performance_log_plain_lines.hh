// The lines the service writes, read without the JSON parser: an object
// with the six keys in the order of the array form, each once, spaced as
// json.dumps spaces them (compactly or with its default separators),
// numbers written without exponent in at most 24 characters, counts as
// plain digits, texts without escapes or control characters. Every line
// read here gives the fields the parser gives (both round numbers
// correctly); anything else is left to the parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace murmel {

// What one line holds, its texts still in the log's buffer.
struct LineFields {
    double t = 0;
    double proc_s = 0;
    std::optional<double> audio_s;
    std::optional<std::uint64_t> words;
    std::optional<std::string_view> model;
    std::optional<std::string_view> device;
};

// What the plain reading of a line found.
enum class PlainLine {
    row,       // the line's fields are read
    dropped,   // a valid time before the cutoff: no reading keeps the line
    unsure,    // not a plain line: the JSON parser decides
};

struct PlainReading {
    PlainLine found = PlainLine::unsure;
    // For a row: the bytes up to the line's newline, or to the end of the
    // text when it has none.
    std::size_t length = 0;
};

// Reads the line that starts `text`; after the object, only spaces, tabs
// and a carriage return may come before the newline. The reader looks at whole words of eight bytes, up to sixteen at
// once: `text` must be followed by at least fifteen readable bytes, as a
// padded buffer's is.
PlainReading read_plain_line(std::string_view text, double cutoff, LineFields& line);

}  // namespace murmel
