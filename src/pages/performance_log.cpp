#include "performance_log.hh"

#include "huge_pages.hh"
#include "performance_log_lines.hh"
#include "performance_log_plain_lines.hh"

#include <glib.h>
#include <simdjson.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

namespace murmel {

namespace {

namespace ondemand = simdjson::ondemand;

// The keys of a line, in the order of the array form.
enum class Key { t, model, device, proc_s, audio_s, words, unknown };
constexpr std::size_t KEY_COUNT = 6;

Key key_of(std::string_view key)
{
    switch (key.size()) {
    case 1:
        return key[0] == 't' ? Key::t : Key::unknown;
    case 5:
        if (key == "model")
            return Key::model;
        return key == "words" ? Key::words : Key::unknown;
    case 6:
        if (key == "device")
            return Key::device;
        return key == "proc_s" ? Key::proc_s : Key::unknown;
    case 7:
        return key == "audio_s" ? Key::audio_s : Key::unknown;
    default:
        return Key::unknown;
    }
}

// Whether `token` is written as a JSON number, whatever its size.
bool is_json_number(std::string_view token)
{
    auto digits = [&token] {
        const std::size_t count = std::min(token.find_first_not_of("0123456789"), token.size());
        token.remove_prefix(count);
        return count;
    };
    if (token.starts_with('-'))
        token.remove_prefix(1);
    if (token.starts_with('0'))
        token.remove_prefix(1);
    else if (digits() == 0)
        return false;
    if (token.starts_with('.')) {
        token.remove_prefix(1);
        if (digits() == 0)
            return false;
    }
    if (token.starts_with('e') || token.starts_with('E')) {
        token.remove_prefix(1);
        if (token.starts_with('+') || token.starts_with('-'))
            token.remove_prefix(1);
        if (digits() == 0)
            return false;
    }
    return token.empty();
}

bool is_json_null(ondemand::value& value)
{
    bool null = false;
    return !value.is_null().get(null) && null;
}

// Any JSON value, read through so that its syntax is checked: the values of
// keys the log does not use must still be valid JSON.
bool skip_value(ondemand::value value)
{
    ondemand::json_type type;
    if (value.type().get(type))
        return false;
    switch (type) {
    case ondemand::json_type::array: {
        ondemand::array array;
        if (value.get_array().get(array))
            return false;
        for (auto element : array) {
            ondemand::value inner;
            if (std::move(element).get(inner) || !skip_value(inner))
                return false;
        }
        return true;
    }
    case ondemand::json_type::object: {
        ondemand::object object;
        if (value.get_object().get(object))
            return false;
        for (auto field : object) {
            std::string_view key;
            if (field.unescaped_key(true).get(key))
                return false;
            ondemand::value inner;
            if (field.value().get(inner) || !skip_value(inner))
                return false;
        }
        return true;
    }
    case ondemand::json_type::number: {
        ondemand::number number;
        simdjson::error_code error = value.get_number().get(number);
        // Integers beyond 64 bits and numbers beyond the range of a double
        // (1e400) are valid JSON all the same.
        if (error == simdjson::NUMBER_ERROR) {
            const std::string_view token = value.raw_json_token();   // with the spaces after it
            const std::size_t last = token.find_last_not_of(" \t\n\r");
            return last != token.npos && is_json_number(token.substr(0, last + 1));
        }
        return error == simdjson::SUCCESS || error == simdjson::BIGINT_ERROR;
    }
    case ondemand::json_type::string: {
        // A lone surrogate escape ("\ud800") is valid JSON too.
        std::string_view text;
        return !value.get_string(true).get(text);
    }
    case ondemand::json_type::boolean: {
        bool flag;
        return !value.get_bool().get(flag);
    }
    case ondemand::json_type::null:
        return is_json_null(value);
    default:
        return false;
    }
}

bool read_number(ondemand::value& value, double& out)
{
    return !value.get_double().get(out) && std::isfinite(out);
}

bool read_optional_number(ondemand::value& value, std::optional<double>& out)
{
    ondemand::json_type type;
    if (value.type().get(type))
        return false;
    if (type == ondemand::json_type::null)
        return is_json_null(value);
    double number = 0;
    if (!read_number(value, number))
        return false;
    out = number;
    return true;
}

// The text stays in the parser's buffer until the next line.
bool read_optional_text(ondemand::value& value, std::optional<std::string_view>& out)
{
    ondemand::json_type type;
    if (value.type().get(type))
        return false;
    if (type == ondemand::json_type::null)
        return is_json_null(value);
    std::string_view text;
    if (type != ondemand::json_type::string || value.get_string().get(text))
        return false;
    out = text;
    return true;
}

// A count written as a plain integer: 12.0, 1e3 and -1 are not counts.
bool read_optional_count(ondemand::value& value, std::optional<std::uint64_t>& out)
{
    ondemand::json_type type;
    if (value.type().get(type))
        return false;
    if (type == ondemand::json_type::null)
        return is_json_null(value);
    ondemand::number number;
    if (type != ondemand::json_type::number || value.get_number().get(number))
        return false;
    switch (number.get_number_type()) {
    case ondemand::number_type::signed_integer:
        if (number.get_int64() < 0)
            return false;
        out = static_cast<std::uint64_t>(number.get_int64());
        return true;
    case ondemand::number_type::unsigned_integer:
        out = number.get_uint64();
        return true;
    default:
        return false;
    }
}

// Reads one value of the line into `line`; t and proc_s are required and are
// checked by the caller. A time before `cutoff` ends the line's reading: the
// line is dropped whatever follows.
bool read_field(Key key, ondemand::value& value, double cutoff, LineFields& line)
{
    switch (key) {
    case Key::t:
        return read_number(value, line.t) && line.t >= cutoff;
    case Key::model:
        return read_optional_text(value, line.model);
    case Key::device:
        return read_optional_text(value, line.device);
    case Key::proc_s:
        return read_number(value, line.proc_s);
    case Key::audio_s:
        return read_optional_number(value, line.audio_s);
    case Key::words:
        return read_optional_count(value, line.words);
    case Key::unknown:
        return skip_value(value);
    }
    return false;
}

bool read_object_line(ondemand::object object, double cutoff, LineFields& line)
{
    std::bitset<KEY_COUNT> seen;
    for (auto field_result : object) {
        ondemand::field field;
        if (std::move(field_result).get(field))
            return false;
        // Keys written with escapes are compared by their meaning.
        std::string_view key = field.escaped_key();
        if (key.find('\\') != std::string_view::npos && field.unescaped_key(true).get(key))
            return false;
        Key which = key_of(key);
        if (which != Key::unknown) {
            auto index = static_cast<std::size_t>(which);
            if (seen.test(index))
                return false;
            seen.set(index);
        }
        if (!read_field(which, field.value(), cutoff, line))
            return false;
    }
    return seen.test(static_cast<std::size_t>(Key::t)) && seen.test(static_cast<std::size_t>(Key::proc_s));
}

bool read_array_line(ondemand::array array, double cutoff, LineFields& line)
{
    std::size_t index = 0;
    for (auto element : array) {
        ondemand::value value;
        if (index == KEY_COUNT || std::move(element).get(value) ||
            !read_field(static_cast<Key>(index), value, cutoff, line))
            return false;
        ++index;
    }
    return index == KEY_COUNT;
}

// Reads one trimmed, non-empty line into `line`; `capacity` counts the
// readable bytes from its start, padding included. False for a bad line
// and for one from before `cutoff`.
bool parse_line(ondemand::parser& parser, std::string_view text, std::size_t capacity, double cutoff,
                LineFields& line)
{
    // simdjson would skip a byte-order mark; in the middle of a log it is text.
    if (text.starts_with("\xEF\xBB\xBF"))
        return false;
    ondemand::document document;
    if (parser.iterate(text.data(), text.size(), capacity).get(document))
        return false;
    ondemand::json_type type;
    if (document.type().get(type))
        return false;
    bool complete = false;
    if (type == ondemand::json_type::object) {
        ondemand::object object;
        complete = !document.get_object().get(object) && read_object_line(object, cutoff, line);
    } else if (type == ondemand::json_type::array) {
        ondemand::array array;
        complete = !document.get_array().get(array) && read_array_line(array, cutoff, line);
    }
    return complete && document.at_end();
}

// The length of the Unicode white space character that ends `text`, or 0.
std::size_t trailing_space_length(std::string_view text)
{
    auto ends_with = [text](std::string_view tail) { return text.ends_with(tail); };
    unsigned char last = static_cast<unsigned char>(text.back());
    if (last == ' ' || (last >= '\t' && last <= '\r'))
        return 1;
    if (last < 0x80)
        return 0;
    if (ends_with("\u0085") || ends_with("\u00A0"))
        return 2;
    if (text.size() < 3)
        return 0;
    std::string_view tail = text.substr(text.size() - 3);
    if (tail == "\u1680" || tail == "\u2028" || tail == "\u2029" || tail == "\u202F" || tail == "\u205F" ||
        tail == "\u3000")
        return 3;
    return tail.starts_with("\xE2\x80") && last >= 0x80 && last <= 0x8A ? 3 : 0;   // U+2000…U+200A
}

// The length of the Unicode white space character that starts `text`, or 0.
std::size_t leading_space_length(std::string_view text)
{
    unsigned char first = static_cast<unsigned char>(text.front());
    if (first == ' ' || (first >= '\t' && first <= '\r'))
        return 1;
    if (first < 0x80)
        return 0;
    if (text.starts_with("\u0085") || text.starts_with("\u00A0"))
        return 2;
    for (std::string_view space : {"\u1680", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"})
        if (text.starts_with(space))
            return 3;
    if (text.size() >= 3 && text.starts_with("\xE2\x80")) {
        unsigned char third = static_cast<unsigned char>(text[2]);
        if (third >= 0x80 && third <= 0x8A)
            return 3;
    }
    return 0;
}

std::string_view trim_unicode_space(std::string_view line)
{
    while (!line.empty())
        if (std::size_t length = leading_space_length(line))
            line.remove_prefix(length);
        else
            break;
    while (!line.empty())
        if (std::size_t length = trailing_space_length(line))
            line.remove_suffix(length);
        else
            break;
    return line;
}

// A key that tells configurations apart, also a missing model from an
// empty one and texts with a NUL in them.
void configuration_key(std::optional<std::string_view> model, std::optional<std::string_view> device,
                       std::string& key)
{
    key.clear();
    for (const std::optional<std::string_view>& text : {model, device}) {
        if (!text) {
            key += '-';
            continue;
        }
        key += '+';
        key += std::to_string(text->size());
        key += ':';
        key += *text;
    }
}

// Each configuration a log names gets its place in the rows' list once.
class ConfigurationPlaces {
public:
    // Those already in `configurations` keep their places.
    explicit ConfigurationPlaces(std::vector<RowConfiguration>& configurations) : configurations_{configurations}
    {
        for (std::size_t place = COMPARED_CONFIGURATIONS; place < configurations_.size(); ++place) {
            configuration_key(text_of(configurations_[place].model), text_of(configurations_[place].device), key_);
            places_.try_emplace(key_, static_cast<std::uint32_t>(place));
        }
    }

    std::uint32_t place_of(std::optional<std::string_view> model, std::optional<std::string_view> device)
    {
        // A log names a handful of configurations: they are compared as
        // they are, the last one first, before a key is made.
        if (last_ < configurations_.size() && same(configurations_[last_].model, model) &&
            same(configurations_[last_].device, device))
            return last_;
        const std::size_t compared = std::min(configurations_.size(), COMPARED_CONFIGURATIONS);
        for (std::uint32_t place = 0; place < compared; ++place)
            if (same(configurations_[place].model, model) && same(configurations_[place].device, device)) {
                last_ = place;
                return place;
            }
        configuration_key(model, device, key_);
        auto [found, added] = places_.try_emplace(key_, static_cast<std::uint32_t>(configurations_.size()));
        if (added)
            configurations_.push_back({.model = model ? std::optional<std::string>{*model} : std::nullopt,
                                       .device = device ? std::optional<std::string>{*device} : std::nullopt});
        last_ = found->second;
        return last_;
    }

    static std::optional<std::string_view> text_of(const std::optional<std::string>& text)
    {
        return text ? std::optional<std::string_view>{*text} : std::nullopt;
    }

private:
    static bool same(const std::optional<std::string>& kept, std::optional<std::string_view> read)
    {
        return kept.has_value() == read.has_value() && (!kept || *kept == *read);
    }

    static constexpr std::size_t COMPARED_CONFIGURATIONS = 16;

    std::vector<RowConfiguration>& configurations_;
    std::unordered_map<std::string, std::uint32_t> places_;
    std::string key_;   // kept for its capacity
    std::uint32_t last_ = 0;
};

InternedRow row_of(const LineFields& fields, ConfigurationPlaces& places)
{
    return {.t = fields.t,
            .proc_s = fields.proc_s,
            .audio_s = fields.audio_s,
            .words = fields.words,
            .configuration = places.place_of(fields.model, fields.device)};
}

// A stretch of a log long enough to tell how many rows the rest holds.
constexpr std::size_t ROWS_ESTIMATED_AFTER_BYTES = 1 << 16;

// The rows of the lines of text[begin, end) whose `t` is at least `cutoff`.
// `text` is followed by SIMDJSON_PADDING readable bytes. Only kept rows take
// memory: a log of blank or bad lines, or of old ones, costs none. The rows
// of `bytes_joined_later` more bytes will be appended to them.
PerfRows parse_lines(std::string_view text, std::size_t begin, std::size_t end, double cutoff, LineReading reading,
                     std::size_t bytes_joined_later = 0)
{
    const char* const end_of_buffer = text.data() + text.size() + simdjson::SIMDJSON_PADDING;
    ondemand::parser parser;
    PerfRows rows;
    ConfigurationPlaces places{rows.configurations};
    std::size_t start = begin;
    bool room_made = false;
    while (start < end) {
        // Grown a step at a time, a large log's rows were copied over and
        // over into memory touched for the first time, which cost more than
        // reading them. Once the first stretch is read, room is made for
        // the rows the rest holds at its rate (a little more), so the list
        // grows once; a log whose first stretch keeps nothing gets none.
        if (!room_made && start - begin >= ROWS_ESTIMATED_AFTER_BYTES) {
            room_made = true;
            const double rows_per_byte = static_cast<double>(rows.rows.size()) / static_cast<double>(start - begin);
            const auto bytes_left = static_cast<double>(end - start + bytes_joined_later);
            rows.rows.reserve(rows.rows.size() + static_cast<std::size_t>(rows_per_byte * bytes_left * 1.05));
        }
        if (text[start] == '\n') {   // an empty line
            ++start;
            continue;
        }
        // The service's own lines are read to their end by the plain
        // reader; only other lines are looked for their newline first.
        const std::string_view rest = text.substr(start, end - start);
        LineFields fields;
        const PlainReading plain =
            reading == LineReading::plain_first ? read_plain_line(rest, cutoff, fields) : PlainReading{};
        if (plain.found == PlainLine::row) {
            rows.rows.push_back(row_of(fields, places));
            start += plain.length + 1;
            continue;
        }
        const std::size_t length = std::min(rest.find('\n'), rest.size());
        // A "\r" before the "\n" is white space and goes with the trimming.
        const std::string_view line = trim_unicode_space(rest.substr(0, length));
        start += length + 1;
        if (plain.found == PlainLine::dropped || line.empty())
            continue;
        fields = {};
        if (parse_line(parser, line, static_cast<std::size_t>(end_of_buffer - line.data()), cutoff, fields))
            rows.rows.push_back(row_of(fields, places));
    }
    // Far fewer rows than the first stretch promised: the room goes back.
    if (bytes_joined_later == 0 && rows.rows.capacity() > 2 * rows.rows.size() + ROWS_ESTIMATED_AFTER_BYTES / 64)
        rows.rows.shrink_to_fit();
    return rows;
}

// Logs from this size on are read and parsed by two threads.
constexpr std::size_t PARALLEL_READ_BYTES = 1 << 20;

double now_in_unix_seconds()
{
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0)
        return 0;
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - whole);
    return static_cast<double>(whole.count()) + static_cast<double>(nanoseconds.count()) / 1e9;
}

bool usable_text(const char* value)
{
    return value != nullptr && g_utf8_validate(value, -1, nullptr);
}

}  // namespace

std::filesystem::path performance_log_path(const char* xdg_state_home, const char* home)
{
    std::filesystem::path state_directory;
    if (usable_text(xdg_state_home) && *xdg_state_home != '\0')
        state_directory = xdg_state_home;
    else
        state_directory = std::string{usable_text(home) ? home : ""} + "/.local/state";
    return state_directory / "murmel" / "performance.jsonl";
}

std::vector<PerfRow> parse_performance_log(std::string_view text, double cutoff)
{
    PaddedText copy{text.size()};
    std::memcpy(copy.bytes.get(), text.data(), text.size());
    if (!is_utf8(copy.text()))
        return {};
    HelperThread helper;
    return parse_padded_lines(copy.text(), cutoff, helper).expanded();
}

std::vector<PerfRow> read_performance_log_at(const std::filesystem::path& path, double cutoff)
{
    return read_performance_log_rows_at(path, cutoff).expanded();
}

PerfRows read_performance_log_rows_at(const std::filesystem::path& path, double cutoff)
{
    std::optional<OpenLog> log = open_log(path);
    if (!log)
        return {};
    HelperThread helper;
    std::optional<PaddedText> file = read_log_bytes(*log, 0, helper);
    if (!file || !is_utf8(file->text()))
        return {};
    return parse_padded_lines(file->text(), cutoff, helper);
}

std::filesystem::path performance_log_path_from_environment()
{
    return performance_log_path(g_getenv("XDG_STATE_HOME"), g_getenv("HOME"));
}

double window_cutoff(std::optional<double> window)
{
    return window ? now_in_unix_seconds() - *window : 0.0;
}

std::vector<PerfRow> read_performance_log(std::optional<double> window)
{
    return read_performance_log_at(performance_log_path_from_environment(), window_cutoff(window));
}

PaddedText::PaddedText(std::size_t length) : size{length}
{
    const std::size_t padded = length + simdjson::SIMDJSON_PADDING;
    bytes = std::unique_ptr<char[], ReleaseText>{HugePageAllocator<char>{}.allocate(padded), ReleaseText{padded}};
    std::memset(bytes.get() + length, 0, simdjson::SIMDJSON_PADDING);
}

void PaddedText::shrink_to(std::size_t length)
{
    size = length;
    std::memset(bytes.get() + length, 0, simdjson::SIMDJSON_PADDING);
}

bool is_utf8(std::string_view text)
{
    return simdjson::validate_utf8(text.data(), text.size());
}

PerfRows parse_padded_lines(std::string_view text, double cutoff, HelperThread& helper, LineReading reading)
{
    // Lines stand alone: a large log is read in two halves at once, the
    // second on the helper thread, each into rows of its own.
    const std::size_t middle = text.size() >= PARALLEL_READ_BYTES ? text.find('\n', text.size() / 2) : text.npos;
    if (middle == text.npos)
        return parse_lines(text, 0, text.size(), cutoff, reading);
    PerfRows first_half;
    PerfRows second_half;
    // The first half's rows make room for the second's, appended to them.
    helper.run_both([&] { first_half = parse_lines(text, 0, middle, cutoff, reading, text.size() - middle); },
                    [&] { second_half = parse_lines(text, middle + 1, text.size(), cutoff, reading); });
    first_half.append(std::move(second_half));
    if (first_half.rows.capacity() > 2 * first_half.rows.size() + ROWS_ESTIMATED_AFTER_BYTES / 64)
        first_half.rows.shrink_to_fit();
    return first_half;
}

PerfRow PerfRows::expanded(const InternedRow& row) const
{
    const RowConfiguration& configuration = configurations[row.configuration];
    return {.t = row.t,
            .model = configuration.model,
            .device = configuration.device,
            .proc_s = row.proc_s,
            .audio_s = row.audio_s,
            .words = row.words};
}

std::vector<PerfRow> PerfRows::expanded() const
{
    std::vector<PerfRow> all;
    all.reserve(rows.size());
    for (const InternedRow& row : rows)
        all.push_back(expanded(row));
    return all;
}

void PerfRows::append(PerfRows&& later)
{
    if (rows.empty() && configurations.empty()) {
        *this = std::move(later);
        return;
    }
    // The later rows' configurations by their place here.
    ConfigurationPlaces places{configurations};
    std::vector<std::uint32_t> place_here;
    place_here.reserve(later.configurations.size());
    for (const RowConfiguration& configuration : later.configurations)
        place_here.push_back(places.place_of(ConfigurationPlaces::text_of(configuration.model),
                                             ConfigurationPlaces::text_of(configuration.device)));
    rows.reserve(rows.size() + later.rows.size());
    for (InternedRow row : later.rows) {
        row.configuration = place_here[row.configuration];
        rows.push_back(row);
    }
    later = {};
}

std::optional<OpenLog> open_log(const std::filesystem::path& path)
{
    OpenLog log;
    log.descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (log.descriptor < 0)
        return std::nullopt;
    struct stat status {};
    if (::fstat(log.descriptor, &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    log.device = status.st_dev;
    log.inode = status.st_ino;
    log.size = static_cast<std::size_t>(status.st_size);
    return log;
}

OpenLog::~OpenLog()
{
    if (descriptor >= 0)
        ::close(descriptor);
}

OpenLog::OpenLog(OpenLog&& other) noexcept
    : descriptor{std::exchange(other.descriptor, -1)}, device{other.device}, inode{other.inode}, size{other.size}
{
}

std::optional<std::size_t> read_at(const OpenLog& log, char* into, std::size_t offset, std::size_t length)
{
    std::size_t filled = 0;
    while (filled < length) {
        ssize_t count = ::pread(log.descriptor, into + filled, length - filled, static_cast<off_t>(offset + filled));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return std::nullopt;
        if (count == 0)
            break;
        filled += static_cast<std::size_t>(count);
    }
    return filled;
}

std::optional<PaddedText> read_log_bytes(const OpenLog& log, std::size_t offset, HelperThread& helper)
{
    // The service may append while we read: what came after the size seen
    // when the file was opened waits for the next read.
    const std::size_t length = log.size > offset ? log.size - offset : 0;
    PaddedText bytes{length};
    if (length < PARALLEL_READ_BYTES) {
        const std::optional<std::size_t> filled = read_at(log, bytes.bytes.get(), offset, length);
        if (!filled)
            return std::nullopt;
        bytes.shrink_to(*filled);
        return bytes;
    }
    // Copying a large log and first touching the buffer take as long as
    // parsing a good part of it: the second half is read on the helper.
    const std::size_t half = length / 2;
    std::optional<std::size_t> first;
    std::optional<std::size_t> second;
    helper.run_both([&] { first = read_at(log, bytes.bytes.get(), offset, half); },
                    [&] { second = read_at(log, bytes.bytes.get() + half, offset + half, length - half); });
    if (!first || !second)
        return std::nullopt;
    // A file that shrank meanwhile ends where the first gap is.
    bytes.shrink_to(*first < half ? *first : half + *second);
    return bytes;
}

}  // namespace murmel
