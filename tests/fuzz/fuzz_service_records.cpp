// The service records' decoders on whatever the bus could deliver. The first
// byte says how the rest becomes a value:
//   0: serialized bytes of one of the reply types the program expects (the
//      second byte picks which), as GDBus hands over a checked reply;
//   1: a type string, a NUL, then serialized bytes: a value of any type;
//   2: the value's text form.
// Every value then goes where the service link would send it: to each
// decoder whose type it has, and to no other.
#include "dbus/dbus_records.hh"
#include "glib_glue.hh"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

using namespace murmel;

namespace {

constexpr const char* EXPECTED_TYPES[] = {"a{sv}", "a(dsdds)", "(dsdds)", "a(sss)", "a(ss)"};

VariantPtr from_bytes(const GVariantType* type, const uint8_t* data, size_t size)
{
    // Untrusted: GLib checks the framing as the value is read.
    GBytes* bytes = g_bytes_new(data, size);
    VariantPtr value = take_variant(g_variant_new_from_bytes(type, bytes, FALSE));
    g_bytes_unref(bytes);
    return value;
}

VariantPtr value_from_input(const uint8_t* data, size_t size)
{
    if (size < 2)
        return nullptr;
    switch (data[0] % 3) {
    case 0: {
        const char* type = EXPECTED_TYPES[data[1] % std::size(EXPECTED_TYPES)];
        return from_bytes(G_VARIANT_TYPE(type), data + 2, size - 2);
    }
    case 1: {
        const auto* end = static_cast<const uint8_t*>(std::memchr(data + 1, '\0', size - 1));
        if (end == nullptr)
            return nullptr;
        std::string type{reinterpret_cast<const char*>(data + 1), reinterpret_cast<const char*>(end)};
        if (!g_variant_type_string_is_valid(type.c_str()) || !g_variant_type_is_definite(G_VARIANT_TYPE(type.c_str())))
            return nullptr;
        const uint8_t* body = end + 1;
        return from_bytes(G_VARIANT_TYPE(type.c_str()), body, static_cast<size_t>(data + size - body));
    }
    default: {
        std::string text{reinterpret_cast<const char*>(data + 1), size - 1};
        GError* raw_error = nullptr;
        VariantPtr value = take_variant(g_variant_parse(nullptr, text.c_str(), nullptr, nullptr, &raw_error));
        ErrorPtr error{raw_error};
        return value;
    }
    }
}

bool has_type(GVariant* value, const char* type)
{
    return g_variant_is_of_type(value, G_VARIANT_TYPE(type));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VariantPtr value = value_from_input(data, size);
    if (!value)
        return 0;
    GVariant* v = value.get();
    if (has_type(v, "a{sv}")) {
        ServiceStatus status = decode_status(v);
        // The decoded beam size is a usable one, whatever was sent.
        if (status.beam_size < 1)
            __builtin_trap();
        decode_account(v);
    }
    if (has_type(v, "a(dsdds)"))
        decode_history(v);
    if (has_type(v, "(dsdds)"))
        decode_entry(v);
    if (has_type(v, "a(sss)"))
        decode_models(v);
    if (has_type(v, "a(ss)"))
        decode_snippets(v);
    return 0;
}
