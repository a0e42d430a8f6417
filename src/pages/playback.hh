// Replay of recorded dictations: one playback at a time for the whole UI
// thread, shared by the History rows and the Overview's play button.
#pragma once

#include <gst/gst.h>

#include <string>

namespace murmel {

// Plays the recording at `path` from the beginning, stopping whatever plays
// now. Does nothing when GStreamer or its "playbin" is missing.
void play_recording(const std::string& path);

// What a play button does: nothing for an empty path or one where no file
// exists (any more), else play_recording.
void play_recording_if_present(const std::string& path);

// The playback in the slot, for tests: its element (nullptr when the slot
// is empty) and whether it still waits for the end of the stream.
struct PlaybackView {
    GstElement* element = nullptr;
    bool polling = false;
};
PlaybackView current_playback();

}  // namespace murmel
