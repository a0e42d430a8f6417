// What the History and Overview pages compute from dictations, with no
// widget in sight: word counts, search matching, correction texts, the day's
// figures, the last dictation's line and the address of a recording.
#pragma once

#include "dbus/dbus_records.hh"
#include "huge_pages.hh"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murmel {

// Maximal runs of characters that are not white space.
std::uint64_t count_words(std::string_view text);

// Full Unicode lower-casing ("İ" becomes "i" and a combining dot, a
// word's last "Σ" becomes "ς"), the same in every locale.
std::string lower_case(std::string_view text);

// Whether `text` contains `search` once both are lower-cased: what the
// History's search shows, decided for one text.
bool search_matches(std::string_view text, std::string_view search);

// A span of bytes in a text: [start, end).
struct TextRange {
    std::size_t start = 0;
    std::size_t end = 0;
    bool operator==(const TextRange&) const = default;
};

// Where `text` holds `search` as search_matches finds it, as ranges of
// `text`'s bytes in order: whole characters, a mark with its letter, and
// hits that touch or overlap joined into one. None for an empty search.
std::vector<TextRange> search_hits(std::string_view text, std::string_view search);

// How the set of shown texts changed with a search.
enum class SearchChange {
    None,          // the same texts as before
    MoreStrict,    // some of those shown before, and no other
    LessStrict,    // all those shown before, and maybe more
    Different,
};

// The History's search over many texts at typing speed. The texts are
// lower-cased once, when they arrive, into one buffer; a search scans that
// buffer once, and a search that extends the one before looks only at the
// texts it showed. Each text is known by its number: the count of texts
// added before it. A text is shown exactly when search_matches says so for
// the search it was last decided with.
class DictationSearch {
public:
    // Dictations added one at a time after a history go to blocks of this
    // size; a test makes them small.
    explicit DictationSearch(std::size_t small_block_bytes = 64 * 1024) : small_block_bytes_{small_block_bytes} {}

    // Makes room for `count` more texts of `bytes` in all, so that a long
    // history takes what it needs and no more.
    void reserve(std::size_t count, std::size_t bytes);
    // Adds a text, shown or not as `search` decides (an empty one shows it).
    std::uint32_t add(std::string_view text, std::string_view search = {});
    // Replaces text `number` (a correction). Whether it is shown stays as it
    // was until the next search.
    void replace(std::uint32_t number, std::string_view text);
    // Decides every text anew for `search`.
    SearchChange search(std::string_view search);

    bool shown(std::uint32_t number) const { return shown_[number] != 0; }
    std::size_t size() const { return shown_.size(); }

private:
    std::string_view lowered(std::uint32_t number) const;
    void scan_all(std::string_view needle);
    std::size_t small_block_bytes_;

    // The texts in blocks: a history's arrive in one, taken to measure;
    // dictations added later go to small ones after it, so that one more
    // text never moves a long history's buffer.
    struct Block {
        std::uint32_t first = 0;              // the number of its first text
        LargeText buffer;                     // each lower-cased text, then a NUL
        std::vector<std::size_t> starts{0};   // where each text starts; one more at the end
    };
    Block& block_with_room(std::size_t bytes);
    const Block& block_of(std::uint32_t number) const;
    void scan_block(const Block& block, std::string_view needle);

    std::vector<Block> blocks_;
    std::vector<std::uint8_t> shown_;
    std::vector<std::pair<std::uint32_t, std::string>> replaced_;   // corrected texts, lower-cased
    // The lower-cased search that decided every text, while one did: a
    // later search that contains it need only look at the texts it shows.
    std::optional<std::string> decided_by_{std::string{}};
};

// The entries newest first; equal timestamps keep the order they came in,
// and timestamps that are not a number come last.
std::vector<DictationEntry> newest_first(const std::vector<DictationEntry>& entries);
void sort_newest_first(std::vector<DictationEntry>& entries);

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
