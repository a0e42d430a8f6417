// The level bar's arithmetic and drawing, without a widget: what a level
// message becomes, how the peak hold moves, and which pixels the bar paints.
#include "mic_meter.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>
#include <vector>

using namespace murmel;

namespace {

constexpr double NEG_INF = -std::numeric_limits<double>::infinity();
constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

using StructurePtr = std::unique_ptr<GstStructure, FreeWith<gst_structure_free>>;
// One channel entry: a level in dB, or something that is not a double.
using Entry = std::variant<double, int, std::string>;

void set_entry(GValue* value, const Entry& entry)
{
    if (const double* decibels = std::get_if<double>(&entry)) {
        g_value_init(value, G_TYPE_DOUBLE);
        g_value_set_double(value, *decibels);
    } else if (const int* number = std::get_if<int>(&entry)) {
        g_value_init(value, G_TYPE_INT);
        g_value_set_int(value, *number);
    } else {
        g_value_init(value, G_TYPE_STRING);
        g_value_set_string(value, std::get<std::string>(entry).c_str());
    }
}

// A per-channel array as the level element posts it: a GValueArray.
void set_value_array(GstStructure* structure, const char* field, const std::vector<Entry>& entries)
{
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GValueArray* array = g_value_array_new(static_cast<guint>(entries.size()));
    for (const Entry& entry : entries) {
        GValue value = G_VALUE_INIT;
        set_entry(&value, entry);
        g_value_array_append(array, &value);
        g_value_unset(&value);
    }
    GValue holder = G_VALUE_INIT;
    g_value_init(&holder, g_value_array_get_type());
    g_value_take_boxed(&holder, array);
    G_GNUC_END_IGNORE_DEPRECATIONS
    gst_structure_take_value(structure, field, &holder);
}

StructurePtr level_message(const std::vector<Entry>& rms, const std::vector<Entry>& peak, const char* name = "level")
{
    StructurePtr structure{gst_structure_new_empty(name)};
    set_value_array(structure.get(), "rms", rms);
    set_value_array(structure.get(), "peak", peak);
    return structure;
}

TEST(LevelMapping, BarFractionIsLinearInDecibelsBetweenMinusSixtyAndZero)
{
    struct Case { double decibels; double fraction; };
    const Case cases[] = {
        {NEG_INF, 0}, {-350, 0}, {-60, 0}, {-59.4, 0.01}, {-30, 0.5}, {-6, 0.9}, {0, 1}, {3.5, 1}, {NOT_A_NUMBER, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.decibels);
        EXPECT_NEAR(bar_fraction(c.decibels), c.fraction, 1e-12);
    }
}

TEST(LevelMapping, LevelMessagesGiveTheLoudestChannel)
{
    struct Case {
        const char* what;
        std::vector<Entry> rms, peak;
        LevelReading expected;
    };
    const std::vector<Case> cases = {
        {"silence", {NEG_INF}, {NEG_INF}, {0, 0}},
        {"below the floor", {-90.0, -75.0}, {-61.0, -80.0}, {0, 0}},
        {"mono", {-30.0}, {-12.0}, {0.5, 0.8}},
        {"stereo: the louder channel wins", {-45.0, -15.0}, {-30.0, -6.0}, {0.75, 0.9}},
        {"stereo: either side", {-15.0, -45.0}, {-6.0, -30.0}, {0.75, 0.9}},
        {"an entry that is no double is skipped", {Entry{-3}, -30.0, Entry{"loud"}}, {-12.0, Entry{0}}, {0.5, 0.8}},
        {"a channel that is not a number is skipped", {NOT_A_NUMBER, -30.0}, {NOT_A_NUMBER}, {0.5, 0}},
        {"empty arrays", {}, {}, {0, 0}},
        {"full scale", {0.0, -100.0}, {0.0}, {1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StructurePtr message = level_message(c.rms, c.peak);
        std::optional<LevelReading> reading = read_level_message(message.get());
        ASSERT_TRUE(reading.has_value());
        EXPECT_NEAR(reading->rms, c.expected.rms, 1e-12);
        EXPECT_NEAR(reading->peak, c.expected.peak, 1e-12);
    }
}

TEST(LevelMapping, OtherMessagesAreNoReading)
{
    EXPECT_FALSE(read_level_message(nullptr));
    EXPECT_FALSE(read_level_message(level_message({-10.0}, {-5.0}, "loudness").get()));

    StructurePtr rms_only{gst_structure_new_empty("level")};
    set_value_array(rms_only.get(), "rms", {-10.0});
    EXPECT_FALSE(read_level_message(rms_only.get()));

    StructurePtr plain_numbers{gst_structure_new("level", "rms", G_TYPE_DOUBLE, -10.0, "peak", G_TYPE_DOUBLE, -5.0, nullptr)};
    EXPECT_FALSE(read_level_message(plain_numbers.get()));
}

TEST(PeakHold, JumpsUpAtOnceAndFallsByTwoHundredthsPerMessage)
{
    // Full scale once, then silence: the marker starts at the right end and
    // is gone after about 50 messages (5 s).
    MeterLevels levels = apply_reading(MeterLevels{}, LevelReading{0.7, 1.0});
    EXPECT_EQ(levels, (MeterLevels{0.7, 1.0}));
    const LevelReading silence{0, 0};
    for (int message = 1; message <= 49; ++message) {
        levels = apply_reading(levels, silence);
        ASSERT_NEAR(levels.peak_hold, 1.0 - 0.02 * message, 1e-9) << "after " << message;
        ASSERT_EQ(levels.level, 0);
    }
    EXPECT_GT(levels.peak_hold, 0.01) << "still visible after 49 messages";
    levels = apply_reading(levels, silence);
    EXPECT_LE(levels.peak_hold, 0.01) << "hidden after 50 messages";
    for (int message = 0; message < 5; ++message)
        levels = apply_reading(levels, silence);
    EXPECT_EQ(levels.peak_hold, 0) << "never below empty";

    struct Case { MeterLevels before; LevelReading reading; MeterLevels after; };
    const Case cases[] = {
        {{0.2, 0.5}, {0.3, 0.8}, {0.3, 0.8}},     // a louder peak lifts the hold at once
        {{0.2, 0.5}, {0.3, 0.4}, {0.3, 0.48}},    // a quieter one lets it fall
        {{0.2, 0.5}, {0.3, 0.5}, {0.3, 0.48}},    // an equal one too
        {{0.0, 0.015}, {0.0, 0.0}, {0.0, 0.0}},   // clamped at empty
    };
    for (const Case& c : cases) {
        MeterLevels after = apply_reading(c.before, c.reading);
        EXPECT_DOUBLE_EQ(after.level, c.after.level);
        EXPECT_NEAR(after.peak_hold, c.after.peak_hold, 1e-12);
    }
}

// ---------------------------------------------------------------------------
// Drawing, on an image surface in black ink

using SurfacePtr = std::unique_ptr<cairo_surface_t, FreeWith<cairo_surface_destroy>>;
using CairoPtr = std::unique_ptr<cairo_t, FreeWith<cairo_destroy>>;

struct Pixel {
    int red, green, blue, alpha;   // unpremultiplied, 0…255
};

class DrawnMeter {
public:
    DrawnMeter(int width, int height, const MeterLevels& levels)
        : surface_{cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height)}
    {
        CairoPtr cr{cairo_create(surface_.get())};
        draw_meter(cr.get(), width, height, levels, GdkRGBA{0, 0, 0, 1});
        cairo_surface_flush(surface_.get());
    }

    Pixel at(int x, int y) const
    {
        const unsigned char* data = cairo_image_surface_get_data(surface_.get());
        const auto* row = reinterpret_cast<const guint32*>(data + y * cairo_image_surface_get_stride(surface_.get()));
        const guint32 argb = row[x];
        const int alpha = static_cast<int>(argb >> 24);
        auto channel = [alpha](guint32 value) { return alpha == 0 ? 0 : static_cast<int>(value * 255 / alpha); };
        return {channel((argb >> 16) & 0xff), channel((argb >> 8) & 0xff), channel(argb & 0xff), alpha};
    }

private:
    SurfacePtr surface_;
};

bool is_track(const Pixel& pixel)
{
    return pixel.red == 0 && pixel.green == 0 && pixel.blue == 0 && pixel.alpha > 10 && pixel.alpha < 30;   // 0.08 of 255 ≈ 20
}

TEST(MeterDrawing, TrackLevelGradientMarkerAndOutline)
{
    const int width = 200, height = 20;
    DrawnMeter meter{width, height, MeterLevels{0.9, 0.95}};

    // The level's colour runs from green over yellow to red along the
    // whole bar, not along the filled length.
    Pixel quiet = meter.at(10, 10);
    EXPECT_EQ(quiet.alpha, 255);
    EXPECT_GT(quiet.green, 150);
    EXPECT_LT(quiet.red, 100);
    Pixel loud = meter.at(175, 10);   // between the 0.7 and 1.0 stops
    EXPECT_GT(loud.red, 200);
    EXPECT_LT(loud.green, 180);
    EXPECT_TRUE(is_track(meter.at(185, 10))) << "beyond the level only the track shows";

    // The marker at 0.95 × 200 = 190, dark and nearly opaque.
    Pixel marker = meter.at(190, 10);
    EXPECT_GT(marker.alpha, 150);
    EXPECT_LT(marker.red + marker.green + marker.blue, 60);
    EXPECT_FALSE(meter.at(190, 0).alpha > 150) << "the marker leaves the top pixel row alone";

    // The outline makes the edge a little darker than the track.
    EXPECT_GT(meter.at(100, 0).alpha, meter.at(186, 10).alpha);
    // Rounded corners: the very corner stays (nearly) clear.
    EXPECT_LT(meter.at(0, 0).alpha, 10);
}

TEST(MeterDrawing, NoSliverAndNoMarkerWhenQuiet)
{
    struct Case {
        const char* what;
        MeterLevels levels;
        bool fill_at_left;
        int marker_x;   // -1: none
    };
    const int width = 300;
    const Case cases[] = {
        {"silence", {0, 0}, false, -1},
        {"a level of one pixel draws nothing", {1.0 / width, 0}, false, -1},
        {"just above one pixel draws", {2.5 / width, 0}, true, -1},
        {"a hold of 0.01 is hidden", {0, 0.01}, false, -1},
        {"a full hold stays inside the bar", {0, 1}, false, width - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DrawnMeter meter{width, 20, c.levels};
        EXPECT_EQ(meter.at(1, 10).green > 100, c.fill_at_left);
        // Right of whatever the fill covers, only a marker stands out.
        bool any_marker = false;
        int scanned = 0;
        for (int x = static_cast<int>(std::ceil(c.levels.level * width)) + 2; x < width - 2; ++x, ++scanned)
            any_marker = any_marker || meter.at(x, 10).alpha > 100;
        // The scan covers the bar beyond the fill, not some pixels or none.
        EXPECT_GT(scanned, width * 9 / 10);
        if (c.marker_x < 0)
            EXPECT_FALSE(any_marker);
        else
            EXPECT_GT(meter.at(c.marker_x, 10).alpha, 150);
    }
}

}  // namespace
