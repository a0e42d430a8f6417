#include "dictation_logic.hh"

#include "glib_glue.hh"
#include "time_format.hh"
#include "translation.hh"
#include "white_space.hh"

#include <glib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <format>

namespace murmel {

namespace {

constexpr double TYPING_WORDS_PER_MINUTE = 40;

constexpr std::uint64_t EVERY_BYTE = 0x0101010101010101;
constexpr std::uint64_t HIGH_BITS = 0x8080808080808080;

// The high bit of each byte of eight ASCII bytes that is white space: the
// space, or tab to carriage return. Each sum stays within its byte, as no
// byte is above 0x7F.
std::uint64_t ascii_space_bits(std::uint64_t bytes)
{
    const std::uint64_t from_space = bytes ^ (EVERY_BYTE * ' ');
    const std::uint64_t not_space = ((from_space & ~HIGH_BITS) + ~HIGH_BITS) | from_space;
    const std::uint64_t from_tab = bytes + EVERY_BYTE * (0x80 - '\t');
    const std::uint64_t past_return = bytes + EVERY_BYTE * (0x80 - '\r' - 1);
    return (~not_space | (from_tab & ~past_return)) & HIGH_BITS;
}

}  // namespace

std::uint64_t count_words(std::string_view text)
{
    // Eight bytes at a time while they are ASCII, most of any text: a word
    // starts at each byte that is not space after one that is. A character
    // beyond ASCII is decoded on its own.
    std::uint64_t words = 0;
    bool after_space = true;
    std::size_t offset = 0;
    const std::size_t size = text.size();
    while (offset < size) {
        if (size - offset >= 8) {
            std::uint64_t bytes = 0;
            std::memcpy(&bytes, text.data() + offset, 8);
            if constexpr (std::endian::native == std::endian::big)
                bytes = __builtin_bswap64(bytes);
            if ((bytes & HIGH_BITS) == 0) {
                const std::uint64_t spaces = ascii_space_bits(bytes);
                const std::uint64_t spaces_before = (spaces << 8) | (after_space ? 0x80 : 0);
                // One bit a byte where a word starts, summed into the top
                // byte by a multiplication: std::popcount is a library call
                // on the plain x86-64 this is built for.
                const std::uint64_t starts = (~spaces & HIGH_BITS & spaces_before) >> 7;
                words += (starts * EVERY_BYTE) >> 56;
                after_space = (spaces >> 63) != 0;
                offset += 8;
                continue;
            }
        }
        const auto lead = static_cast<unsigned char>(text[offset]);
        bool space = false;
        if (lead < 0x80) {
            space = lead == ' ' || (lead >= '\t' && lead <= '\r');
            ++offset;
        } else {
            // A byte that does not start valid UTF-8 counts as a character
            // that is not white space.
            const gunichar character =
                g_utf8_get_char_validated(text.data() + offset, static_cast<gssize>(size - offset));
            if (character == static_cast<gunichar>(-1) || character == static_cast<gunichar>(-2)) {
                ++offset;
            } else {
                space = is_white_space(character);
                offset += static_cast<std::size_t>(g_utf8_skip[lead]);
            }
        }
        if (!space && after_space)
            ++words;
        after_space = space;
    }
    return words;
}

namespace {

constexpr gunichar CAPITAL_I_WITH_DOT_ABOVE = 0x0130;
constexpr gunichar CAPITAL_SIGMA = 0x03A3;

// Unicode's Cased: letters that have case, as GLib's categories and case
// mappings tell them.
bool is_cased(gunichar character)
{
    switch (g_unichar_type(character)) {
    case G_UNICODE_LOWERCASE_LETTER:
    case G_UNICODE_UPPERCASE_LETTER:
    case G_UNICODE_TITLECASE_LETTER:
        return true;
    default:
        return g_unichar_tolower(character) != character || g_unichar_toupper(character) != character;
    }
}

// Unicode's Case_Ignorable: marks, format characters and modifiers, and the
// apostrophes and stops that may stand inside a word.
bool is_case_ignorable(gunichar character)
{
    switch (g_unichar_type(character)) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_FORMAT:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_MODIFIER_SYMBOL:
        return true;
    default:
        break;
    }
    switch (character) {
    case 0x0027: case 0x002E: case 0x003A: case 0x00B7: case 0x0387: case 0x055F: case 0x05F4:
    case 0x2018: case 0x2019: case 0x2024: case 0x2027: case 0xFE13: case 0xFE52: case 0xFE55:
    case 0xFF07: case 0xFF0E: case 0xFF1A:
        return true;
    default:
        return false;
    }
}

// Whether a cased letter follows `text`, past case-ignorable characters.
bool cased_letter_follows(std::string_view text)
{
    const char* position = text.data();
    const char* const end = text.data() + text.size();
    while (position < end) {
        const gunichar character = g_utf8_get_char_validated(position, end - position);
        if (character == static_cast<gunichar>(-1) || character == static_cast<gunichar>(-2))
            return false;
        if (is_cased(character))
            return true;
        if (!is_case_ignorable(character))
            return false;
        position = g_utf8_next_char(position);
    }
    return false;
}

template<typename Text>
void append_character(Text& out, gunichar character)
{
    char bytes[6];
    out.append(bytes, static_cast<std::size_t>(g_unichar_to_utf8(character, bytes)));
}

// Whether `character` leaves a following sigma after a cased letter: a
// cased letter sets it, case-ignorable characters keep it, anything else
// clears it.
void track_cased(gunichar character, bool& after_cased_letter)
{
    if (is_cased(character))
        after_cased_letter = true;
    else if (!is_case_ignorable(character))
        after_cased_letter = false;
}

// Appends the ASCII bytes at the start of `text` to `out` lower-cased, and
// tells how many there were. Eight at a time while they last: a rebuild
// lowers every dictation, and a byte at a time this was a tenth of it.
template<typename Text>
std::size_t append_ascii_lower_case(Text& out, std::string_view text)
{
    std::size_t taken = 0;
    for (; taken + 8 <= text.size(); taken += 8) {
        std::uint64_t bytes;
        std::memcpy(&bytes, text.data() + taken, sizeof bytes);
        if ((bytes & HIGH_BITS) != 0)
            break;
        // Below 0x80 no sum carries into the next byte: a byte's high bit
        // is set once it is past 'Z', and once it is 'A' or more.
        const std::uint64_t past_z = bytes + EVERY_BYTE * (0x7F - 'Z');
        const std::uint64_t from_a = bytes + EVERY_BYTE * (0x80 - 'A');
        const std::uint64_t capitals = from_a & ~past_z & HIGH_BITS;
        bytes |= capitals >> 2;   // 0x80 >> 2 is 'a' - 'A'
        out.append(reinterpret_cast<const char*>(&bytes), sizeof bytes);
    }
    for (; taken < text.size() && static_cast<unsigned char>(text[taken]) < 0x80; ++taken) {
        const char byte = text[taken];
        out += byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + ('a' - 'A')) : byte;
    }
    return taken;
}

// Appends `text` lower-cased to `out`. Runs of ASCII, nearly all of a
// dictation, are lowered eight bytes at a time. With `origins`, each byte
// appended is matched there by the offset in `text` of the character it
// came from.
template<typename Text>
void append_lower_case(Text& out, std::string_view text, std::vector<std::size_t>* origins = nullptr)
{
    bool after_cased_letter = false;   // past case-ignorable characters
    std::size_t offset = 0;
    while (offset < text.size()) {
        const std::size_t run_end = offset + append_ascii_lower_case(out, text.substr(offset));
        if (run_end > offset) {
            if (origins != nullptr)
                for (std::size_t index = offset; index < run_end; ++index)
                    origins->push_back(index);
            // Only the run's last character that is not case-ignorable
            // matters for a sigma after it.
            for (std::size_t index = run_end; index > offset; --index) {
                const auto ascii = static_cast<unsigned char>(text[index - 1]);
                if (!is_case_ignorable(ascii)) {
                    after_cased_letter = g_ascii_isalpha(static_cast<char>(ascii));
                    break;
                }
            }
            offset = run_end;
            continue;
        }
        const gunichar character =
            g_utf8_get_char_validated(text.data() + offset, static_cast<gssize>(text.size() - offset));
        if (character == static_cast<gunichar>(-1) || character == static_cast<gunichar>(-2)) {
            out += text[offset];   // not UTF-8: kept as it is
            if (origins != nullptr)
                origins->push_back(offset);
            after_cased_letter = false;
            ++offset;
            continue;
        }
        const auto length = static_cast<std::size_t>(g_utf8_skip[static_cast<unsigned char>(text[offset])]);
        const std::size_t appended_from = out.size();
        if (character == CAPITAL_I_WITH_DOT_ABOVE) {
            out += "i\u0307";   // the dot stays, as a combining mark
        } else if (character == CAPITAL_SIGMA) {
            // A sigma that ends a word is written "ς".
            const bool final = after_cased_letter && !cased_letter_follows(text.substr(offset + length));
            out += final ? "\u03C2" : "\u03C3";
        } else {
            append_character(out, g_unichar_tolower(character));
        }
        if (origins != nullptr)
            origins->insert(origins->end(), out.size() - appended_from, offset);
        track_cased(character, after_cased_letter);
        offset += length;
    }
}

bool contains(std::string_view haystack, std::string_view needle)
{
    return needle.empty()
        || (needle.size() <= haystack.size()
            && memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr);
}

}  // namespace

// g_utf8_strdown follows the locale's language: under Turkish or Azeri it
// turns "I" into a dotless "ı", and a search for "istanbul" would miss
// "ISTANBUL". This is Unicode's default lower-casing, the same everywhere.
std::string lower_case(std::string_view text)
{
    std::string lowered;
    lowered.reserve(text.size());
    append_lower_case(lowered, text);
    return lowered;
}

bool search_matches(std::string_view text, std::string_view search)
{
    return search.empty() || contains(lower_case(text), lower_case(search));
}

namespace {

// Where the character at `offset` of a UTF-8 `text` ends; a byte that does
// not start valid UTF-8 is a character of its own.
std::size_t character_end(std::string_view text, std::size_t offset)
{
    const gunichar character =
        g_utf8_get_char_validated(text.data() + offset, static_cast<gssize>(text.size() - offset));
    if (character == static_cast<gunichar>(-1) || character == static_cast<gunichar>(-2))
        return offset + 1;
    return offset + static_cast<std::size_t>(g_utf8_skip[static_cast<unsigned char>(text[offset])]);
}

bool is_mark_at(std::string_view text, std::size_t offset)
{
    const gunichar character =
        g_utf8_get_char_validated(text.data() + offset, static_cast<gssize>(text.size() - offset));
    return character != static_cast<gunichar>(-1) && character != static_cast<gunichar>(-2) && g_unichar_ismark(character);
}

// Widens a range of `text` to whole letters: a mark goes with the letter it
// sits on, so that a letter is never drawn half bold.
TextRange whole_letters(std::string_view text, TextRange range)
{
    while (range.start > 0 && is_mark_at(text, range.start)) {
        std::size_t before = range.start - 1;
        while (before > 0 && (static_cast<unsigned char>(text[before]) & 0xC0) == 0x80)
            --before;
        range.start = before;
    }
    while (range.end < text.size() && is_mark_at(text, range.end))
        range.end = character_end(text, range.end);
    return range;
}

}  // namespace

std::vector<TextRange> search_hits(std::string_view text, std::string_view search)
{
    std::vector<TextRange> hits;
    const std::string needle = lower_case(search);
    if (needle.empty() || text.empty())
        return hits;
    std::string lowered;
    lowered.reserve(text.size());
    std::vector<std::size_t> origins;
    origins.reserve(text.size());
    append_lower_case(lowered, text, &origins);

    // Every occurrence, overlapping ones too ("aa" in "aaa"); hits that
    // touch or overlap become one range.
    std::size_t from = 0;
    while (from + needle.size() <= lowered.size()) {
        const void* found = memmem(lowered.data() + from, lowered.size() - from, needle.data(), needle.size());
        if (found == nullptr)
            break;
        const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - lowered.data());
        const std::size_t last = at + needle.size() - 1;
        const TextRange hit = whole_letters(text, {.start = origins[at], .end = character_end(text, origins[last])});
        if (!hits.empty() && hit.start <= hits.back().end)
            hits.back().end = std::max(hits.back().end, hit.end);
        else
            hits.push_back(hit);
        from = at + 1;
    }
    return hits;
}

void DictationSearch::reserve(std::size_t count, std::size_t bytes)
{
    // Lower-casing keeps the length of ASCII; other texts may grow a little.
    Block& block = block_with_room(bytes + count);
    block.buffer.reserve(block.buffer.size() + bytes + count);
    block.starts.reserve(block.starts.size() + count);
    shown_.reserve(shown_.size() + count);
}

// The last block, or a new one when the last is full and large.
DictationSearch::Block& DictationSearch::block_with_room(std::size_t bytes)
{
    if (blocks_.empty()
        || (blocks_.back().buffer.size() + bytes > blocks_.back().buffer.capacity()
            && blocks_.back().buffer.size() >= small_block_bytes_)) {
        blocks_.push_back(Block{.first = static_cast<std::uint32_t>(shown_.size())});
    }
    return blocks_.back();
}

const DictationSearch::Block& DictationSearch::block_of(std::uint32_t number) const
{
    const auto after = std::upper_bound(blocks_.begin(), blocks_.end(), number,
                                        [](std::uint32_t wanted, const Block& block) { return wanted < block.first; });
    return *(after - 1);
}

std::uint32_t DictationSearch::add(std::string_view text, std::string_view search)
{
    const auto number = static_cast<std::uint32_t>(shown_.size());
    Block& block = block_with_room(text.size() + 1);
    append_lower_case(block.buffer, text);
    block.buffer += '\0';
    block.starts.push_back(block.buffer.size());
    const std::string needle = lower_case(search);
    shown_.push_back(contains(lowered(number), needle) ? 1 : 0);
    if (decided_by_ != needle)
        decided_by_.reset();
    return number;
}

void DictationSearch::replace(std::uint32_t number, std::string_view text)
{
    g_return_if_fail(number < size());
    std::string text_lowered = lower_case(text);
    for (auto& [replaced_number, replaced_text] : replaced_) {
        if (replaced_number == number) {
            replaced_text = std::move(text_lowered);
            decided_by_.reset();
            return;
        }
    }
    replaced_.emplace_back(number, std::move(text_lowered));
    decided_by_.reset();
}

std::string_view DictationSearch::lowered(std::uint32_t number) const
{
    for (const auto& [replaced_number, replaced_text] : replaced_)
        if (replaced_number == number)
            return replaced_text;
    const Block& block = block_of(number);
    const std::size_t index = number - block.first;
    return std::string_view{block.buffer}.substr(block.starts[index], block.starts[index + 1] - block.starts[index] - 1);
}

SearchChange DictationSearch::search(std::string_view search)
{
    std::string needle = lower_case(search);
    SearchChange change = SearchChange::Different;
    if (decided_by_ == needle) {
        return SearchChange::None;
    } else if (needle.empty()) {
        std::ranges::fill(shown_, std::uint8_t{1});
        change = SearchChange::LessStrict;
    } else if (decided_by_ && !decided_by_->empty() && needle.find(*decided_by_) != std::string::npos) {
        // Only a text that contains the shorter search can contain this one.
        for (std::uint32_t number = 0; number < shown_.size(); ++number)
            if (shown_[number] != 0 && !contains(lowered(number), needle))
                shown_[number] = 0;
        change = SearchChange::MoreStrict;
    } else {
        scan_all(needle);
        if (decided_by_ && decided_by_->empty())
            change = SearchChange::MoreStrict;
        else if (decided_by_ && decided_by_->find(needle) != std::string::npos)
            change = SearchChange::LessStrict;
    }
    decided_by_ = std::move(needle);
    return change;
}

void DictationSearch::scan_all(std::string_view needle)
{
    std::ranges::fill(shown_, std::uint8_t{0});
    for (const Block& block : blocks_)
        scan_block(block, needle);
    for (const auto& [number, text] : replaced_)
        shown_[number] = contains(text, needle) ? 1 : 0;
}

// One pass of memmem over a block's buffer: a hit names its text, and the
// scan goes on at the next text. A hit that runs past its text's end is
// none (the texts are not joined).
void DictationSearch::scan_block(const Block& block, std::string_view needle)
{
    const char* const data = block.buffer.data();
    std::size_t from = 0;
    while (from < block.buffer.size()) {
        const void* hit = memmem(data + from, block.buffer.size() - from, needle.data(), needle.size());
        if (hit == nullptr)
            break;
        const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
        const auto next = std::upper_bound(block.starts.begin(), block.starts.end(), at);
        const auto index = static_cast<std::size_t>(next - block.starts.begin()) - 1;
        if (at + needle.size() < *next)
            shown_[block.first + index] = 1;
        from = *next;
    }
}

std::string_view leading_characters(std::string_view text, std::size_t max_characters)
{
    std::size_t characters = 0;
    for (std::size_t index = 0; index < text.size(); ++index) {
        const bool starts_a_character = (static_cast<unsigned char>(text[index]) & 0xC0) != 0x80;
        if (starts_a_character && characters++ == max_characters)
            return text.substr(0, index);
    }
    return text;
}

namespace {

// A timestamp that is no number at all tells nothing about when, so it
// counts as older than every number. Comparing with NaN as such is no
// ordering: sorting by it would leave even the good entries out of order.
bool newer(double a, double b)
{
    if (std::isnan(b))
        return !std::isnan(a);
    return a > b;
}

}  // namespace

std::vector<DictationEntry> newest_first(const std::vector<DictationEntry>& entries)
{
    std::vector<DictationEntry> sorted = entries;
    sort_newest_first(sorted);
    return sorted;
}

void sort_newest_first(std::vector<DictationEntry>& entries)
{
    auto newer_entry = [](const DictationEntry& a, const DictationEntry& b) { return newer(a.timestamp, b.timestamp); };
    // Already newest first, it stays as it is: sorting it anyway copied a
    // long history into a buffer as large.
    if (std::ranges::is_sorted(entries, newer_entry))
        return;
    // A service lists its history oldest first: strictly so, it is simply
    // turned round (with ties, their order must stay).
    const bool oldest_first = std::ranges::adjacent_find(entries, [&](const DictationEntry& a, const DictationEntry& b) {
        return !newer_entry(b, a);
    }) == entries.end();
    if (oldest_first)
        std::ranges::reverse(entries);
    else
        std::ranges::stable_sort(entries, newer_entry);
}

std::optional<std::size_t> latest_entry(const std::vector<DictationEntry>& entries)
{
    std::optional<std::size_t> latest;
    for (std::size_t index = 0; index < entries.size(); ++index)
        if (!latest || !newer(entries[*latest].timestamp, entries[index].timestamp))
            latest = index;
    return latest;
}

std::string dictation_details(const DictationEntry& entry)
{
    const std::uint64_t words = count_words(entry.text);
    /* Translators: a dictation's time of day, length of its recording and number of words */
    return translated_plural_format("{} · {} · {} word", "{} · {} · {} words", words, format_clock_time(entry.timestamp),
                                    entry.audio_seconds > 0 ? format_duration(entry.audio_seconds) : std::string{"—"},
                                    format_count(words));
}

std::optional<std::string> correction_to_send(std::string_view edited, std::string_view original)
{
    std::string corrected{trim_white_space(edited)};
    if (corrected.empty() || corrected == trim_white_space(original))
        return std::nullopt;
    return corrected;
}

std::string time_saved_text(std::uint64_t words, double audio_seconds)
{
    double minutes = static_cast<double>(words) / TYPING_WORDS_PER_MINUTE - audio_seconds / 60;
    if (std::isnan(minutes) || minutes < 0)
        minutes = 0;
    if (minutes >= 1)
        /* Translators: typing time saved, about {} minutes */
        return translated_format("~{:.0f} min", minutes);
    /* Translators: typing time saved, less than a minute */
    return _("< 1 min");
}

std::optional<std::string> last_dictation_meta(double timestamp, double processing_seconds,
                                               double audio_seconds, double now)
{
    if (!(timestamp > 0))
        return std::nullopt;
    std::string age = format_ago(now - timestamp);
    if (audio_seconds > 0)
        /* Translators: how long ago ("3m 5s ago"), then the processing time per second of audio */
        return translated_format("{} · {:.2f}× real time", age, processing_seconds / audio_seconds);

    return age;
}

std::optional<std::string> recording_uri(const std::string& path)
{
    CharPtr uri{g_filename_to_uri(path.c_str(), nullptr, nullptr)};
    if (!uri)
        return std::nullopt;
    return std::string{uri.get()};
}

}  // namespace murmel
