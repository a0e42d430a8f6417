// The microphone card in the real main window, capturing for real: a
// private PulseAudio server whose only source is a sine of half full scale
// (-6 dB peak, -9 dB RMS), real GStreamer, a real X server. And the same
// card with no audio server at all.
#include "app_test_support.hh"
#include "audio_server.hh"
#include "main_window.hh"
#include "mic_meter.hh"
#include "snapshot.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace murmel;
using namespace murmel::testing_support;
using namespace std::chrono_literals;

namespace {

// The tone's level on the bar: RMS of a 0.5 sine is 20·log10(0.5/√2) dB.
const double TONE_RMS_FRACTION = bar_fraction(20 * std::log10(0.5 / std::sqrt(2.0)));   // ≈ 0.849
const double TONE_PEAK_FRACTION = bar_fraction(20 * std::log10(0.5));                     // ≈ 0.900
constexpr double TOLERANCE = 0.02;

// The server for one test, with the tone as its (only, hence default) source.
class ToneServer {
public:
    ToneServer()
    {
        started_ = AudioServerForRun::server().start({"module-sine-source source_name=tone frequency=440"});
        EXPECT_TRUE(started_) << "the audio server did not start";
    }
    ~ToneServer() { AudioServerForRun::server().stop(); }
    ToneServer(const ToneServer&) = delete;
    ToneServer& operator=(const ToneServer&) = delete;
    bool started() const { return started_; }

private:
    bool started_ = false;
};

MicMeter& mic_of(Shell& shell)
{
    return *shell.main->overview->mic;
}

bool meter_shown(MicMeter& meter)
{
    return gtk_widget_get_visible(GTK_WIDGET(meter.meter_area.get()));
}

bool toggle_pressed(MicMeter& meter)
{
    return gtk_toggle_button_get_active(meter.toggle.get());
}

void expect_idle(MicMeter& meter)
{
    EXPECT_FALSE(toggle_pressed(meter));
    EXPECT_FALSE(meter_shown(meter));
    EXPECT_EQ(meter.pipeline, nullptr);
    EXPECT_FALSE(meter.poll.active());
    EXPECT_EQ(*meter.levels, MeterLevels{});
}

// Counts the toggle's "toggled" signals and whether the program flagged
// each as its own.
struct ToggleWatch {
    explicit ToggleWatch(MicMeter& watched) : meter{watched}
    {
        handler = connect_signal<GtkToggleButton*>(meter.toggle.get(), "toggled", [this](GtkToggleButton*) {
            ++toggles;
            if (meter.suppress_toggle)
                ++suppressed;
        }, G_CONNECT_AFTER);
    }
    ~ToggleWatch() { g_signal_handler_disconnect(meter.toggle.get(), handler); }
    ToggleWatch(const ToggleWatch&) = delete;
    ToggleWatch& operator=(const ToggleWatch&) = delete;

    MicMeter& meter;
    gulong handler = 0;
    int toggles = 0;
    int suppressed = 0;
};

// ---------------------------------------------------------------------------

TEST(MicCard, ToggleAboveAHiddenBar)
{
    MicCard card = build_mic_card();
    GtkWidget* box = card.card.get();
    ASSERT_TRUE(GTK_IS_BOX(box));
    EXPECT_TRUE(gtk_widget_has_css_class(box, "card"));
    EXPECT_EQ(gtk_orientable_get_orientation(GTK_ORIENTABLE(box)), GTK_ORIENTATION_VERTICAL);

    GtkWidget* toggle = gtk_widget_get_first_child(box);
    ASSERT_EQ(toggle, GTK_WIDGET(card.meter->toggle.get()));
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(toggle)), "Test microphone");
    EXPECT_EQ(gtk_widget_get_halign(toggle), GTK_ALIGN_START);
    EXPECT_EQ((std::array{gtk_widget_get_margin_top(toggle), gtk_widget_get_margin_bottom(toggle),
                          gtk_widget_get_margin_start(toggle), gtk_widget_get_margin_end(toggle)}),
              (std::array{12, 12, 16, 16}));

    GtkWidget* area = gtk_widget_get_next_sibling(toggle);
    ASSERT_EQ(area, GTK_WIDGET(card.meter->meter_area.get()));
    EXPECT_EQ(gtk_drawing_area_get_content_height(GTK_DRAWING_AREA(area)), 20);
    EXPECT_TRUE(gtk_widget_get_hexpand(area));
    EXPECT_FALSE(gtk_widget_get_vexpand(area));
    EXPECT_EQ((std::array{gtk_widget_get_margin_top(area), gtk_widget_get_margin_bottom(area),
                          gtk_widget_get_margin_start(area), gtk_widget_get_margin_end(area)}),
              (std::array{0, 12, 16, 16}));
    EXPECT_FALSE(gtk_widget_get_visible(area));
    EXPECT_EQ(gtk_widget_get_next_sibling(area), nullptr);

    // The card and its meter go together.
    WeakWatch watch{box};
    std::weak_ptr<MicMeter> meter = card.meter;
    card = MicCard{};
    EXPECT_TRUE(watch.finalized());
    EXPECT_TRUE(meter.expired());
}

TEST(MicMeter, ShowsTheLevelOfTheDefaultSource)
{
    ToneServer server;
    ASSERT_TRUE(server.started());
    Shell shell;
    shell.start();
    MicMeter& meter = mic_of(shell);
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(shell.window)); }));

    gtk_toggle_button_set_active(meter.toggle.get(), TRUE);
    ASSERT_NE(meter.pipeline, nullptr) << "the capture did not start";
    EXPECT_TRUE(meter_shown(meter));
    EXPECT_TRUE(meter.poll.active());
    GstElement* first_pipeline = meter.pipeline.get();
    start_meter(meter);
    EXPECT_EQ(meter.pipeline.get(), first_pipeline) << "a second start replaced the running capture";

    // A steady peak is never above the hold, so the hold falls one step and
    // is lifted again by the next message: it sits at the peak or one step below.
    ASSERT_TRUE(iterate_until([&] {
        return std::abs(meter.levels->level - TONE_RMS_FRACTION) < TOLERANCE
            && meter.levels->peak_hold > TONE_PEAK_FRACTION - PEAK_HOLD_FALL - TOLERANCE
            && meter.levels->peak_hold < TONE_PEAK_FRACTION + TOLERANCE;
    })) << "level " << meter.levels->level << " (want " << TONE_RMS_FRACTION << "), hold " << meter.levels->peak_hold
        << " (want " << TONE_PEAK_FRACTION << ")";

    // On screen: filled up to about 0.85 of the bar, the track beyond the
    // level, the marker at about 0.9.
    GtkWidget* area = GTK_WIDGET(meter.meter_area.get());
    ASSERT_TRUE(wait_for_paint(shell.window));
    double origin_x = 0, origin_y = 0;
    ASSERT_TRUE(gtk_widget_translate_coordinates(area, GTK_WIDGET(shell.window), 0, 0, &origin_x, &origin_y));
    const int width = gtk_widget_get_width(area);
    const WindowPixels pixels{shell.window};
    auto pixel_at = [&](double fraction) {
        return pixels.at(static_cast<int>(origin_x + fraction * width), static_cast<int>(origin_y + 10));
    };
    Rgba filled = pixel_at(0.80);
    EXPECT_GT(filled.red, 0.7f) << "yellow-orange near the loud end";
    EXPECT_GT(filled.green, 0.3f);
    Rgba green = pixel_at(0.10);
    EXPECT_GT(green.green, 0.6f);
    EXPECT_LT(green.red, 0.4f);
    Rgba beyond = pixel_at(0.875);
    EXPECT_LT(beyond.red - beyond.blue, 0.2f) << "only the grey track beyond the level";
    // For the documentation, as the shell test does it.
    if (const char* directory = g_getenv("MURMEL_SCREENSHOT_DIR")) {
        const std::string path = std::string{directory} + "/microphone-test.png";
        g_mkdir_with_parents(directory, 0777);
        EXPECT_TRUE(pixels.texture() != nullptr && gdk_texture_save_to_png(pixels.texture(), path.c_str())) << path;
    }

    gtk_toggle_button_set_active(meter.toggle.get(), FALSE);
    expect_idle(meter);
}

TEST(MicMeter, WithoutAnAudioServerTheToggleStaysPressedAndTheBarHidden)
{
    ASSERT_FALSE(AudioServerForRun::server().running());
    Shell shell;
    shell.start();
    MicMeter& meter = mic_of(shell);

    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        gtk_toggle_button_set_active(meter.toggle.get(), TRUE);
        EXPECT_TRUE(toggle_pressed(meter));
        EXPECT_FALSE(meter_shown(meter));
        EXPECT_EQ(meter.pipeline, nullptr);
        EXPECT_FALSE(meter.poll.active());
        gtk_toggle_button_set_active(meter.toggle.get(), FALSE);
        expect_idle(meter);
    }
}

TEST(MicMeter, LeavingTheOverviewOrLosingTheServiceStopsIt)
{
    ToneServer server;
    ASSERT_TRUE(server.started());
    Shell shell;
    shell.start();
    MicMeter& meter = mic_of(shell);
    ToggleWatch watch{meter};

    // Away to the History page: stopped, and the toggle released by the
    // program, whose own handler then does nothing.
    gtk_toggle_button_set_active(meter.toggle.get(), TRUE);
    ASSERT_NE(meter.pipeline, nullptr);
    ASSERT_TRUE(iterate_until([&] { return meter.levels->level > 0.5; }));
    shell.click_sidebar_row("history");
    expect_idle(meter);
    EXPECT_EQ(watch.toggles, 2);
    EXPECT_EQ(watch.suppressed, 1);
    shell.click_sidebar_row("overview");
    expect_idle(meter);

    // The service leaves the bus.
    gtk_toggle_button_set_active(meter.toggle.get(), TRUE);
    ASSERT_NE(meter.pipeline, nullptr);
    shell.deliver({event::ServiceAvailable{false}});
    expect_idle(meter);
    EXPECT_EQ(watch.toggles, 4);
    EXPECT_EQ(watch.suppressed, 2);

    // Stopping what does not run changes nothing.
    stop_meter(meter);
    expect_idle(meter);
    EXPECT_EQ(watch.toggles, 4);
}

TEST(MicMeter, ClosingTheWindowEndsARunningTest)
{
    ToneServer server;
    ASSERT_TRUE(server.started());
    RefPtr<GstElement> pipeline;
    {
        Shell shell;
        shell.start();
        MicMeter& meter = mic_of(shell);
        gtk_toggle_button_set_active(meter.toggle.get(), TRUE);
        ASSERT_NE(meter.pipeline, nullptr);
        pipeline = make_ref(meter.pipeline.get());
        ASSERT_TRUE(iterate_until([&] { return meter.levels->level > 0.5; }));
    }   // the Shell checks that the window is finalized
    GstState state = GST_STATE_VOID_PENDING;
    gst_element_get_state(pipeline.get(), &state, nullptr, 0);
    EXPECT_EQ(state, GST_STATE_NULL);
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // First: its SetUp sets the environment before the bus and GTK start threads.
    ::testing::AddGlobalTestEnvironment(new AudioServerForRun);
    ::testing::AddGlobalTestEnvironment(new ApplicationOnPrivateBus);
    return RUN_ALL_TESTS();
}
