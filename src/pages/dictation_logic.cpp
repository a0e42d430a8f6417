#include "dictation_logic.hh"

#include "glib_glue.hh"
#include "time_format.hh"
#include "translation.hh"
#include "white_space.hh"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <format>

namespace murmel {

namespace {

constexpr double TYPING_WORDS_PER_MINUTE = 40;

// Calls `visit(character, byte_offset, byte_length)` for each character; a
// byte that does not start valid UTF-8 counts as one character that is not
// white space.
template<typename Visit>
void for_each_character(std::string_view text, Visit&& visit)
{
    const char* start = text.data();
    std::size_t offset = 0;
    while (offset < text.size()) {
        const auto lead = static_cast<unsigned char>(text[offset]);
        if (lead < 0x80) {
            visit(char32_t{lead}, offset, std::size_t{1});
            ++offset;
            continue;
        }
        gunichar character = g_utf8_get_char_validated(start + offset, static_cast<gssize>(text.size() - offset));
        if (character == static_cast<gunichar>(-1) || character == static_cast<gunichar>(-2)) {
            visit(char32_t{0xFFFD}, offset, std::size_t{1});
            ++offset;
            continue;
        }
        const auto length = static_cast<std::size_t>(g_utf8_skip[lead]);
        visit(static_cast<char32_t>(character), offset, length);
        offset += length;
    }
}

}  // namespace

std::uint64_t count_words(std::string_view text)
{
    std::uint64_t words = 0;
    bool in_word = false;
    for_each_character(text, [&](char32_t character, std::size_t, std::size_t) {
        const bool space = is_white_space(character);
        if (!space && !in_word)
            ++words;
        in_word = !space;
    });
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

void append_character(std::string& out, gunichar character)
{
    char bytes[6];
    out.append(bytes, static_cast<std::size_t>(g_unichar_to_utf8(character, bytes)));
}

}  // namespace

// g_utf8_strdown follows the locale's language: under Turkish or Azeri it
// turns "I" into a dotless "ı", and a search for "istanbul" would miss
// "ISTANBUL". This is Unicode's default lower-casing, the same everywhere.
std::string lower_case(std::string_view text)
{
    std::string lowered;
    lowered.reserve(text.size());
    bool after_cased_letter = false;   // past case-ignorable characters
    for_each_character(text, [&](char32_t character, std::size_t offset, std::size_t length) {
        if (character == 0xFFFD && length == 1) {   // not UTF-8: kept as it is
            lowered += text[offset];
            after_cased_letter = false;
            return;
        }
        if (character < 0x80) {
            const char ascii = static_cast<char>(character);
            lowered += g_ascii_tolower(ascii);
            if (g_ascii_isalpha(ascii))
                after_cased_letter = true;
            else if (!is_case_ignorable(character))
                after_cased_letter = false;
            return;
        }
        if (character == CAPITAL_I_WITH_DOT_ABOVE) {
            lowered += "i\u0307";   // the dot stays, as a combining mark
        } else if (character == CAPITAL_SIGMA) {
            // A sigma that ends a word is written "ς".
            const bool final = after_cased_letter && !cased_letter_follows(text.substr(offset + length));
            lowered += final ? "\u03C2" : "\u03C3";
        } else {
            append_character(lowered, g_unichar_tolower(character));
        }
        if (is_cased(character))
            after_cased_letter = true;
        else if (!is_case_ignorable(character))
            after_cased_letter = false;
    });
    return lowered;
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
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const DictationEntry& a, const DictationEntry& b) { return newer(a.timestamp, b.timestamp); });
    return sorted;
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
    return translated_plural_format("{} · {} · {} words", "{} · {} · {} words", words, format_clock_time(entry.timestamp),
                                    entry.audio_seconds > 0 ? format_duration(entry.audio_seconds) : std::string{"—"},
                                    words);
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
