/*
 * Turns the service's replies and signal bodies into plain records. The dictionary decoders read
 * each key through lookup and fall back to the field's default when a key is missing or holds
 * another type. The tuple and array decoders instead check the whole value's type once with
 * g_return_val_if_fail and then read children by index. That is why child_text and child_double do
 * no checks of their own. decode_array walks any array and applies a per-element decoder. On a
 * wrong top-level type, GLib logs a critical and the decoder returns a default record or an empty
 * vector.
 */
#include "dbus_records.hh"

#include "glib_glue.hh"

namespace murmel {
namespace {

// The value stored under `key`, looking through one nested variant at most.
VariantPtr lookup(GVariant* dictionary, const char* key)
{
    // For an a{sv}, GLib already unwraps the stored variant. The check below unwraps one more
    // layer when the stored value was itself a variant, so <<'x'>> yields 'x'.
    VariantPtr value{g_variant_lookup_value(dictionary, key, nullptr)};
    if (value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_VARIANT))
        value.reset(g_variant_get_variant(value.get()));
    return value;
}

std::string lookup_text(GVariant* dictionary, const char* key)
{
    VariantPtr value = lookup(dictionary, key);
    // A missing key or a value of another type, such as a number under "model", gives "".
    if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING))
        return {};
    return g_variant_get_string(value.get(), nullptr);
}

bool lookup_flag(GVariant* dictionary, const char* key)
{
    VariantPtr value = lookup(dictionary, key);
    // True only for a boolean true. A missing key, or an integer 1, gives false.
    return value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)
        && g_variant_get_boolean(value.get());
}

// The service may send the beam size signed or unsigned; an unsigned value
// is read as the same 32 bits signed. Anything below 2 means greedy search.
int32_t lookup_beam_size(GVariant* dictionary)
{
    VariantPtr value = lookup(dictionary, "beam_size");
    // A missing key keeps 1. A present value of another type becomes 0, which the clamp below also
    // turns into 1.
    int32_t beam_size = 1;
    if (value) {
        if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_INT32))
            beam_size = g_variant_get_int32(value.get());
        else if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32))
            beam_size = static_cast<int32_t>(g_variant_get_uint32(value.get()));
        else
            beam_size = 0;
    }
    // For example, int32 5 stays 5, int32 0 becomes 1, and uint32 4294967295 reads as -1 and
    // becomes 1.
    return beam_size >= 2 ? beam_size : 1;
}

std::string child_text(GVariant* tuple, gsize index)
{
    // The child is assumed to be a string; callers have already checked the enclosing type.
    VariantPtr child{g_variant_get_child_value(tuple, index)};
    return g_variant_get_string(child.get(), nullptr);
}

double child_double(GVariant* tuple, gsize index)
{
    VariantPtr child{g_variant_get_child_value(tuple, index)};
    return g_variant_get_double(child.get());
}

template<typename Record, typename Decode>
std::vector<Record> decode_array(GVariant* array, Decode decode_element)
{
    std::vector<Record> records;
    const gsize count = g_variant_n_children(array);
    records.reserve(count);
    for (gsize i = 0; i < count; ++i) {
        // Each element's reference lasts one iteration, so the decoder copies what it keeps into
        // the record.
        VariantPtr element{g_variant_get_child_value(array, i)};
        records.push_back(decode_element(element.get()));
    }
    return records;
}

}  // namespace

ServiceStatus decode_status(GVariant* dictionary)
{
    // On a non-dictionary, a status with empty strings, beam size 1 and filler removal off is
    // returned.
    g_return_val_if_fail(g_variant_is_of_type(dictionary, G_VARIANT_TYPE_VARDICT), ServiceStatus{});
    return ServiceStatus{
        .state = lookup_text(dictionary, "state"),
        .model = lookup_text(dictionary, "model"),
        .device = lookup_text(dictionary, "device"),
        .compute_type = lookup_text(dictionary, "compute_type"),
        .language = lookup_text(dictionary, "language"),
        .detail = lookup_text(dictionary, "detail"),
        .beam_size = lookup_beam_size(dictionary),
        .filler_removal = lookup_flag(dictionary, "filler_removal"),
    };
}

AccountInfo decode_account(GVariant* dictionary)
{
    g_return_val_if_fail(g_variant_is_of_type(dictionary, G_VARIANT_TYPE_VARDICT), AccountInfo{});
    return AccountInfo{
        .email = lookup_text(dictionary, "email"),
        .signed_in = lookup_flag(dictionary, "signed_in"),
        .sync = lookup_flag(dictionary, "sync"),
    };
}

DictationEntry decode_entry(GVariant* entry)
{
    g_return_val_if_fail(g_variant_is_of_type(entry, G_VARIANT_TYPE("(dsdds)")), DictationEntry{});
    // Children in order: timestamp, text, processing seconds, audio seconds, audio path.
    return DictationEntry{
        .timestamp = child_double(entry, 0),
        .text = child_text(entry, 1),
        .processing_seconds = child_double(entry, 2),
        .audio_seconds = child_double(entry, 3),
        .audio_path = child_text(entry, 4),
    };
}

std::vector<DictationEntry> decode_history(GVariant* entries)
{
    g_return_val_if_fail(g_variant_is_of_type(entries, G_VARIANT_TYPE("a(dsdds)")), std::vector<DictationEntry>{});
    return decode_array<DictationEntry>(entries, decode_entry);
}

std::vector<ModelInfo> decode_models(GVariant* models)
{
    g_return_val_if_fail(g_variant_is_of_type(models, G_VARIANT_TYPE("a(sss)")), std::vector<ModelInfo>{});
    return decode_array<ModelInfo>(models, [](GVariant* triple) {
        // Child 1 of each triple is skipped.
        return ModelInfo{.name = child_text(triple, 0), .description = child_text(triple, 2)};
    });
}

std::vector<Snippet> decode_snippets(GVariant* snippets)
{
    g_return_val_if_fail(g_variant_is_of_type(snippets, G_VARIANT_TYPE("a(ss)")), std::vector<Snippet>{});
    return decode_array<Snippet>(snippets, [](GVariant* pair) {
        return Snippet{.trigger = child_text(pair, 0), .expansion = child_text(pair, 1)};
    });
}

}  // namespace murmel
