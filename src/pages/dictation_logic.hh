// What the History and Overview pages compute from dictations, with no
// widget in sight: word counts, search matching, correction texts, the day's
// figures, the last dictation's line and the address of a recording.
#pragma once

#include "dbus_records.hh"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmel {

// Maximal runs of characters that are not white space.
std::uint64_t count_words(std::string_view text);

// Full Unicode lower-casing ("İ" becomes "i" and a combining dot, a
// word's last "Σ" becomes "ς"), the same in every locale.
std::string lower_case(std::string_view text);

// The entries newest first; equal timestamps keep the order they came in,
// and timestamps that are not a number come last.
std::vector<DictationEntry> newest_first(const std::vector<DictationEntry>& entries);

// The latest entry: the greatest timestamp, the last of equal ones; one
// whose timestamp is not a number only when all are. Nothing for an empty
// list.
std::optional<std::size_t> latest_entry(const std::vector<DictationEntry>& entries);

// The details line of a History row: "09:05:03 · 4.2s · 12 words".
std::string dictation_details(const DictationEntry& entry);

// The first `max_characters` characters of a UTF-8 `text`, cut between two
// characters: all a label of a few lines can show of a long dictation, so
// that its layout never measures the whole text.
std::string_view leading_characters(std::string_view text, std::size_t max_characters);

// How many characters one line of a label shows at most: the widest screen
// (7680 pixels) in the narrowest letters (4-pixel "i") holds fewer.
inline constexpr std::size_t CHARACTERS_PER_LINE_AT_MOST = 2000;

// The correction to send, or nothing when the edited text is empty or only
// differs from the original in white space at the ends.
std::optional<std::string> correction_to_send(std::string_view edited, std::string_view original);

// Typing time saved at 40 words a minute, less the time spent speaking:
// "~3 min" or "< 1 min".
std::string time_saved_text(std::uint64_t words, double audio_seconds);

// "5m 3s ago · 0.25× real time", the age alone without a duration, or
// nothing for a timestamp of 0 or less.
std::optional<std::string> last_dictation_meta(double timestamp, double processing_seconds,
                                               double audio_seconds, double now);

// The file:// URI of a recording, every byte of the path escaped as URIs
// need; nothing for a path that is not absolute.
std::optional<std::string> recording_uri(const std::string& path);

}  // namespace murmel
