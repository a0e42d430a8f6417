// The believable content the demo service starts with: its model catalogue,
// a few snippets and a generated history of dictations. Plain values, no bus.
#pragma once

#include <string>
#include <vector>

namespace murmel::demo {

struct DemoModel {
    std::string name;
    std::string family;        // "whisper" or "parakeet"
    std::string description;
};

struct DemoSnippet {
    std::string trigger;
    std::string expansion;
};

struct DemoDictation {
    double timestamp = 0;            // Unix seconds
    std::string text;
    double processing_seconds = 0;
    double audio_seconds = 0;
    std::string audio_path;          // "" when the recording was not kept
};

std::vector<DemoModel> demo_models();
std::vector<DemoSnippet> demo_snippets();

// Sentences of the kind people dictate, for generated dictations.
const std::vector<std::string>& demo_sentences();

// `count` dictations, oldest first, spread over the six days before `now`
// (Unix seconds) and all strictly earlier than it. The texts, lengths and
// timings depend only on `count`; about half of the entries have a
// recording path under `recording_directory`.
std::vector<DemoDictation> generate_history(int count, double now, const std::string& recording_directory);

// Where the demo pretends to keep its recordings: a directory under the
// temporary directory.
std::string demo_recording_directory();

// Words of `text`, separated by ASCII white space.
int count_words(const std::string& text);

// Seconds a dictation of `text` takes to speak, at a calm dictation pace.
double speaking_seconds(const std::string& text);

}  // namespace murmel::demo
