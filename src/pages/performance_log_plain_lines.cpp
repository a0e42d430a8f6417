#include "performance_log_plain_lines.hh"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <string>
#include <iterator>
#include <system_error>

namespace murmel {

namespace {

// Most of a line's bytes are digits, the letters of its texts and its keys:
// the reader takes them eight at a time, as one word.

constexpr std::uint64_t EVERY_BYTE = 0x0101010101010101;
constexpr std::uint64_t HIGH_BITS = 0x8080808080808080;

// The eight bytes at `at` as one word, the first byte lowest.
[[gnu::always_inline]] inline std::uint64_t word_at(const char* at)
{
    std::uint64_t word = 0;
    std::memcpy(&word, at, sizeof word);
    if constexpr (std::endian::native == std::endian::big)
        word = __builtin_bswap64(word);
    return word;
}

// The first byte with a bit set in `marks` (not 0). Of the marks below,
// only the lowest is sure: the ones above it may come from a borrow.
[[gnu::always_inline]] inline std::size_t first_marked(std::uint64_t marks)
{
    return static_cast<std::size_t>(std::countr_zero(marks)) / 8;
}

// Marks the bytes equal to `byte`.
constexpr std::uint64_t bytes_equal(std::uint64_t word, unsigned char byte)
{
    const std::uint64_t zero_where_equal = word ^ (EVERY_BYTE * byte);
    return (zero_where_equal - EVERY_BYTE) & ~zero_where_equal & HIGH_BITS;
}

// Marks the bytes below `limit`, which is at most 0x80.
constexpr std::uint64_t bytes_below(std::uint64_t word, unsigned char limit)
{
    return (word - EVERY_BYTE * limit) & ~word & HIGH_BITS;
}

// How many of the word's bytes, from its first, are ASCII digits.
[[gnu::always_inline]] inline std::size_t leading_digits(std::uint64_t word)
{
    // A digit's high half is 3, and stays 3 when 6 is added. A byte above
    // 0xF9 carries into the next, but it is no digit itself, so the first
    // byte that is not one is found all the same.
    constexpr std::uint64_t HIGH_HALVES = 0xF0F0F0F0F0F0F0F0;
    constexpr std::uint64_t DIGIT_HIGH_HALVES = 0x3030303030303030;
    const std::uint64_t not_digits =
        ((word & HIGH_HALVES) ^ DIGIT_HIGH_HALVES) | (((word + 6 * EVERY_BYTE) & HIGH_HALVES) ^ DIGIT_HIGH_HALVES);
    return not_digits == 0 ? 8 : first_marked(not_digits);
}

// The value of the first `count` (1 to 8) bytes of `word`, all digits.
[[gnu::always_inline]] inline std::uint64_t digits_value(std::uint64_t word, std::size_t count)
{
    // Moved to the top, the digits have zeros before them and what came
    // after them falls out; then pairs, fours and eights of digits are
    // joined in three multiplications.
    std::uint64_t value = (word - 0x3030303030303030) << (8 * (8 - count));
    value = value * 10 + (value >> 8);
    constexpr std::uint64_t PAIRS = 0x000000FF000000FF;
    return (((value & PAIRS) * (100 + (1000000ULL << 32))) + (((value >> 16) & PAIRS) * (1 + (10000ULL << 32)))) >>
           32;
}

// A word's first `count` bytes.
constexpr std::uint64_t bytes_mask(std::size_t count)
{
    return count >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * count)) - 1;
}

// A literal of up to 16 bytes as the two words word_at reads from it, with
// the bytes of each that belong to it.
struct Words {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    std::uint64_t first_mask = 0;
    std::uint64_t second_mask = 0;
    std::size_t length = 0;
};

consteval Words words_of(std::string_view text)
{
    if (text.size() > 16)
        throw "a literal of more than two words";   // no constant: the build stops
    const std::size_t length = text.size();
    Words words{.first_mask = bytes_mask(length),
                .second_mask = length > 8 ? bytes_mask(length - 8) : 0,
                .length = length};
    for (std::size_t index = 0; index < length; ++index)
        (index < 8 ? words.first : words.second) |= std::uint64_t{static_cast<unsigned char>(text[index])}
                                                    << (8 * (index % 8));
    return words;
}

// Where the service's lines differ: the text before each value. Python's
// json.dumps writes them with its default separators (", " and ": ") or,
// asked to, with compact ones; other spacing is left to the parser.
struct Layout {
    Words before_t;
    Words before_model;
    Words before_device;
    Words before_proc_s;
    Words before_audio_s;
    Words before_words;
};

// The text before `key`'s value: the object's brace or a comma, the quoted
// key and a colon, spaced after the comma and the colon or not at all.
consteval Words before_value(std::string_view key, bool first, bool spaced)
{
    std::string text = first ? "{" : spaced ? ", " : ",";
    text += '"';
    text += key;
    text += spaced ? "\": " : "\":";
    return words_of(text);
}

consteval Layout layout_of(bool spaced)
{
    return {
        .before_t = before_value("t", true, spaced),
        .before_model = before_value("model", false, spaced),
        .before_device = before_value("device", false, spaced),
        .before_proc_s = before_value("proc_s", false, spaced),
        .before_audio_s = before_value("audio_s", false, spaced),
        .before_words = before_value("words", false, spaced),
    };
}

constexpr Layout COMPACT = layout_of(false);
constexpr Layout SPACED = layout_of(true);

// The reader's place lives in a register only if every step is inlined:
// a step of its own would keep it in memory, reloaded after every byte read
// (a byte may alias anything).
class PlainLineReader {
public:
    explicit PlainLineReader(std::string_view text) : begin_{text.data()}, at_{begin_}, end_{begin_ + text.size()} {}

    [[gnu::always_inline]] PlainReading read(double cutoff, LineFields& line)
    {
        const Layout& layout = starts_with(COMPACT.before_t) ? COMPACT : SPACED;
        // The comma ends the time's token: "1e12" is not a 1.
        if (!(take(layout.before_t) && number(line.t) && next_is(',')))
            return {};
        if (!(line.t >= cutoff))
            return {.found = PlainLine::dropped};
        const bool plain =
            take(layout.before_model) && optional(line.model, &PlainLineReader::text) &&
            take(layout.before_device) && optional(line.device, &PlainLineReader::text) &&
            take(layout.before_proc_s) && number(line.proc_s) && take(layout.before_audio_s) &&
            optional(line.audio_s, &PlainLineReader::number) && take(layout.before_words) &&
            optional(line.words, &PlainLineReader::count) && next_is('}');
        if (!plain)
            return {};
        ++at_;
        while (at_ < end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\r'))
            ++at_;
        if (at_ < end_ && *at_ != '\n')
            return {};
        return {.found = PlainLine::row, .length = static_cast<std::size_t>(at_ - begin_)};
    }

private:
    static constexpr std::size_t LONGEST_NUMBER = 24;
    static constexpr std::size_t LONGEST_COUNT = 19;   // below 2^64 whatever the digits

    [[gnu::always_inline]] std::size_t left() const { return static_cast<std::size_t>(end_ - at_); }

    [[gnu::always_inline]] bool next_is(char character) const { return at_ < end_ && *at_ == character; }

    [[gnu::always_inline]] bool starts_with(const Words& words) const
    {
        if (left() < words.length)
            return false;
        // The second word is read past a short literal too (the buffer is
        // padded), and masked out.
        return (((word_at(at_) ^ words.first) & words.first_mask) |
                ((word_at(at_ + 8) ^ words.second) & words.second_mask)) == 0;
    }

    [[gnu::always_inline]] bool take(const Words& words)
    {
        if (!starts_with(words))
            return false;
        at_ += words.length;
        return true;
    }

    [[gnu::always_inline]] bool null() { return take(words_of("null")); }

    // Adds the digits from the reader's place to `value`, which wraps past
    // 19 digits; returns their count.
    [[gnu::always_inline]] std::size_t take_digits(std::uint64_t& value)
    {
        static constexpr std::uint64_t POWERS_OF_TEN[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000,
                                                          100000000};
        const char* const first = at_;
        while (at_ < end_) {
            const std::uint64_t word = word_at(at_);
            const std::size_t count = std::min(leading_digits(word), left());
            if (count == 0)
                break;
            value = value * POWERS_OF_TEN[count] + digits_value(word, count);
            at_ += count;
            if (count < 8)
                break;
        }
        return static_cast<std::size_t>(at_ - first);
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)? : what follows is checked by the next
    // literal. A number of at most 15 digits with at most 22 after the
    // point is its digits divided by a power of ten, both exact as doubles:
    // the one division rounds correctly, as any correct reading of the text
    // does. Longer ones go to from_chars, which rounds correctly too.
    [[gnu::always_inline]] bool number(double& out)
    {
        static constexpr double POWERS_OF_TEN[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        const char* const start = at_;
        const bool negative = at_ < end_ && *at_ == '-';
        at_ += negative ? 1 : 0;
        std::uint64_t digits = 0;
        const char* const whole_part = at_;
        const std::size_t whole_digits = take_digits(digits);
        if (whole_digits == 0 || (whole_digits > 1 && *whole_part == '0'))
            return false;
        std::size_t fraction_digits = 0;
        if (at_ < end_ && *at_ == '.') {
            ++at_;
            fraction_digits = take_digits(digits);
            if (fraction_digits == 0)
                return false;
        }
        if (static_cast<std::size_t>(at_ - start) > LONGEST_NUMBER)
            return false;
        if (whole_digits + fraction_digits <= 15 && fraction_digits < std::size(POWERS_OF_TEN)) {
            const double value = static_cast<double>(digits) / POWERS_OF_TEN[fraction_digits];
            out = negative ? -value : value;
            return true;
        }
        const auto [stop, error] = std::from_chars(start, at_, out);
        return error == std::errc{} && stop == at_;
    }

    // A value read by `value_reader`, or null.
    template<typename Value>
    [[gnu::always_inline]] bool optional(std::optional<Value>& out, bool (PlainLineReader::*value_reader)(Value&))
    {
        if (null())
            return true;
        Value value{};
        if (!(this->*value_reader)(value))
            return false;
        out = value;
        return true;
    }

    // A count: plain digits, no leading zero.
    [[gnu::always_inline]] bool count(std::uint64_t& out)
    {
        const char* const first = at_;
        const std::size_t length = take_digits(out);
        return length > 0 && length <= LONGEST_COUNT && (length == 1 || *first != '0');
    }

    // A text ends at its first quote; a backslash or a control character
    // before it leaves the line to the parser.
    [[gnu::always_inline]] bool text(std::string_view& out)
    {
        if (!next_is('"'))
            return false;
        ++at_;
        const char* const first = at_;
        while (at_ < end_) {
            const std::uint64_t word = word_at(at_);
            const std::uint64_t marks = bytes_equal(word, '"') | bytes_equal(word, '\\') | bytes_below(word, 0x20);
            if (marks != 0) {
                at_ += first_marked(marks);
                break;
            }
            at_ += 8;
        }
        if (at_ >= end_ || *at_ != '"')
            return false;
        out = std::string_view{first, static_cast<std::size_t>(at_ - first)};
        ++at_;
        return true;
    }

    const char* const begin_;
    const char* at_;
    const char* const end_;
};

}  // namespace

PlainReading read_plain_line(std::string_view text, double cutoff, LineFields& line)
{
    return PlainLineReader{text}.read(cutoff, line);
}

}  // namespace murmel
