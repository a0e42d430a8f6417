// Decoding the service's replies into records: the lenient dictionary rules
// and the order-preserving list rules.
#include "dbus/dbus_records.hh"
#include "glib_glue.hh"

#include <gtest/gtest.h>

#include <string>

using namespace murmel;

namespace {

// Parses GVariant text; dictionaries are written as a{sv} literals.
VariantPtr parse(const char* type, const char* text)
{
    // The text is parsed against the given type, so a literal such as "{'beam_size': <int32 5>}"
    // is read as a{sv}. A parse failure is only a non-fatal test failure that names the error and
    // the text, so the test goes on with whatever take_variant makes of the result.
    GError* error = nullptr;
    GVariant* value = g_variant_parse(G_VARIANT_TYPE(type), text, nullptr, nullptr, &error);
    ErrorPtr owned_error{error};
    // The raw error pointer is still valid here, because owned_error frees it only when the
    // function returns.
    EXPECT_EQ(owned_error, nullptr) << (error != nullptr ? error->message : "") << " in " << text;
    return take_variant(value);
}

VariantPtr dictionary(const char* text)
{
    return parse("a{sv}", text);
}

// One row of the beam-size table: the a{sv} text to decode, and the beam_size decode_status must
// give for it.
struct BeamSizeCase {
    const char* name;
    const char* dictionary;
    int32_t expected;
};

class BeamSize : public testing::TestWithParam<BeamSizeCase> {};

TEST_P(BeamSize, DecodesToAtLeastOne)
{
    VariantPtr reply = dictionary(GetParam().dictionary);
    // The table pins the decoder's rules. Both int32 and uint32 are taken, and a uint32 is read as
    // int32, so 2147483648 reads negative. Any value below one becomes 1. A missing key, a key in
    // the wrong case, another type, or two levels of variant nesting also give 1. One extra level
    // of nesting is unwrapped.
    EXPECT_EQ(decode_status(reply.get()).beam_size, GetParam().expected);
}

// The lambda at the end turns each case's name into its test name, for example
// Records/BeamSize.DecodesToAtLeastOne/zero. The names must stay unique and be made of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Records, BeamSize, testing::Values(
    BeamSizeCase{"int32", "{'beam_size': <int32 5>}", 5},
    BeamSizeCase{"uint32", "{'beam_size': <uint32 5>}", 5},
    BeamSizeCase{"two_is_kept", "{'beam_size': <int32 2>}", 2},
    BeamSizeCase{"one", "{'beam_size': <int32 1>}", 1},
    BeamSizeCase{"zero", "{'beam_size': <int32 0>}", 1},
    BeamSizeCase{"negative", "{'beam_size': <int32 -3>}", 1},
    BeamSizeCase{"uint32_above_int_max_reads_negative", "{'beam_size': <uint32 2147483648>}", 1},
    BeamSizeCase{"uint32_max", "{'beam_size': <uint32 4294967295>}", 1},
    BeamSizeCase{"int32_max", "{'beam_size': <int32 2147483647>}", 2147483647},
    BeamSizeCase{"string", "{'beam_size': <'5'>}", 1},
    BeamSizeCase{"int64_is_another_type", "{'beam_size': <int64 5>}", 1},
    BeamSizeCase{"double_is_another_type", "{'beam_size': <5.0>}", 1},
    BeamSizeCase{"missing", "{'state': <'ready'>}", 1},
    BeamSizeCase{"one_nested_variant", "{'beam_size': <<int32 4>>}", 4},
    BeamSizeCase{"two_nested_variants", "{'beam_size': <<<int32 4>>>}", 1},
    BeamSizeCase{"key_is_case_sensitive", "{'Beam_Size': <int32 4>}", 1}),
    [](const auto& test) { return std::string{test.param.name}; });

struct TextCase {
    const char* name;
    const char* dictionary;
    const char* expected_model;
};

class StatusText : public testing::TestWithParam<TextCase> {};

TEST_P(StatusText, AcceptsOnlyStrings)
{
    VariantPtr reply = dictionary(GetParam().dictionary);
    // Only the 's' type counts as text. Object paths and signatures, although GVariant also stores
    // them as strings, give an empty model. An empty string cannot be told apart from a missing
    // key.
    EXPECT_EQ(decode_status(reply.get()).model, GetParam().expected_model);
}

INSTANTIATE_TEST_SUITE_P(Records, StatusText, testing::Values(
    TextCase{"string", "{'model': <'distil-medium.en'>}", "distil-medium.en"},
    TextCase{"object_path", "{'model': <objectpath '/org/murmel/large'>}", ""},
    TextCase{"signature", "{'model': <signature 's'>}", ""},
    TextCase{"number", "{'model': <int32 3>}", ""},
    TextCase{"one_nested_variant", "{'model': <<'tiny'>>}", "tiny"},
    TextCase{"two_nested_variants", "{'model': <<<'tiny'>>>}", ""},
    TextCase{"missing", "{}", ""},
    TextCase{"empty", "{'model': <''>}", ""}),
    [](const auto& test) { return std::string{test.param.name}; });

TEST(Records, EmptyStatusDictionaryGivesDefaults)
{
    VariantPtr reply = dictionary("@a{sv} {}");
    // The first check compares every field with a value-initialized ServiceStatus. The second pins
    // that default's beam_size at 1, which matches the beam-size table's floor.
    EXPECT_EQ(decode_status(reply.get()), ServiceStatus{});
    EXPECT_EQ(decode_status(reply.get()).beam_size, 1);
}

// Every known key is filled at once: beam_size comes as a uint32, and the key unknown_key is
// ignored rather than rejected.
TEST(Records, FullStatusDictionary)
{
    VariantPtr reply = dictionary(
        "{'state': <'error'>, 'model': <'large-v3'>, 'device': <'cuda'>,"
        " 'compute_type': <'float16'>, 'beam_size': <uint32 5>, 'language': <'de'>,"
        " 'detail': <'CUDA out of memory'>, 'filler_removal': <true>, 'unknown_key': <42>}");
    EXPECT_EQ(decode_status(reply.get()), (ServiceStatus{
        .state = "error", .model = "large-v3", .device = "cuda", .compute_type = "float16",
        .language = "de", .detail = "CUDA out of memory", .beam_size = 5, .filler_removal = true}));
}

struct FlagCase {
    const char* name;
    const char* dictionary;
    bool expected;
};

class StatusFlag : public testing::TestWithParam<FlagCase> {};

TEST_P(StatusFlag, AcceptsOnlyBooleans)
{
    VariantPtr reply = dictionary(GetParam().dictionary);
    // Only the 'b' type sets the flag: the string 'true' and the number 1 leave it false. One
    // level of variant nesting is unwrapped, as it is for the other fields.
    EXPECT_EQ(decode_status(reply.get()).filler_removal, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Records, StatusFlag, testing::Values(
    FlagCase{"true", "{'filler_removal': <true>}", true},
    FlagCase{"false", "{'filler_removal': <false>}", false},
    FlagCase{"string_true", "{'filler_removal': <'true'>}", false},
    FlagCase{"number_one", "{'filler_removal': <int32 1>}", false},
    FlagCase{"nested_true", "{'filler_removal': <<true>>}", true},
    FlagCase{"missing", "{}", false}),
    [](const auto& test) { return std::string{test.param.name}; });

TEST(Records, Account)
{
    struct Case {
        const char* dictionary;
        AccountInfo expected;
    } cases[] = {
        {"@a{sv} {}", AccountInfo{}},
        {"{'signed_in': <true>}", AccountInfo{.email = "", .signed_in = true, .sync = false}},
        {"{'signed_in': <true>, 'email': <'ada@example.org'>, 'sync': <true>}",
         AccountInfo{.email = "ada@example.org", .signed_in = true, .sync = true}},
        {"{'signed_in': <'yes'>, 'email': <objectpath '/a'>, 'sync': <int32 1>}", AccountInfo{}},
    };
    // The last case gives every key a wrong type and expects the same AccountInfo as an empty
    // dictionary. Streaming the dictionary text into the check names the row that failed.
    for (const Case& c : cases) {
        VariantPtr reply = dictionary(c.dictionary);
        EXPECT_EQ(decode_account(reply.get()), c.expected) << c.dictionary;
    }
}

TEST(Records, HistoryKeepsOrderAndValues)
{
    VariantPtr reply = parse("a(dsdds)",
        "[(1700000300.5, 'second', 0.5, 2.0, '/rec/2.wav'),"
        " (1700000100.0, '', 1.25, -1.0, ''),"
        " (1700000200.0, 'Grüße, 世界', 0.0, 0.0, '')]");
    // The first doubles arrive as 300.5, 100.0 and 200.0 and stay in that order, so decode_history
    // does not sort the entries.
    std::vector<DictationEntry> entries = decode_history(reply.get());
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], (DictationEntry{1700000300.5, "second", 0.5, 2.0, "/rec/2.wav"}));
    // Nothing is validated: an empty text and a negative length pass through.
    EXPECT_EQ(entries[1], (DictationEntry{1700000100.0, "", 1.25, -1.0, ""}));
    // Non-ASCII UTF-8 text comes through unchanged.
    EXPECT_EQ(entries[2].text, "Grüße, 世界");

    // The @a(dsdds) annotation types the empty array inside the text itself; it must decode to an
    // empty vector.
    VariantPtr empty = parse("a(dsdds)", "@a(dsdds) []");
    EXPECT_TRUE(decode_history(empty.get()).empty());
}

TEST(Records, TranscriptSignalBody)
{
    VariantPtr body = parse("(dsdds)", "(1700000000.0, 'hello world', 0.8, 3.2, '/tmp/a.wav')");
    // A signal body is a single (dsdds) tuple, not an array, and decode_entry reads it straight
    // into one entry.
    EXPECT_EQ(decode_entry(body.get()), (DictationEntry{1700000000.0, "hello world", 0.8, 3.2, "/tmp/a.wav"}));
}

TEST(Records, ModelsTakeFirstAndThirdElement)
{
    VariantPtr reply = parse("a(sss)",
        "[('large-v3', 'whisper', 'Most accurate'), ('nvidia/parakeet-tdt-0.6b-v2', 'ignored', ''),"
        " ('tiny', '', 'Fastest')]");
    // Only the first and third strings of each tuple are kept. The second string is dropped
    // whatever it holds, and an empty third string gives an empty second field.
    EXPECT_EQ(decode_models(reply.get()), (std::vector<ModelInfo>{
        {"large-v3", "Most accurate"}, {"nvidia/parakeet-tdt-0.6b-v2", ""}, {"tiny", "Fastest"}}));
}

TEST(Records, SnippetsKeepOrder)
{
    // The key 'sig' appears twice and both entries stay in place, so the list is not reduced to
    // one entry per key. The newline in the first expansion passes through as it is.
    VariantPtr reply = parse("a(ss)", "[('sig', 'Best regards,\nAda'), ('addr', '1 Main St'), ('sig', 'dup')]");
    EXPECT_EQ(decode_snippets(reply.get()), (std::vector<Snippet>{
        {"sig", "Best regards,\nAda"}, {"addr", "1 Main St"}, {"sig", "dup"}}));
}

}  // namespace
