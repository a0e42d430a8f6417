// The Speed page in a real X server: the chart and the bars painted into
// image surfaces, and the page built on its own, reading a fixture log that
// XDG_STATE_HOME points at.
#include "chart/chart.hh"
#include "speed_page.hh"
#include "app_test_support.hh"
#include "state_home.hh"

#include <adwaita.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <format>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace murmel;
using namespace murmel::testing_support;

namespace {

using SurfacePtr = std::unique_ptr<cairo_surface_t, FreeWith<cairo_surface_destroy>>;
using CairoPtr = std::unique_ptr<cairo_t, FreeWith<cairo_destroy>>;

struct Pixel {
    int red, green, blue;
};

// An image, white unless asked otherwise, that drawings go onto.
// `scale` device pixels per pixel, as on a HiDPI screen; `at` reads device
// pixels.
struct Canvas {
    Canvas(int width, int height, double background = 1, int scale = 1)
        : surface{make_surface(width, height, scale)}, cr{cairo_create(surface.get())}
    {
        cairo_set_source_rgb(cr.get(), background, background, background);
        cairo_paint(cr.get());
    }

    Pixel at(double x, double y)
    {
        cairo_surface_flush(surface.get());
        const unsigned char* data = cairo_image_surface_get_data(surface.get());
        const int stride = cairo_image_surface_get_stride(surface.get());
        const auto value = *reinterpret_cast<const std::uint32_t*>(
            data + static_cast<int>(y) * stride + static_cast<int>(x) * 4);
        return {static_cast<int>((value >> 16) & 0xff), static_cast<int>((value >> 8) & 0xff),
                static_cast<int>(value & 0xff)};
    }

    bool white_at(double x, double y) { return is_near(at(x, y), {255, 255, 255}, 0); }

    static bool is_near(Pixel pixel, Pixel expected, int tolerance)
    {
        return std::abs(pixel.red - expected.red) <= tolerance && std::abs(pixel.green - expected.green) <= tolerance &&
               std::abs(pixel.blue - expected.blue) <= tolerance;
    }

    static SurfacePtr make_surface(int width, int height, int scale)
    {
        SurfacePtr made{cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width * scale, height * scale)};
        cairo_surface_set_device_scale(made.get(), scale, scale);
        return made;
    }

    SurfacePtr surface;
    CairoPtr cr;
};

// `colour` at `alpha` over white, in bytes.
Pixel over_white(Colour colour, double alpha)
{
    auto channel = [alpha](double value) { return static_cast<int>(std::lround((alpha * value + 1 - alpha) * 255)); };
    return {channel(colour.red), channel(colour.green), channel(colour.blue)};
}

int text_height(GtkWidget* widget, const char* text)
{
    RefPtr<PangoLayout> layout = take_ref(gtk_widget_create_pango_layout(widget, text));
    int width = 0, height = 0;
    pango_layout_get_pixel_size(layout.get(), &width, &height);
    return height;
}

// ---------------------------------------------------------------------------
// Drawing

class ChartDrawing : public ::testing::Test {
protected:
    static constexpr int WIDTH = 800;
    static constexpr int HEIGHT = 280;

    ChartLayout layout_of(const ChartData& data)
    {
        return chart_layout(data, WIDTH, HEIGHT, text_height(widget.get(), "0s"),
                            text_height(widget.get(), "Audio clip length (s)"))
            .value();
    }

    RefPtr<GtkWidget> widget = make_ref_sink(gtk_drawing_area_new());
};

// Ten clips of one configuration along 0.2 s + 0.1 × length, and one more
// configuration with a single point.
ChartData line_chart(bool has_spread)
{
    ChartData data;
    for (int index = 0; index < 10; ++index) {
        const double length = 2 + index;
        data.points["tiny · CPU"].push_back({length, 0.2 + 0.1 * length});
    }
    data.points["alone · CPU"] = {{6.5, 1.6}};
    data.series.push_back({.label = "tiny · CPU", .intercept_s = 0.2, .intercept_ms = 200, .slope = 0.1,
                           .colour = SERIES_PALETTE[3], .enough_data = true, .has_spread = has_spread});
    return data;
}

TEST_F(ChartDrawing, PointsInTheirColoursAndTheTrendLine)
{
    const ChartData data = line_chart(true);
    const ChartLayout layout = layout_of(data);
    Canvas canvas{WIDTH, HEIGHT};
    draw_speed_chart(canvas.cr.get(), widget.get(), data, WIDTH, HEIGHT);

    // The lone point in grey at half strength.
    EXPECT_TRUE(Canvas::is_near(canvas.at(layout.x(6.5), layout.y(1.6)), over_white({0.5, 0.5, 0.5}, 0.5), 2));
    // Where the line starts, at the left edge of the plot, far from any point.
    const double x = layout.left + 3;
    const Pixel on_line = canvas.at(x, layout.y(0.2 + 0.1 * (3 / layout.width * layout.xmax)));
    EXPECT_TRUE(Canvas::is_near(on_line, over_white(SERIES_PALETTE[3], 0.85), 40))
        << on_line.red << " " << on_line.green << " " << on_line.blue;
    // The series' colour at its points, where the line lies over them.
    const Pixel point = canvas.at(layout.x(5) + 1.5, layout.y(0.7));
    EXPECT_FALSE(canvas.white_at(layout.x(5) + 1.5, layout.y(0.7)));
    EXPECT_GT(point.blue, point.green) << "the purple of the palette";
    // Nothing beyond the plot on the right, nor above it.
    EXPECT_TRUE(canvas.white_at(WIDTH - 5, layout.y(0.5)));
    EXPECT_TRUE(canvas.white_at(layout.x(5), 5));
}

TEST_F(ChartDrawing, PointsOnTopOfEachOtherStack)
{
    // Each point is a layer at half strength: two leave a quarter of the
    // background, three an eighth.
    ChartData data;
    data.points["tiny · CPU"] = {{3, 1}, {5, 2}, {5, 2}, {7, 2.5}, {7, 2.5}, {7, 2.5}};   // off the grid lines
    const ChartLayout layout = layout_of(data);
    Canvas canvas{WIDTH, HEIGHT};
    draw_speed_chart(canvas.cr.get(), widget.get(), data, WIDTH, HEIGHT);
    const Colour grey{0.5, 0.5, 0.5};
    EXPECT_TRUE(Canvas::is_near(canvas.at(layout.x(3), layout.y(1)), over_white(grey, 0.5), 2));
    EXPECT_TRUE(Canvas::is_near(canvas.at(layout.x(5), layout.y(2)), over_white(grey, 0.75), 2));
    EXPECT_TRUE(Canvas::is_near(canvas.at(layout.x(7), layout.y(2.5)), over_white(grey, 0.875), 2));
}

// A point is a disc of radius 2 pixels, that is 2 × scale device pixels,
// whatever the scale: on a HiDPI screen it must neither lose its edge nor
// turn into a square. `ink(x, y)` tells how much of the point's own grey
// device pixel (x, y) holds, from 0 to 1; the centre is in device pixels.
void expect_round_point(const std::function<double(int, int)>& ink, double centre_x, double centre_y, int scale)
{
    const double radius = 2.0 * scale;
    double total = 0;
    for (int y = static_cast<int>(centre_y - radius - 3); y <= centre_y + radius + 3; ++y)
        for (int x = static_cast<int>(centre_x - radius - 3); x <= centre_x + radius + 3; ++x)
            total += ink(x, y);
    EXPECT_GT(total, std::numbers::pi * (radius - 0.5) * (radius - 0.5)) << "less ink than the disc";
    EXPECT_LT(total, std::numbers::pi * (radius + 0.5) * (radius + 0.5)) << "more ink than the disc";
    const int row = static_cast<int>(centre_y);
    EXPECT_NEAR(ink(static_cast<int>(centre_x), row), 1.0, 0.05) << "the middle";

    // On each side of the centre, the pixel whose middle lies between
    // radius − 1 and radius from it is on the disc's edge: at least half
    // inked. Wherever the centre lies inside its pixel, one of them is
    // farther from it than a stamp for a smaller radius reaches.
    const int column = static_cast<int>(centre_x);
    const int edge_x = static_cast<int>(std::floor(centre_x + radius - 0.5));
    const int edge_y = static_cast<int>(std::floor(centre_y + radius - 0.5));
    const int edge_left = static_cast<int>(std::ceil(centre_x - radius - 0.5));
    const int edge_top = static_cast<int>(std::ceil(centre_y - radius - 0.5));
    for (auto [x, y] : {std::pair{edge_x, row}, std::pair{edge_left, row}, std::pair{column, edge_y},
                        std::pair{column, edge_top}}) {
        EXPECT_GT(ink(x, y), 0.4) << "cut off " << std::hypot(x + 0.5 - centre_x, y + 0.5 - centre_y)
                                  << " device pixels from the centre";
    }
    // As far out to the right and below, (radius − 1)·√2 or more from the
    // centre: the corner of a square, outside the disc from scale 2 on.
    if (scale >= 2) {
        EXPECT_LT(ink(edge_x, edge_y), 0.35) << "a square, not a disc";
    }
}

// Two configurations of one dictation each: two grey points, the first
// well away from the grid lines, the second only setting the extents.
ChartData two_lone_points()
{
    ChartData data;
    data.points["tiny · CPU"] = {{3.3, 1.3}};
    data.points["base · CPU"] = {{10, 4}};
    return data;
}

TEST_F(ChartDrawing, APointIsARoundDiscAtAnyScale)
{
    const ChartData data = two_lone_points();
    const ChartLayout layout = layout_of(data);
    const Pixel full_ink = over_white({0.5, 0.5, 0.5}, 0.5);
    for (int scale : {1, 2, 3}) {
        SCOPED_TRACE(std::format("scale {}", scale));
        Canvas canvas{WIDTH, HEIGHT, 1, scale};
        draw_speed_chart(canvas.cr.get(), widget.get(), data, WIDTH, HEIGHT, scale);
        expect_round_point([&](int x, int y) { return (255.0 - canvas.at(x, y).red) / (255.0 - full_ink.red); },
                           layout.x(3.3) * scale, layout.y(1.3) * scale, scale);
    }
}

TEST_F(ChartDrawing, NoTrendLineWithoutSpreadOrWithoutEnoughData)
{
    for (bool enough_data : {true, false}) {
        ChartData data = line_chart(!enough_data);
        data.series[0].enough_data = enough_data;
        const ChartLayout layout = layout_of(data);
        Canvas canvas{WIDTH, HEIGHT};
        draw_speed_chart(canvas.cr.get(), widget.get(), data, WIDTH, HEIGHT);
        const double x = layout.left + 3;
        EXPECT_TRUE(canvas.white_at(x, layout.y(0.2 + 0.1 * (3 / layout.width * layout.xmax)))) << enough_data;
        // The points are there all the same.
        EXPECT_FALSE(canvas.white_at(layout.x(5), layout.y(0.7)));
    }
}

// The bytes of a drawn canvas.
std::vector<unsigned char> canvas_bytes(Canvas& canvas)
{
    cairo_surface_flush(canvas.surface.get());
    const unsigned char* data = cairo_image_surface_get_data(canvas.surface.get());
    return {data, data + static_cast<std::ptrdiff_t>(cairo_image_surface_get_stride(canvas.surface.get()))
                             * cairo_image_surface_get_height(canvas.surface.get())};
}

// A chart that keeps its points' layers between draws paints exactly what a
// chart drawn afresh paints, whatever came and went; and one dictation more
// costs a stamp or two, not a redraw.
TEST_F(ChartDrawing, KeptLayersPaintWhatAFreshDrawPaints)
{
    std::mt19937_64 random{11};
    std::lognormal_distribution<double> clip_length{1.5, 0.7};
    std::vector<PerfRow> rows;
    auto add = [&](const char* model, std::size_t count) {
        for (std::size_t index = 0; index < count; ++index) {
            const double audio = std::min(clip_length(random), 60.0);
            rows.push_back({.t = 1.7e9, .model = model, .device = "cpu", .proc_s = 0.2 + 0.1 * audio, .audio_s = audio});
        }
    };
    struct Step {
        const char* what;
        std::function<void()> change;
        std::size_t most_stamped;   // 0: any number
    };
    const std::vector<Step> steps{
        {"the first draw", [] {}, 0},
        {"nothing new", [] {}, 0},
        {"one dictation more", [&] { add("base", 1); }, 4},
        {"fifty more in both", [&] { add("base", 25); add("tiny", 25); }, 120},
        {"a clip far above the cap", [&] {
             rows.push_back({.t = 1.7e9, .model = "base", .device = "cpu", .proc_s = 1, .audio_s = 59});
         }, 4},
        {"short clips that pull the cap down", [&] {
             for (int index = 0; index < 300; ++index)
                 rows.push_back({.t = 1.7e9, .model = "tiny", .device = "cpu", .proc_s = 0.3, .audio_s = 0.5});
         }, 0},
        {"a new configuration", [&] { add("large", 1); }, 0},
        {"and its second point", [&] { add("large", 1); }, 0},
        {"a configuration gone", [&] {
             std::erase_if(rows, [](const PerfRow& row) { return row.model == "tiny"; });
         }, 0},
        {"a slower dictation that stretches the time axis", [&] {
             rows.push_back({.t = 1.7e9, .model = "base", .device = "cpu", .proc_s = 12, .audio_s = 2});
         }, 0},
        {"one more after it", [&] { add("base", 1); }, 4},
    };
    for (int scale : {1, 2}) {
        SCOPED_TRACE(std::format("scale {}", scale));
        rows.clear();
        // The slowest dictation, the first after a model was loaded, sets the
        // time axis; the axes stay while the steps below follow one another.
        rows.push_back({.t = 1.7e9, .model = "base", .device = "cpu", .proc_s = 9, .audio_s = 1});
        // Kept throughout, with its clips above the cap left out.
        add("base", PointLayers::KEPT_FROM_POINTS + 2'000);
        add("tiny", 5'000);
        PointLayers kept;
        ChartData shown;
        for (const Step& step : steps) {
            SCOPED_TRACE(step.what);
            step.change();
            ChartData next = build_chart_data(rows);
            kept.data_changing(shown, next);
            shown = std::move(next);

            Canvas followed{WIDTH, HEIGHT, 1, scale};
            draw_speed_chart(followed.cr.get(), widget.get(), shown, WIDTH, HEIGHT, scale, kept);
            Canvas fresh{WIDTH, HEIGHT, 1, scale};
            draw_speed_chart(fresh.cr.get(), widget.get(), shown, WIDTH, HEIGHT, scale);
            EXPECT_TRUE(canvas_bytes(followed) == canvas_bytes(fresh)) << "the kept chart drew other pixels";
            if (step.most_stamped > 0) {
                EXPECT_LE(kept.last_stamped(), step.most_stamped) << "drawn afresh";
            }
        }
    }
}

// The same through changes of range that take the chart below the points
// it keeps layers for and back, and through changes of the window's size
// and scale in the middle of a sequence.
TEST_F(ChartDrawing, KeptLayersPaintWhatAFreshDrawPaintsAcrossRangesAndFrames)
{
    constexpr double TODAY = 1.8e9;
    constexpr std::size_t TINY = 300;
    std::mt19937_64 random{5};
    std::lognormal_distribution<double> clip_length{1.5, 0.7};
    std::vector<PerfRow> all;
    auto add = [&](const char* model, std::size_t count, double t) {
        for (std::size_t index = 0; index < count; ++index) {
            const double audio = std::min(clip_length(random), 60.0);
            all.push_back({.t = t, .model = model, .device = "cpu", .proc_s = 0.2 + 0.1 * audio, .audio_s = audio});
        }
    };
    // The slowest dictation sets the time axis in every range, so that the
    // axes stay while the range changes.
    all.push_back({.t = TODAY, .model = "small", .device = "cpu", .proc_s = 9, .audio_s = 1});
    // "small", all of today, keeps its layer through the change of range;
    // "tiny", after it in label order, loses its older points.
    add("base", PointLayers::KEPT_FROM_POINTS - 4'000, TODAY - 30 * 86400);
    add("tiny", TINY, TODAY - 30 * 86400);
    add("small", 6'000, TODAY);
    add("tiny", TINY, TODAY);
    double cutoff = 0;
    auto in_range = [&] {
        std::vector<PerfRow> rows;
        std::ranges::copy_if(all, std::back_inserter(rows), [cutoff](const PerfRow& row) { return row.t >= cutoff; });
        return rows;
    };

    struct Step {
        const char* what;
        std::function<void()> change;
        std::size_t most_stamped;   // 0: any number
        int width;
        int scale;
    };
    const auto one_more = [&] { add("small", 1, TODAY); };
    // One dictation stamps a point or two, and "tiny" at most once more.
    constexpr std::size_t ONE_MORE = 2 * TINY + 4;
    const std::vector<Step> steps{
        {"all time", [] {}, 0, WIDTH, 1},
        {"one dictation more", one_more, ONE_MORE, WIDTH, 1},
        {"today: fewer points than layers are kept for", [&] { cutoff = TODAY; }, 0, WIDTH, 1},
        {"one dictation more today", one_more, 0, WIDTH, 1},
        {"all time again", [&] { cutoff = 0; }, 0, WIDTH, 1},
        {"one dictation more after it", one_more, ONE_MORE, WIDTH, 1},
        {"a narrower window", [] {}, 0, 600, 1},
        {"one dictation more in it", one_more, ONE_MORE, 600, 1},
        {"a screen of twice the scale", [] {}, 0, 600, 2},
        {"one dictation more on it", one_more, ONE_MORE, 600, 2},
        {"back to the first window and screen", [] {}, 0, WIDTH, 1},
        {"one dictation more there", one_more, ONE_MORE, WIDTH, 1},
    };
    PointLayers kept;
    ChartData shown;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        ChartData next = build_chart_data(in_range());
        kept.data_changing(shown, next);
        shown = std::move(next);

        Canvas followed{step.width, HEIGHT, 1, step.scale};
        draw_speed_chart(followed.cr.get(), widget.get(), shown, step.width, HEIGHT, step.scale, kept);
        Canvas fresh{step.width, HEIGHT, 1, step.scale};
        draw_speed_chart(fresh.cr.get(), widget.get(), shown, step.width, HEIGHT, step.scale);
        EXPECT_TRUE(canvas_bytes(followed) == canvas_bytes(fresh)) << "the kept chart drew other pixels";
        if (step.most_stamped > 0) {
            EXPECT_LE(kept.last_stamped(), step.most_stamped) << "drawn afresh";
        }
    }
}

// A large chart keeps layers for its configurations with many points only:
// a layer costs the same however few its points. The others are drawn
// afresh, and the kept chart still paints what a fresh one paints.
TEST_F(ChartDrawing, OnlyConfigurationsWithManyPointsKeepALayer)
{
    std::mt19937_64 random{17};
    std::lognormal_distribution<double> clip_length{1.5, 0.7};
    std::vector<PerfRow> rows;
    auto add = [&](const std::string& model, std::size_t count) {
        for (std::size_t index = 0; index < count; ++index) {
            const double audio = std::min(clip_length(random), 60.0);
            rows.push_back({.t = 1.7e9, .model = model, .device = "cpu", .proc_s = 0.2 + 0.1 * audio, .audio_s = audio});
        }
    };
    rows.push_back({.t = 1.7e9, .model = "large", .device = "cpu", .proc_s = 9, .audio_s = 1});   // sets the time axis
    add("large", PointLayers::KEPT_FROM_POINTS + 1'000);
    for (const char* model : {"a", "b", "c", "d", "e"})
        add(model, 50);
    // A8 rows of 800 bytes need no padding.
    constexpr std::size_t ONE_LAYER = std::size_t{WIDTH} * HEIGHT * (sizeof(std::int64_t) + 1);

    PointLayers kept;
    ChartData shown;
    struct Step {
        const char* what;
        const char* one_more_in;   // nullptr: nothing new
    };
    for (const Step& step : {Step{"the first draw", nullptr}, Step{"one more in a small configuration", "c"},
                             Step{"one more in the large one", "large"}}) {
        SCOPED_TRACE(step.what);
        if (step.one_more_in != nullptr)
            add(step.one_more_in, 1);
        ChartData next = build_chart_data(rows);
        kept.data_changing(shown, next);
        shown = std::move(next);
        Canvas followed{WIDTH, HEIGHT};
        draw_speed_chart(followed.cr.get(), widget.get(), shown, WIDTH, HEIGHT, 1, kept);
        Canvas fresh{WIDTH, HEIGHT};
        draw_speed_chart(fresh.cr.get(), widget.get(), shown, WIDTH, HEIGHT, 1);
        EXPECT_TRUE(canvas_bytes(followed) == canvas_bytes(fresh)) << "the kept chart drew other pixels";
        EXPECT_EQ(kept.kept_bytes(), ONE_LAYER) << "a layer for the large configuration only";
    }
    EXPECT_LE(kept.last_stamped(), 5 * 51 + 4) << "the large configuration drawn afresh";
}

TEST_F(ChartDrawing, NoDataInTheMiddleOnly)
{
    // Points too large for any axis cannot be drawn either.
    ChartData too_large;
    too_large.points["tiny · CPU"] = {{1, 1}, {std::numeric_limits<double>::max(), 1}};
    for (const ChartData& data : {ChartData{}, too_large}) {
        SCOPED_TRACE(data.points.size());
        // On grey, whatever the foreground colour of the theme.
        Canvas canvas{WIDTH, HEIGHT, 0.5};
        draw_speed_chart(canvas.cr.get(), widget.get(), data, WIDTH, HEIGHT);
        auto inked = [&canvas](int left, int top, int right, int bottom) {
            int count = 0;
            for (int y = top; y < bottom; ++y)
                for (int x = left; x < right; ++x)
                    count += Canvas::is_near(canvas.at(x, y), {128, 128, 128}, 1) ? 0 : 1;
            return count;
        };
        EXPECT_GT(inked(WIDTH / 2 - 60, HEIGHT / 2 - 15, WIDTH / 2 + 60, HEIGHT / 2 + 15), 20);
        EXPECT_EQ(inked(0, 0, WIDTH, HEIGHT / 2 - 15), 0);
        EXPECT_EQ(inked(0, HEIGHT / 2 + 15, WIDTH, HEIGHT), 0);
    }
}

TEST(BarDrawing, RealTimeMarkBandAndMedian)
{
    const Colour colour = SERIES_PALETTE[0];
    auto draw = [](const SpeedBar& bar) {
        auto canvas = std::make_unique<Canvas>(160, 20);
        draw_speed_bar(canvas->cr.get(), bar, 160, 20);
        return canvas;
    };
    const SpeedBar spanning{.scale = {0.1, 10}, .colour = colour, .p10 = 0.2, .p90 = 0.5, .median = 0.3, .enough_data = true};
    auto canvas = draw(spanning);
    EXPECT_FALSE(canvas->white_at(80, 2)) << "the real-time mark at ratio 1";
    EXPECT_TRUE(canvas->white_at(120, 10)) << "nothing beyond p90";
    // The median's dot, just above the band.
    EXPECT_TRUE(Canvas::is_near(canvas->at(bar_position(0.3, spanning.scale, 160), 8), over_white(colour, 0.9), 3));
    EXPECT_FALSE(canvas->white_at(bar_position(0.45, spanning.scale, 160), 10)) << "the band";

    SpeedBar faster = spanning;
    faster.scale = {0.1, 0.9};
    canvas = draw(faster);
    for (int x = 0; x < 160; ++x)
        ASSERT_TRUE(canvas->white_at(x, 2)) << "no real-time mark below real time, x " << x;

    SpeedBar few = spanning;
    few.enough_data = false;
    canvas = draw(few);
    for (int x = 0; x < 160; ++x)
        ASSERT_TRUE(canvas->white_at(x, 10)) << x;
}

// ---------------------------------------------------------------------------
// The page

std::string log_line(double t, const char* model, const char* device, double audio_s, double proc_s)
{
    return std::format(R"({{"t":{},"model":"{}","device":"{}","proc_s":{},"audio_s":{},"words":3}})", t, model,
                       device, proc_s, audio_s) + "\n";
}

// `count` dictations from long ago, clip lengths 1, 2, … s, processing time
// = start + per_second × length.
std::string dictations(const char* model, const char* device, int count, double start, double per_second,
                       bool same_length = false)
{
    std::string lines;
    for (int index = 0; index < count; ++index) {
        const double length = same_length ? 5 : 1 + index;
        lines += log_line(1000 + index, model, device, length, start + per_second * length);
    }
    return lines;
}

std::vector<GtkWidget*> widgets_of_type(GtkWidget* root, GType type)
{
    std::vector<GtkWidget*> found;
    std::function<void(GtkWidget*)> visit = [&](GtkWidget* widget) {
        if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type))
            found.push_back(widget);
        for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child))
            visit(child);
    };
    visit(root);
    return found;
}

struct RowText {
    std::string title;
    std::string subtitle;
    bool sensitive;
    bool fastest;
    std::string suffix;   // the median's text, in the table
    bool operator==(const RowText&) const = default;
};

std::ostream& operator<<(std::ostream& out, const RowText& row)
{
    return out << "{" << row.title << " | " << row.subtitle << " | " << row.sensitive << " | " << row.fastest << " | "
               << row.suffix << "}";
}

std::vector<RowText> rows_in(GtkBox* box)
{
    std::vector<RowText> rows;
    for (GtkWidget* row : widgets_of_type(GTK_WIDGET(box), ADW_TYPE_ACTION_ROW)) {
        RowText text{adw_preferences_row_get_title(ADW_PREFERENCES_ROW(row)),
                     to_string(adw_action_row_get_subtitle(ADW_ACTION_ROW(row))), gtk_widget_get_sensitive(row) != FALSE,
                     false, ""};
        for (GtkWidget* label : widgets_of_type(row, GTK_TYPE_LABEL)) {
            const std::string shown = gtk_label_get_text(GTK_LABEL(label));
            if (shown == "Fastest")
                text.fastest = gtk_widget_has_css_class(label, "accent") && gtk_widget_has_css_class(label, "caption");
            else if (gtk_widget_has_css_class(label, "numeric"))
                text.suffix = shown;
        }
        rows.push_back(text);
    }
    return rows;
}

class SpeedPageTest : public ::testing::Test {
protected:
    ~SpeedPageTest() override
    {
        WeakWatch root{page->root.get()};
        WeakWatch chart{page->chart.area.get()};
        page.reset();
        EXPECT_TRUE(root.finalized()) << "the page leaked";
        EXPECT_TRUE(chart.finalized()) << "the chart leaked";
    }

    void write_log(const std::string& lines) { state_home_.write("murmel/performance.jsonl", lines); }

    std::string table_shown() const { return gtk_stack_get_visible_child_name(page->table_stack.get()); }
    std::string chart_shown() const { return gtk_stack_get_visible_child_name(page->chart_stack.get()); }
    bool legend_shown() const { return gtk_widget_get_visible(GTK_WIDGET(page->legend_box.get())); }
    std::vector<RowText> table_rows() const { return rows_in(page->table_box.get()); }
    std::vector<RowText> legend_rows() const { return rows_in(page->legend_box.get()); }
    void select_range(guint index) { gtk_drop_down_set_selected(page->range_dropdown.get(), index); }

    StateHome state_home_;
    std::shared_ptr<SpeedPage> page = build_speed_page();
};

TEST_F(SpeedPageTest, BuiltEmptyWithAllTimeSelected)
{
    GListModel* ranges = gtk_drop_down_get_model(page->range_dropdown.get());
    std::vector<std::string> texts;
    for (guint index = 0; index < g_list_model_get_n_items(ranges); ++index)
        texts.push_back(gtk_string_list_get_string(GTK_STRING_LIST(ranges), index));
    EXPECT_EQ(texts, (std::vector<std::string>{"Last hour", "Last day", "Last week", "All time"}));
    EXPECT_EQ(gtk_drop_down_get_selected(page->range_dropdown.get()), 3u);
    EXPECT_EQ(table_shown(), "empty");
    EXPECT_EQ(chart_shown(), "empty");
    EXPECT_FALSE(legend_shown());
    EXPECT_TRUE(page->chart.data->points.empty());

    // An empty log changes none of it.
    write_log("");
    refresh_speed_page(*page);
    EXPECT_EQ(table_shown(), "empty");
    EXPECT_EQ(chart_shown(), "empty");
    EXPECT_FALSE(legend_shown());

    EXPECT_EQ(range_window(0), 3600);
    EXPECT_EQ(range_window(2), 604800);
    EXPECT_EQ(range_window(3), std::nullopt);
    EXPECT_EQ(range_window(GTK_INVALID_LIST_POSITION), std::nullopt);
}

TEST_F(SpeedPageTest, OneDictationPerConfigurationIsAPointOnly)
{
    write_log(log_line(1000, "tiny", "cpu", 2, 1) + log_line(1001, "base", "cuda", 3, 1));
    refresh_speed_page(*page);
    EXPECT_EQ(table_shown(), "empty");
    EXPECT_EQ(chart_shown(), "chart");
    EXPECT_FALSE(legend_shown());
    EXPECT_EQ(page->chart.data->points.size(), 2u);
    EXPECT_TRUE(page->chart.data->series.empty());
}

TEST_F(SpeedPageTest, FewSamplesEverywhere)
{
    write_log(dictations("ggml-base.en.bin", "cpu", 3, 0.1, 0.2) + dictations("tiny", "cuda", 9, 0, 0.1));
    refresh_speed_page(*page);
    ASSERT_EQ(table_shown(), "chart");
    EXPECT_EQ(table_rows(), (std::vector<RowText>{
        {"Whisper tiny", "GPU · 9 dictations (not enough data)", false, false, "0.10×"},
        {"Whisper base.en", "CPU · 3 dictations (not enough data)", false, false, "0.25×"},
    }));
    EXPECT_TRUE(legend_shown());
    EXPECT_EQ(legend_rows(), (std::vector<RowText>{
        {"Whisper base.en · CPU", "(few samples)", true, false, ""},
        {"Whisper tiny · GPU", "(few samples)", true, false, ""},
    }));
}

// Counts of a thousand and more are grouped (in the C locale as in English).
TEST_F(SpeedPageTest, LargeCountsAreGrouped)
{
    write_log(dictations("tiny", "cpu", 1234, 0.1, 0.2));
    refresh_speed_page(*page);
    const std::vector<RowText> rows = table_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].subtitle, "CPU · 1,234 dictations");
}

TEST_F(SpeedPageTest, FastestConfigurationAndTrendLines)
{
    write_log(dictations("large-v3", "cuda", 12, 0.4, 0.1) + dictations("a/<b>&c", "cpu", 10, 0.05, 0.5) +
              dictations("medium", "auto", 4, 0.01, 0.01) + dictations("small", "npu", 10, 0.3, 0.2, true));
    refresh_speed_page(*page);
    const std::vector<RowText> rows = table_rows();
    ASSERT_EQ(rows.size(), 4u);
    // The row without enough data is faster, yet the badge goes below it.
    EXPECT_EQ(rows[0], (RowText{"Whisper medium", "Auto · 4 dictations (not enough data)", false, false, "0.01×"}));
    EXPECT_EQ(rows[1].title, "Whisper large-v3");
    EXPECT_EQ(rows[1].subtitle, "GPU · 12 dictations");
    EXPECT_TRUE(rows[1].sensitive);
    EXPECT_TRUE(rows[1].fastest);
    EXPECT_EQ(rows[2], (RowText{"Whisper small", "npu · 10 dictations", true, false, "0.26×"}));
    EXPECT_EQ(rows[3].title, "<b>&c");   // as written, not as markup
    EXPECT_FALSE(rows[3].fastest);

    EXPECT_EQ(legend_rows(), (std::vector<RowText>{
        {"<b>&c · CPU", "≈50 ms to start, then 0.50 s per second of speech", true, false, ""},
        {"Whisper large-v3 · GPU", "≈400 ms to start, then 0.10 s per second of speech", true, false, ""},
        {"Whisper medium · Auto", "(few samples)", true, false, ""},
        {"Whisper small · npu", "(all clips same length — no trend line)", true, false, ""},
    }));
}

TEST_F(SpeedPageTest, RangeChangeEmptiesAndRestores)
{
    write_log(dictations("tiny", "cpu", 10, 0.2, 0.1));   // all long ago
    refresh_speed_page(*page);
    ASSERT_EQ(table_shown(), "chart");
    ASSERT_EQ(chart_shown(), "chart");
    ASSERT_TRUE(legend_shown());

    select_range(0);   // "Last hour" refreshes by itself
    EXPECT_EQ(table_shown(), "empty");
    EXPECT_EQ(chart_shown(), "empty");
    EXPECT_FALSE(legend_shown());
    EXPECT_TRUE(table_rows().empty());
    EXPECT_EQ(page->chart.data->points.size(), 1u) << "the hidden chart keeps its data";

    select_range(3);
    EXPECT_EQ(table_shown(), "chart");
    EXPECT_EQ(chart_shown(), "chart");
    EXPECT_TRUE(legend_shown());
    EXPECT_EQ(table_rows().size(), 1u);
    EXPECT_EQ(legend_rows().size(), 1u);
}

// ---------------------------------------------------------------------------
// In the main window

// The log is read only while the page is on screen, yet the page never
// shows less than a refresh on every dictation would.
TEST_F(SpeedPageTest, ReadsTheLogOnlyWhileShownAndNeverShowsOldNews)
{
    write_log(dictations("tiny", "cpu", 2, 0.1, 0.1));
    Shell shell;
    SpeedPage& speed = *shell.main->speed();
    auto subtitle = [&speed] {
        std::vector<RowText> rows = rows_in(speed.table_box.get());
        return rows.empty() ? std::string{"(unread)"} : rows[0].subtitle;
    };
    shell.start();
    ASSERT_TRUE(iterate_until([&shell] { return gtk_widget_get_mapped(GTK_WIDGET(shell.window)); }));
    EXPECT_EQ(subtitle(), "(unread)") << "start-up shows the Overview and leaves the log alone";

    // Hidden: a dictation costs nothing.
    write_log(dictations("tiny", "cpu", 3, 0.1, 0.1));
    shell.deliver({event::Transcript{DictationEntry{.timestamp = 1002, .text = "hello"}}});
    EXPECT_EQ(subtitle(), "(unread)");

    shell.click_sidebar_row("speed");
    EXPECT_EQ(shell.visible_page(), "speed");
    EXPECT_EQ(subtitle(), "CPU · 3 dictations (not enough data)");

    // Shown: each dictation refreshes it.
    ASSERT_TRUE(iterate_until([&speed] { return gtk_widget_get_mapped(speed.root.get()); }));
    write_log(dictations("tiny", "cpu", 4, 0.1, 0.1));
    shell.deliver({event::Transcript{DictationEntry{.timestamp = 1003, .text = "again"}}});
    EXPECT_EQ(subtitle(), "CPU · 4 dictations (not enough data)");

    // Hidden again, then back on screen without the sidebar (as when the
    // stack alone changes): the news of the meantime shows.
    shell.click_sidebar_row("history");
    write_log(dictations("tiny", "cpu", 5, 0.1, 0.1));
    shell.deliver({event::Transcript{DictationEntry{.timestamp = 1004, .text = "later"}}});
    EXPECT_EQ(subtitle(), "CPU · 4 dictations (not enough data)");
    gtk_stack_set_visible_child_name(shell.main->pages.get(), "speed");
    EXPECT_TRUE(iterate_until([&] { return subtitle() == "CPU · 5 dictations (not enough data)"; }))
        << subtitle();
}

// A week of dictations with four configurations, for a look at the page.
std::string sample_log()
{
    struct Sample { const char* model; const char* device; int count; double start, per_second; };
    const Sample samples[] = {
        {"large-v3", "cuda", 60, 0.35, 0.05},
        {"distil-medium.en", "cpu", 40, 0.5, 0.22},
        {"nvidia/parakeet-tdt-0.6b-v2", "cuda", 30, 0.12, 0.02},
        {"models/ggml-small.en.bin", "cpu", 6, 0.3, 0.3},
    };
    std::mt19937 random{3};
    std::lognormal_distribution<double> clip_length{1.4, 0.6};
    std::normal_distribution<double> noise{1.0, 0.12};
    std::string lines;
    const double now = static_cast<double>(g_get_real_time()) / 1e6;
    for (const Sample& sample : samples) {
        for (int index = 0; index < sample.count; ++index) {
            const double length = std::min(clip_length(random), 30.0);
            lines += log_line(now - 3600.0 * index, sample.model, sample.device, length,
                              (sample.start + sample.per_second * length) * noise(random));
        }
    }
    return lines;
}

// Whether `pixel` is `colour` laid over a light background at a strength of
// at least a third, as the chart's points and lines are.
bool drawn_in(const Rgba& pixel, const Colour& colour)
{
    const double drawn[] = {pixel.red, pixel.green, pixel.blue};
    const double wanted[] = {colour.red, colour.green, colour.blue};
    std::size_t deepest = 0;
    for (std::size_t part = 1; part < 3; ++part)
        if (wanted[part] < wanted[deepest])
            deepest = part;
    const double strength = (1 - drawn[deepest]) / (1 - wanted[deepest]);
    if (pixel.alpha < 0.5f || strength < 0.33 || strength > 1.05)
        return false;
    for (std::size_t part = 0; part < 3; ++part)
        if (std::abs(drawn[part] - (strength * wanted[part] + 1 - strength)) > 0.06)
            return false;
    return true;
}

TEST_F(SpeedPageTest, Screenshot)
{
    write_log(sample_log());
    Shell shell;
    gtk_window_set_default_size(shell.window, 880, 1080);
    shell.start();
    ASSERT_TRUE(iterate_until([&shell] { return gtk_widget_get_mapped(GTK_WIDGET(shell.window)); }));
    shell.click_sidebar_row("speed");
    ASSERT_EQ(gtk_stack_get_visible_child_name(shell.main->speed()->chart_stack.get()), std::string{"chart"});
    const WindowPixels picture = capture(shell.window, "speed.png");
    // The chart is what it shows: every configuration's points in its colour.
    const SpeedChart& chart = shell.main->speed()->chart;
    ASSERT_FALSE(chart.data->series.empty());
    for (const SpeedSeries& series : chart.data->series) {
        const Colour colour = series.colour;
        EXPECT_GT(picture.count(GTK_WIDGET(chart.area.get()), [&colour](const Rgba& pixel) { return drawn_in(pixel, colour); }),
                  50) << series.label;
    }
}

// The chart in a window, rendered as the screen shows it (this test runs
// again at GDK_SCALE=2): its points are drawn at the screen's scale, not
// enlarged from a coarser picture.
TEST(ChartOnScreen, PointsAtTheScreensScale)
{
    using WindowPtr = std::unique_ptr<GtkWindow, FreeWith<gtk_window_destroy>>;
    SpeedChart chart = build_speed_chart();
    set_chart_data(chart, two_lone_points());
    GtkWidget* area = GTK_WIDGET(chart.area.get());
    WindowPtr window{GTK_WINDOW(gtk_window_new())};
    gtk_window_set_default_size(window.get(), 600, 280);
    gtk_window_set_child(window.get(), area);
    gtk_window_present(window.get());
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(area) && wait_for_paint(window.get()); }));

    std::string error;
    RefPtr<GdkTexture> texture = render_window(window.get(), error);
    ASSERT_TRUE(texture) << error;
    const int texture_width = gdk_texture_get_width(texture.get());
    std::vector<guchar> pixels(static_cast<std::size_t>(texture_width) * gdk_texture_get_height(texture.get()) * 4);
    gdk_texture_download(texture.get(), pixels.data(), static_cast<gsize>(texture_width) * 4);
    auto red = [&](int x, int y) { return double(pixels.at((static_cast<std::size_t>(y) * texture_width + x) * 4 + 2)); };

    const int scale = gtk_widget_get_scale_factor(area);
    ASSERT_EQ(scale, expected_screen_scale());
    SCOPED_TRACE(std::format("scale {}", scale));
    const std::optional<ChartLayout> laid_out = chart_layout(*chart.data, gtk_widget_get_width(area), gtk_widget_get_height(area),
                                                             text_height(area, "0s"), text_height(area, "Audio clip length (s)"));
    ASSERT_TRUE(laid_out);
    const ChartLayout& layout = *laid_out;
    const graphene_point_t in_area = GRAPHENE_POINT_INIT(static_cast<float>(layout.x(3.3)), static_cast<float>(layout.y(1.3)));
    graphene_point_t centre;
    ASSERT_TRUE(gtk_widget_compute_point(area, GTK_WIDGET(window.get()), &in_area, &centre));
    // The window's background a little right of the point; the point's grey
    // lies over it at half strength.
    const double background = red(static_cast<int>((centre.x + 12) * scale), static_cast<int>(centre.y * scale));
    const double full_ink = background - (0.5 * background + 0.5 * 127.5);
    ASSERT_GT(full_ink, 20) << "the background is too dark to see the grey on";
    expect_round_point([&](int x, int y) { return (background - red(x, y)) / full_ink; }, centre.x * scale,
                       centre.y * scale, scale);
}

}  // namespace

int main(int argc, char** argv)
{
    const TemporaryDirectory state_home;
    StateHome::set_for_run(state_home);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new ApplicationOnPrivateBus);
    return RUN_ALL_TESTS();
}
