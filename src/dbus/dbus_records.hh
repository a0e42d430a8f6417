// The records the service link hands to the UI, and the rules that turn the
// dictation service's replies and signal bodies into them.
//
// Dictionary decoding is lenient: a missing key or a value of another type
// gives the field's default. The list and structure decoders expect a value
// whose type was already checked against the interface; they are never
// handed anything else.
#pragma once

#include <glib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace murmel {

struct ServiceStatus {
    std::string state;
    std::string model;
    std::string device;
    std::string compute_type;
    std::string language;
    std::string detail;
    int32_t beam_size = 1;
    bool filler_removal = false;

    bool operator==(const ServiceStatus&) const = default;
};

struct AccountInfo {
    std::string email;
    bool signed_in = false;
    bool sync = false;

    bool operator==(const AccountInfo&) const = default;
};

struct DictationEntry {
    double timestamp = 0;            // Unix seconds; names the dictation in CorrectTranscript
    std::string text;
    double processing_seconds = 0;
    double audio_seconds = 0;        // 0 or less means unknown
    std::string audio_path;          // empty when no recording was kept

    bool operator==(const DictationEntry&) const = default;
};

struct ModelInfo {
    std::string name;
    std::string description;

    bool operator==(const ModelInfo&) const = default;
};

struct Snippet {
    std::string trigger;
    std::string expansion;

    bool operator==(const Snippet&) const = default;
};

// `a{sv}`
ServiceStatus decode_status(GVariant* dictionary);
// `a{sv}`
AccountInfo decode_account(GVariant* dictionary);
// `a(dsdds)`
std::vector<DictationEntry> decode_history(GVariant* entries);
// `(dsdds)`: a signal body or one element of a history
DictationEntry decode_entry(GVariant* entry);
// `a(sss)`: name, an element the program does not use, description
std::vector<ModelInfo> decode_models(GVariant* models);
// `a(ss)`: trigger, expansion
std::vector<Snippet> decode_snippets(GVariant* snippets);

}  // namespace murmel
