#include "playback.hh"

#include "dictation_logic.hh"
#include "glib_glue.hh"

#include <glib/gstdio.h>

#include <chrono>
#include <optional>
#include <utility>

namespace murmel {

namespace {

// The playback now running (or finished, until the next one replaces it).
class CurrentPlayback {
public:
    CurrentPlayback() = default;
    CurrentPlayback(const CurrentPlayback&) = delete;
    CurrentPlayback& operator=(const CurrentPlayback&) = delete;
    ~CurrentPlayback() { stop(); }

    void start(RefPtr<GstElement> element)
    {
        stop();
        element_ = std::move(element);
        GstElement* playing = element_.get();
        poll_ = TimeoutSource{std::chrono::milliseconds{100}, [playing] { return keep_polling(playing); }};
    }

    PlaybackView view() const { return {element_.get(), poll_.active()}; }

private:
    // Stops the poll first, so it never touches an element set aside.
    void stop()
    {
        poll_.remove();
        if (element_)
            gst_element_set_state(element_.get(), GST_STATE_NULL);
        element_.reset();
    }

    // Reads every pending bus message; at the end of the stream releases
    // the audio device and ends the poll. Errors are dropped: the poll goes
    // on until another playback replaces this one.
    static bool keep_polling(GstElement* element)
    {
        RefPtr<GstBus> bus = take_ref(gst_element_get_bus(element));
        if (!bus) {
            gst_element_set_state(element, GST_STATE_NULL);
            return false;
        }
        bool ended = false;
        while (GstMessage* message = gst_bus_pop(bus.get())) {
            ended = ended || GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
            gst_message_unref(message);
        }
        if (ended)
            gst_element_set_state(element, GST_STATE_NULL);
        return !ended;
    }

    RefPtr<GstElement> element_;
    TimeoutSource poll_;   // declared after the element, so it goes first
};

// The one piece of state shared by every play button of the UI thread.
CurrentPlayback& playback_slot()
{
    thread_local CurrentPlayback slot;
    return slot;
}

}  // namespace

void play_recording(const std::string& path)
{
    if (!gst_init_check(nullptr, nullptr, nullptr))
        return;
    std::optional<std::string> uri = recording_uri(path);
    if (!uri)
        return;
    RefPtr<GstElement> element = make_ref_sink(gst_element_factory_make("playbin", nullptr));
    if (!element)
        return;
    g_object_set(element.get(), "uri", uri->c_str(), nullptr);
    gst_element_set_state(element.get(), GST_STATE_PLAYING);
    playback_slot().start(std::move(element));
}

void play_recording_if_present(const std::string& path)
{
    GStatBuf metadata;
    if (path.empty() || g_stat(path.c_str(), &metadata) != 0)
        return;
    play_recording(path);
}

PlaybackView current_playback()
{
    return playback_slot().view();
}

}  // namespace murmel
