// What the History and Overview pages compute from dictations: word counts,
// lower-casing and trimming, ordering, the day's figures, the last
// dictation's line and the address of a recording.
#include "dictation_logic.hh"
#include "list_changes.hh"
#include "white_space.hh"
#include "glib_glue.hh"
#include "time_zone.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

using namespace murmel;

namespace {

struct WordCase {
    const char* text;
    std::uint64_t words;
};

TEST(CountWords, RunsBetweenUnicodeWhiteSpace)
{
    const WordCase cases[] = {
        {"", 0},
        {" \t\n ", 0},
        {"one", 1},
        {"  two   words  ", 2},
        {"a\tb\nc\vd\fe\rf", 6},
        {"a\u0085b\u00A0c\u1680d", 4},
        {"a\u2000b\u2005c\u200Ad", 4},
        {"a\u2028b\u2029c\u202Fd\u205Fe\u3000f", 6},
        {"\u3000\u00A0", 0},
        // Characters that look like space but are not White_Space.
        {"a\u200Bb", 1},   // zero width space
        {"a\u180Eb", 1},   // Mongolian vowel separator
        {"a\uFEFFb", 1},   // zero width no-break space
        {"a\x1C" "b\x1F" "c", 1},   // information separators
        {"Grüße aus Köln", 3},
        {"a\xFF b", 2},    // an invalid byte belongs to its word
    };
    for (const WordCase& each : cases) {
        SCOPED_TRACE(each.text);
        EXPECT_EQ(count_words(each.text), each.words);
    }
}

// Eight bytes are counted at once while they are ASCII: every kind of
// character at every place of such a block, against a count character by
// character.
TEST(CountWords, BlocksOfAsciiAgreeWithCharacterByCharacter)
{
    const std::vector<std::string> pieces{"a", "Z", "~", " ", "\t", "\n", "\r", "\v", "\f", "\x08", "\x0E",
                                          "\x1F", "!", "\x7F", "\u00A0", "\u3000", "\u00E9", "\u20AC",
                                          "\U0001F600", "\xFF", "\xC3", "\x85"};
    auto oracle = [](std::string_view text) {
        std::uint64_t words = 0;
        bool after_space = true;
        for (const char* at = text.data(); at < text.data() + text.size();) {
            const auto left = static_cast<gssize>(text.data() + text.size() - at);
            const gunichar character = g_utf8_get_char_validated(at, left);
            const bool valid = character != static_cast<gunichar>(-1) && character != static_cast<gunichar>(-2);
            const bool space = valid && is_white_space(character);
            at += valid ? g_utf8_skip[static_cast<unsigned char>(*at)] : 1;
            words += !space && after_space ? 1 : 0;
            after_space = space;
        }
        return words;
    };
    std::mt19937 random{7};
    std::uniform_int_distribution<std::size_t> piece{0, pieces.size() - 1};
    std::uniform_int_distribution<int> length{0, 40};
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        for (int count = length(random); count > 0; --count)
            text += pieces[piece(random)];
        SCOPED_TRACE(testing::PrintToString(text));
        ASSERT_EQ(count_words(text), oracle(text));
    }
}

TEST(Text, TrimAndLowerCase)
{
    EXPECT_EQ(trim_white_space("  hello world \n"), "hello world");
    EXPECT_EQ(trim_white_space("\u3000\u00A0hello\u2029"), "hello");
    EXPECT_EQ(trim_white_space(" \u00A0 "), "");
    EXPECT_EQ(trim_white_space("x"), "x");

}

// Sets the process's locale for the scope and puts "C" back after it.
class ScopedLocale {
public:
    explicit ScopedLocale(const char* name) : active{setlocale(LC_ALL, name) != nullptr} {}
    ~ScopedLocale() { setlocale(LC_ALL, "C"); }
    ScopedLocale(const ScopedLocale&) = delete;
    ScopedLocale& operator=(const ScopedLocale&) = delete;
    const bool active;
};

struct LowerCaseCase {
    const char* text;
    const char* lowered;
};

// The same lower-casing in every locale. The Turkish locale is generated
// into the build tree (LOCPATH), since a Turkish "I" lower-cases to a
// dotless "ı" there in GLib's own lower-casing.
TEST(Text, LowerCaseIsTheSameInEveryLocale)
{
    const LowerCaseCase cases[] = {
        {"", ""},
        {"ÉCOLE École", "école école"},
        {"ISTANBUL Iğdır", "istanbul iğdır"},
        {"İSTANBUL", "i\u0307stanbul"},                  // full: "İ" keeps its dot as a mark
        {"ΣΑΣ ΟΔΟΣ.", "σας οδος."},                   // a word's last sigma is final
        {"Σ", "σ"},                                   // a sigma alone ends no word
        {"ΑΣ'Α ΑΣ' ΑΣ\u0301", "ασ'α ας' ας\u0301"},     // past apostrophes and accents
        {"\u01C5 \u1E9E ПРИВЕТ", "\u01C6 ß привет"},     // title case, capital sharp s, Cyrillic
        {"A\xFF" "B", "a\xFF" "b"},                     // a byte that is not UTF-8 stays
    };
    for (const char* locale : {"C", "tr_TR.UTF-8"}) {
        SCOPED_TRACE(locale);
        const ScopedLocale scoped{locale};
        ASSERT_TRUE(scoped.active) << "locale " << locale << " is missing: LOCPATH is \""
                                   << (g_getenv("LOCPATH") ? g_getenv("LOCPATH") : "") << "\"";
        if (std::string_view{locale} != "C") {
            // The locale's tailoring is in force: GLib's own lower-casing differs.
            CharPtr tailored{g_utf8_strdown("I", -1)};
            EXPECT_STREQ(tailored.get(), "\u0131");
        }
        for (const LowerCaseCase& each : cases) {
            SCOPED_TRACE(each.text);
            EXPECT_EQ(lower_case(each.text), each.lowered);
        }
    }
}

// ASCII is lowered several bytes at a time: every byte value below 0x80
// (the neighbours of 'A' and 'Z' among them), at every length and place
// in a text, lowers as it does a byte at a time, also when a character of
// two bytes ends the run or one follows.
TEST(Text, LowerCaseOfAsciiRunsOfEveryLengthAndPlace)
{
    std::mt19937 random{7};
    const std::string edges = "@AZ[`az{\x7F\x01 0";
    auto ascii_byte = [&] {
        return std::uniform_int_distribution<int>{0, 3}(random) == 0
                   ? edges[std::uniform_int_distribution<std::size_t>{0, edges.size() - 1}(random)]
                   : static_cast<char>(std::uniform_int_distribution<int>{1, 0x7F}(random));
    };
    auto lowered_by_bytes = [](std::string_view ascii) {
        std::string lowered;
        for (const char byte : ascii)
            lowered += g_ascii_tolower(byte);
        return lowered;
    };
    int checked = 0;
    for (std::size_t length = 0; length <= 40; ++length) {
        for (int round = 0; round < 20; ++round) {
            std::string ascii;
            for (std::size_t index = 0; index < length; ++index)
                ascii += ascii_byte();
            // Before and after: nothing, or "É" (two bytes that are no ASCII).
            for (const char* before : {"", "\u00C9"})
                for (const char* after : {"", "\u00C9"}) {
                    const std::string text = std::string{before} + ascii + after;
                    const std::string expected = std::string{*before ? "\u00E9" : ""} + lowered_by_bytes(ascii)
                                                 + (*after ? "\u00E9" : "");
                    ASSERT_EQ(lower_case(text), expected) << "length " << length;
                    ++checked;
                }
        }
    }
    EXPECT_EQ(checked, 41 * 20 * 4);
}

// The search over many texts gives, after every step, what searching each
// text alone gives: refinements, shortened and replaced searches, texts
// added under another search than the last, corrected texts.
struct SearchStep {
    enum Kind { Search, Add, Replace } kind;
    std::string text;              // the search, or the text added or put in
    std::string search = {};       // Add: the search the new text is decided with
    std::uint32_t number = 0;      // Replace: which text
    std::optional<SearchChange> change = std::nullopt;   // Search: what it should report
};

// Runs `steps` on a DictationSearch and on the texts searched one by one,
// comparing what each shows after every step. The initial texts come as a
// history does, with room reserved for them; with small blocks, texts
// added later spread over many.
void expect_same_as_each_alone(const std::vector<std::string>& initial, const std::vector<SearchStep>& steps,
                               std::size_t small_block_bytes = 64 * 1024)
{
    DictationSearch search{small_block_bytes};
    std::vector<std::string> texts = initial;
    std::vector<bool> expected;
    std::size_t bytes = 0;
    for (const std::string& text : texts)
        bytes += text.size();
    search.reserve(texts.size(), bytes);
    for (const std::string& text : texts) {
        search.add(text);
        expected.push_back(true);
    }
    for (std::size_t index = 0; index < steps.size(); ++index) {
        const SearchStep& step = steps[index];
        SCOPED_TRACE(::testing::Message() << "step " << index << " " << step.kind << " \"" << step.text << "\"");
        switch (step.kind) {
        case SearchStep::Search: {
            const SearchChange change = search.search(step.text);
            if (step.change) {
                EXPECT_EQ(change, *step.change);
            }
            for (std::size_t number = 0; number < texts.size(); ++number)
                expected[number] = search_matches(texts[number], step.text);
            break;
        }
        case SearchStep::Add:
            EXPECT_EQ(search.add(step.text, step.search), texts.size());
            texts.push_back(step.text);
            expected.push_back(search_matches(step.text, step.search));
            break;
        case SearchStep::Replace:
            search.replace(step.number, step.text);
            texts[step.number] = step.text;   // shown as before until the next search
            break;
        }
        ASSERT_EQ(search.size(), texts.size());
        for (std::uint32_t number = 0; number < texts.size(); ++number)
            EXPECT_EQ(search.shown(number), expected[number]) << "\"" << texts[number] << "\"";
    }
}

TEST(Search, ManyTextsShowWhatEachTextSearchedAloneShows)
{
    const std::vector<std::string> texts = {
        "Meeting moved to Thursday", "café au lait", "CAFÉ NOIR", "cafe latte", "ISTANBUL", "İstanbul",
        "ıstanbul", "ΟΔΟΣ ΚΑΙ ΣΑΣ", "οδοσ", "Grüße aus Köln", "GRÜSSE", "", "a\xFF" "b", "invoice draft",
        "the invoice", "draft", "e",
    };
    using enum SearchStep::Kind;
    using enum SearchChange;
    const std::vector<SearchStep> steps = {
        {Search, "", {}, 0, None},
        {Search, "c", {}, 0, MoreStrict},
        {Search, "ca", {}, 0, MoreStrict},
        {Search, "caf", {}, 0, MoreStrict},
        {Search, "café", {}, 0, MoreStrict},
        {Search, "CAFÉ", {}, 0, None},                   // the same once lower-cased
        {Search, "caf", {}, 0, LessStrict},              // a key taken back
        {Search, "cafe", {}, 0, MoreStrict},
        {Search, "e", {}, 0, LessStrict},
        {Search, "", {}, 0, LessStrict},
        {Search, "ist", {}, 0, MoreStrict},
        {Search, "istanbul", {}, 0, MoreStrict},
        {Search, "İ", {}, 0, Different},                 // "i" and a combining dot
        {Search, "İs", {}, 0, MoreStrict},
        {Search, "ı", {}, 0, Different},
        {Search, "ΟΔΟΣ", {}, 0, Different},              // a final sigma: "οδος"
        {Search, "ΟΔΟΣ ", {}, 0, MoreStrict},
        {Search, "ΟΔΟΣΑ", {}, 0, Different},             // no longer final: "οδοσα" does not extend "οδος"
        {Search, "ΣΑΣ", {}, 0, Different},
        {Search, "σ", {}, 0, LessStrict},
        {Search, "ß", {}, 0, Different},
        {Search, "ss", {}, 0, Different},                // no folding: "ß" is no "ss"
        {Search, "\xFF", {}, 0, Different},
        {Search, "b\xFF", {}, 0, MoreStrict},
        {Search, "lait noir", {}, 0, Different},         // never across two texts
        {Search, "rjoin", {}, 0, Different},
        {Search, "draft", {}, 0, Different},
        // Dictations that arrive under the search that decided the rest and
        // under another, and corrections: a search that extends the last
        // looks at all texts again after the latter two.
        {Add, "Another DRAFT", "draft"},
        {Add, "invoice drafts", "zzz"},
        {Search, "drafts", {}, 0, Different},
        {Replace, "drafts of the invoice", {}, 13},
        {Replace, "nothing", {}, 14},
        {Search, "drafts ", {}, 0, Different},
        {Search, "drafts", {}, 0, LessStrict},
        {Add, "late draft", ""},
        {Search, "", {}, 0, LessStrict},
        {Add, "after the search ended", ""},
        {Search, "after", {}, 0, MoreStrict},
        {Search, "after the", {}, 0, MoreStrict},
    };
    expect_same_as_each_alone(texts, steps);
}

// Texts of up to `longest` pieces, each picked at random from `pieces`.
class RandomTexts {
public:
    RandomTexts(std::vector<std::string> pieces, unsigned seed) : pieces_{std::move(pieces)}, random_{seed} {}

    std::size_t pick(std::size_t count)
    {
        return std::uniform_int_distribution<std::size_t>{0, count - 1}(random_);
    }

    std::string piece() { return pieces_[pick(pieces_.size())]; }

    std::string text(std::size_t longest)
    {
        std::string text;
        for (std::size_t length = pick(longest + 1); length > 0; --length)
            text += piece();
        return text;
    }

private:
    std::vector<std::string> pieces_;
    std::mt19937 random_;
};

// Typing and taking back keys at random over texts of letters that change
// when lower-cased, the same, step by step, as searching each text alone.
TEST(Search, RandomTypingShowsWhatEachTextSearchedAloneShows)
{
    RandomTexts random{{"a", "b", "A", "é", "É", "İ", "i", "ı", "Σ", "σ", "ς", " ", "'"}, 19};
    auto pick = [&](std::size_t count) { return random.pick(count); };
    auto random_text = [&](std::size_t longest) { return random.text(longest); };
    std::vector<std::string> texts;
    for (int index = 0; index < 300; ++index)
        texts.push_back(random_text(12));

    std::vector<SearchStep> steps;
    std::string typed;
    std::size_t count = texts.size();
    for (int index = 0; index < 400; ++index) {
        switch (pick(8)) {
        case 0:
            if (!typed.empty())
                typed.pop_back();   // may leave a broken character: a search of any bytes
            break;
        case 1:
            typed = random_text(3);
            break;
        case 2:
            steps.push_back({SearchStep::Add, random_text(12), pick(2) == 0 ? typed : random_text(2)});
            ++count;
            continue;
        case 3:
            steps.push_back({SearchStep::Replace, random_text(12), {}, static_cast<std::uint32_t>(pick(count))});
            continue;
        default:
            typed += random.piece();
            break;
        }
        steps.push_back({SearchStep::Search, typed});
    }
    for (std::size_t small_block_bytes : {std::size_t{64 * 1024}, std::size_t{1}, std::size_t{40}}) {
        SCOPED_TRACE(small_block_bytes);
        expect_same_as_each_alone(texts, steps, small_block_bytes);
    }
}

// The text with each hit between [ and ].
std::string marked_hits(std::string_view text, std::string_view search)
{
    std::string marked;
    std::size_t done = 0;
    for (const TextRange& hit : search_hits(text, search)) {
        EXPECT_LE(done, hit.start);
        EXPECT_LT(hit.start, hit.end);
        EXPECT_LE(hit.end, text.size());
        marked.append(text.substr(done, hit.start - done)).append("[");
        marked.append(text.substr(hit.start, hit.end - hit.start)).append("]");
        done = hit.end;
    }
    return marked.append(text.substr(done));
}

struct HitCase {
    const char* text;
    const char* search;
    const char* marked;
};

TEST(Search, HitsAreWholeLettersFoundAsTheSearchFindsThem)
{
    const HitCase cases[] = {
        {"Grüße aus Köln", "GRÜ", "[Grü]ße aus Köln"},
        {"ÉCOLE école", "éco", "[ÉCO]LE [éco]le"},
        {"Straße STRASSE", "ß", "Stra[ß]e STRASSE"},
        // Turkish letters, lower-cased as everywhere: "İ" is "i" and a dot,
        // "I" is "i", and only "ı" is "ı".
        {"İSTANBUL", "i", "[İ]STANBUL"},
        {"İstanbul", "istanbul", "İstanbul"},
        {"İstanbul", "i\u0307s", "[İs]tanbul"},
        {"Iğdır ılık ISPARTA", "ı", "Iğd[ı]r [ı]l[ı]k ISPARTA"},
        {"ISPARTA", "is", "[IS]PARTA"},
        // A word's last sigma is final, the others are not.
        {"ΟΔΟΣ ΣΑΣ", "ς", "ΟΔΟ[Σ] ΣΑ[Σ]"},
        {"ΟΔΟΣ ΣΑΣ", "σ", "ΟΔΟΣ [Σ]ΑΣ"},
        {"ΟΔΟΣ", "οδος", "[ΟΔΟΣ]"},
        // A mark goes with its letter, whichever the search names.
        {"Cafe\u0301 cafe", "cafe", "[Cafe\u0301] [cafe]"},
        {"Cafe\u0301 cafe", "e\u0301 c", "Caf[e\u0301 c]afe"},
        {"Cafe\u0301 cafe", "\u0301", "Caf[e\u0301] cafe"},
        {"a\u0308\u0301b", "\u0301", "[a\u0308\u0301]b"},
        // Many hits in a row; overlapping or touching ones make one.
        {"la la la la", "LA", "[la] [la] [la] [la]"},
        {"aaaa b aaa", "aa", "[aaaa] b [aaa]"},
        {"abab", "ab", "[abab]"},
        {"text", "", "text"},
        {"", "a", ""},
        {"abc", "x", "abc"},
        {"a\xFF" "b", "\xFF" "B", "a[\xFF" "b]"},   // a byte that is not UTF-8
    };
    for (const HitCase& each : cases) {
        SCOPED_TRACE(::testing::Message() << "\"" << each.text << "\" for \"" << each.search << "\"");
        EXPECT_EQ(marked_hits(each.text, each.search), each.marked);
    }
}

TEST(Search, HitsWhereAndOnlyWhereTheSearchMatches)
{
    RandomTexts random{{"a", "A", "é", "e\u0301", "\u0301", "İ", "i", "I", "ı", "Σ", "σ", "ς", " "}, 29};
    auto random_text = [&](std::size_t longest) { return random.text(longest); };
    for (int round = 0; round < 3000; ++round) {
        const std::string text = random_text(10), search = random_text(3);
        if (search.empty())
            continue;
        SCOPED_TRACE(::testing::Message() << "\"" << text << "\" for \"" << search << "\"");
        const std::vector<TextRange> hits = search_hits(text, search);
        EXPECT_EQ(!hits.empty(), search_matches(text, search));
        // Each hit, lower-cased, holds the search; a sigma alone is not
        // lower-cased as in its word.
        if (text.find("Σ") == std::string::npos) {
            for (const TextRange& hit : hits)
                EXPECT_TRUE(search_matches(text.substr(hit.start, hit.end - hit.start), search));
        }
    }
}

// Applies `changes` to `before`, the added items taken from `after`;
// fails the test where a change replaces an item that stays and stood
// within `exact`.
std::vector<std::uint32_t> apply_changes(const std::vector<std::uint32_t>& before, const std::vector<std::uint32_t>& after,
                                         const std::vector<ListChange>& changes, ExactSpan exact)
{
    struct Item {
        std::uint32_t value;
        std::int64_t old_position;   // -1 for an item added
    };
    std::vector<Item> list;
    for (std::size_t index = 0; index < before.size(); ++index)
        list.push_back({before[index], static_cast<std::int64_t>(index)});
    std::uint32_t last_position = 0;
    for (const ListChange& change : changes) {
        EXPECT_GE(change.position, last_position) << "changes go top to bottom";
        EXPECT_TRUE(change.removed > 0 || change.added > 0);
        EXPECT_LE(change.position + change.removed, list.size());
        EXPECT_LE(change.position + change.added, after.size());
        if (change.position + change.removed > list.size() || change.position + change.added > after.size())
            return {};
        for (std::uint32_t index = change.position; index < change.position + change.removed; ++index) {
            const Item& item = list[index];
            const bool stays = std::ranges::binary_search(after, item.value);
            const bool on_screen = item.old_position >= exact.first && item.old_position <= exact.last;
            EXPECT_FALSE(stays && on_screen) << "item " << item.value << " at " << item.old_position << " is replaced";
        }
        list.erase(list.begin() + change.position, list.begin() + change.position + change.removed);
        for (std::uint32_t index = 0; index < change.added; ++index)
            list.insert(list.begin() + change.position + index, Item{after[change.position + index], -1});
        last_position = change.position + change.added;
    }
    std::vector<std::uint32_t> values;
    for (const Item& item : list)
        values.push_back(item.value);
    return values;
}

struct ListChangeCase {
    std::vector<std::uint32_t> before;
    std::vector<std::uint32_t> after;
    ExactSpan exact;
    std::vector<ListChange> changes;
};

TEST(ListChanges, RunsWhereRowsAreAndOneChangeAboveAndBelow)
{
    const ExactSpan everywhere{};
    const ExactSpan nowhere{.first = 1, .last = 0};
    const ListChangeCase cases[] = {
        {{0, 1, 2, 3, 4}, {0, 2, 4}, everywhere, {{1, 1, 0}, {2, 1, 0}}},
        {{0, 2, 4}, {0, 1, 2, 3, 4}, everywhere, {{1, 0, 1}, {3, 0, 1}}},
        {{}, {0, 1}, everywhere, {{0, 0, 2}}},
        {{0, 1}, {}, everywhere, {{0, 2, 0}}},
        {{1, 3}, {2, 4}, everywhere, {{0, 2, 2}}},
        {{1, 3}, {1, 3}, everywhere, {}},
        {{0, 1}, {0, 1, 2, 3}, everywhere, {{2, 0, 2}}},
        // Only positions 4 and 5 have rows: the rest is told in one change
        // above them and one below.
        {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 2, 4, 6, 8}, {4, 5}, {{1, 3, 1}, {3, 1, 0}, {4, 3, 1}}},
        {{0, 2, 4, 6, 8}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {2, 2}, {{1, 0, 1}, {3, 0, 1}, {5, 2, 5}}},
        // An insertion meets the row it goes above.
        {{0, 2, 4}, {0, 1, 2, 3, 4}, {1, 1}, {{1, 0, 1}, {3, 0, 1}}},
        // No rows: one change for all.
        {{0, 1, 2, 3, 4, 5}, {1, 3, 5}, nowhere, {{0, 5, 2}}},
    };
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        const ListChangeCase& each = cases[index];
        SCOPED_TRACE(index);
        const std::vector<ListChange> changes = list_changes(each.before, each.after, each.exact);
        EXPECT_EQ(changes, each.changes);
        EXPECT_EQ(apply_changes(each.before, each.after, changes, each.exact), each.after);
    }
}

TEST(ListChanges, RandomListsComeOutRightWithNoRowReplacedThatStays)
{
    std::mt19937 random{31};
    auto pick = [&](std::uint32_t count) { return std::uniform_int_distribution<std::uint32_t>{0, count - 1}(random); };
    auto random_subset = [&](std::uint32_t universe, std::uint32_t percent) {
        std::vector<std::uint32_t> subset;
        for (std::uint32_t value = 0; value < universe; ++value)
            if (pick(100) < percent)
                subset.push_back(value);
        return subset;
    };
    for (int round = 0; round < 2000; ++round) {
        const std::uint32_t universe = 1 + pick(60);
        const std::vector<std::uint32_t> before = random_subset(universe, pick(101));
        const std::vector<std::uint32_t> after = random_subset(universe, pick(101));
        ExactSpan exact{};
        switch (pick(3)) {
        case 0:
            break;   // everywhere
        case 1:
            exact = {.first = 1, .last = 0};   // nowhere
            break;
        default:
            exact.first = pick(universe);
            exact.last = exact.first + pick(8);
            break;
        }
        SCOPED_TRACE(::testing::Message() << "round " << round);
        const std::vector<ListChange> changes = list_changes(before, after, exact);
        EXPECT_EQ(apply_changes(before, after, changes, exact), after);
        if (exact.first > exact.last) {
            EXPECT_LE(changes.size(), 1u);
        }
    }
}

struct CorrectionCase {
    const char* edited;
    const char* original;
    std::optional<std::string> sent;
};

TEST(Text, LeadingCharactersCutBetweenCharacters)
{
    struct Case {
        std::string_view text;
        std::size_t max_characters;
        std::string_view kept;
    };
    const Case cases[] = {
        {"", 3, ""},
        {"short", 10, "short"},
        {"exact", 5, "exact"},
        {"abcdef", 3, "abc"},
        {"abc", 0, ""},
        {"Grüße aus Köln", 4, "Grüß"},        // two-byte letters stay whole
        {"€uro", 1, "€"},                      // three bytes
        {"a😀b", 2, "a😀"},                    // four bytes
        {"😀😀😀", 2, "😀😀"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(std::string{each.text} + " / " + std::to_string(each.max_characters));
        EXPECT_EQ(leading_characters(each.text, each.max_characters), each.kept);
    }

    // A megabyte keeps exactly the bound, and every cut is valid UTF-8.
    std::string long_text;
    while (long_text.size() < 1024 * 1024)
        long_text += "café Grüße ";
    std::string_view kept = leading_characters(long_text, CHARACTERS_PER_LINE_AT_MOST);
    EXPECT_EQ(g_utf8_strlen(kept.data(), static_cast<gssize>(kept.size())), static_cast<glong>(CHARACTERS_PER_LINE_AT_MOST));
    for (std::size_t bound : {1u, 2u, 3u, 4u, 5u, 6u, 7u})
        EXPECT_TRUE(g_utf8_validate(long_text.data(), static_cast<gssize>(leading_characters(long_text, bound).size()), nullptr))
            << bound;
}

TEST(Correction, OnlyARealChangeIsSent)
{
    const CorrectionCase cases[] = {
        {"new words", "old words", "new words"},
        {"  new words\n", "old words", "new words"},
        {" old words ", "old words", std::nullopt},
        {"old words", "\u00A0old words ", std::nullopt},
        {"", "old words", std::nullopt},
        {" \u3000 ", "old words", std::nullopt},
        {"Old words", "old words", "Old words"},
    };
    for (const CorrectionCase& each : cases) {
        SCOPED_TRACE(each.edited);
        EXPECT_EQ(correction_to_send(each.edited, each.original), each.sent);
    }
}

DictationEntry entry_at(double timestamp, const char* text)
{
    return {.timestamp = timestamp, .text = text};
}

std::vector<std::string> texts_of(const std::vector<DictationEntry>& entries)
{
    std::vector<std::string> texts;
    for (const DictationEntry& entry : entries)
        texts.push_back(entry.text);
    return texts;
}

TEST(Order, NewestFirstKeepsTheServicesOrderForTies)
{
    std::vector<DictationEntry> entries{entry_at(5, "a"), entry_at(7, "b"), entry_at(5, "c"), entry_at(9, "d"),
                                        entry_at(5, "e"), entry_at(1, "f")};
    EXPECT_EQ(texts_of(newest_first(entries)), (std::vector<std::string>{"d", "b", "a", "c", "e", "f"}));
    EXPECT_TRUE(newest_first({}).empty());
    // Oldest first, as a service lists it: turned round, ties still in order.
    EXPECT_EQ(texts_of(newest_first({entry_at(1, "a"), entry_at(2, "b"), entry_at(3, "c")})),
              (std::vector<std::string>{"c", "b", "a"}));
    EXPECT_EQ(texts_of(newest_first({entry_at(1, "a"), entry_at(2, "b"), entry_at(2, "c"), entry_at(3, "d")})),
              (std::vector<std::string>{"d", "b", "c", "a"}));
    // Newest first already: as it is, ties and times that are no number too.
    const double nan = std::nan("");
    EXPECT_EQ(texts_of(newest_first({entry_at(3, "a"), entry_at(2, "b"), entry_at(2, "c"), entry_at(1, "d"),
                                     entry_at(nan, "e"), entry_at(nan, "f")})),
              (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
}

TEST(Order, TimestampsThatAreNoNumberComeLast)
{
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<DictationEntry> entries{entry_at(1, "a"), entry_at(nan, "b"), entry_at(3, "c"), entry_at(-inf, "d"),
                                        entry_at(nan, "e"), entry_at(inf, "f"), entry_at(1e300, "g")};
    EXPECT_EQ(texts_of(newest_first(entries)), (std::vector<std::string>{"f", "g", "c", "a", "d", "b", "e"}));

    EXPECT_EQ(latest_entry({entry_at(nan, "a"), entry_at(5, "b"), entry_at(nan, "c")}), 1u);
    EXPECT_EQ(latest_entry({entry_at(nan, "a"), entry_at(nan, "b")}), 1u);
    EXPECT_EQ(latest_entry({entry_at(-inf, "a"), entry_at(nan, "b")}), 0u);
    EXPECT_EQ(latest_entry({entry_at(5, "a"), entry_at(inf, "b"), entry_at(1e300, "c")}), 1u);
}

TEST(Order, LatestIsTheLastOfTheGreatest)
{
    EXPECT_EQ(latest_entry({}), std::nullopt);
    EXPECT_EQ(latest_entry({entry_at(3, "a")}), 0u);
    EXPECT_EQ(latest_entry({entry_at(5, "a"), entry_at(9, "b"), entry_at(9, "c"), entry_at(1, "d")}), 2u);
    EXPECT_EQ(latest_entry({entry_at(9, "a"), entry_at(1, "b")}), 0u);
}

TEST(Details, ClockLengthAndWords)
{
    testing_support::TimeZone zone{"UTC"};
    DictationEntry entry = entry_at(1749128703, "one");
    EXPECT_EQ(dictation_details(entry), "13:05:03 · — · 1 word");
    entry.audio_seconds = -2;
    EXPECT_EQ(dictation_details(entry), "13:05:03 · — · 1 word");
    entry.audio_seconds = std::nan("");
    EXPECT_EQ(dictation_details(entry), "13:05:03 · — · 1 word");
    entry.audio_seconds = 4.25;
    entry.text = "four words right here";
    EXPECT_EQ(dictation_details(entry), "13:05:03 · 4.2s · 4 words");
    entry.timestamp = 1e300;
    entry.audio_seconds = 125;
    EXPECT_EQ(dictation_details(entry), "??:??:?? · 2m 5s · 4 words");
}

struct SavedCase {
    std::uint64_t words;
    double audio_seconds;
    const char* text;
};

TEST(Figures, TimeSaved)
{
    const SavedCase cases[] = {
        {100, 90, "~1 min"},    // 2.5 − 1.5
        {30, 60, "< 1 min"},    // 0.75 − 1 is negative
        {0, 0, "< 1 min"},
        {39, 0, "< 1 min"},
        {40, 0, "~1 min"},
        {100, 0, "~2 min"},     // 2.5, a tie, to even
        {140, 0, "~4 min"},     // 3.5, a tie, to even
        {4000, 600, "~90 min"},
        {100, std::nan(""), "< 1 min"},
    };
    for (const SavedCase& each : cases) {
        SCOPED_TRACE(std::to_string(each.words) + " words, " + std::to_string(each.audio_seconds) + " s");
        EXPECT_EQ(time_saved_text(each.words, each.audio_seconds), each.text);
    }
}

TEST(Figures, LastDictationMeta)
{
    const double now = 1749124800;
    EXPECT_EQ(last_dictation_meta(0, 0.1, 0.4, now), std::nullopt);
    EXPECT_EQ(last_dictation_meta(-5, 0.1, 0.4, now), std::nullopt);
    EXPECT_EQ(last_dictation_meta(now - 303, 0.1, 0.4, now), "5m 3s ago · 0.25× real time");
    EXPECT_EQ(last_dictation_meta(now - 303, 0.1, 0, now), "5m 3s ago");
    EXPECT_EQ(last_dictation_meta(now - 2.5, 3, 2, now), "2.5s ago · 1.50× real time");
    EXPECT_EQ(last_dictation_meta(now + 60, 1, 4, now), "never · 0.25× real time");
}

TEST(Recording, UriEscapesEveryByteThatNeedsIt)
{
    const std::string path = "/tmp/my recordings #1 100%/Grüße?.wav";
    std::optional<std::string> uri = recording_uri(path);
    ASSERT_TRUE(uri);
    EXPECT_EQ(*uri, "file:///tmp/my%20recordings%20%231%20100%25/Gr%C3%BC%C3%9Fe%3F.wav");
    CharPtr back{g_filename_from_uri(uri->c_str(), nullptr, nullptr)};
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string{back.get()}, path);

    EXPECT_EQ(recording_uri("/tmp/a.wav"), "file:///tmp/a.wav");
    EXPECT_EQ(recording_uri("relative/a.wav"), std::nullopt);
    EXPECT_EQ(recording_uri(""), std::nullopt);
}

}  // namespace
