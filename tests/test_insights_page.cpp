// The Insights page in the real window: its place in the sidebar, the
// empty state, the figures as the service's news arrive (shown or hidden),
// the period switch, what a screen reader hears of the pictures, and the
// pictures' pixels in the light and the dark style, at the screen's scale.
#include "app_test_support.hh"
#include "history_test_support.hh"
#include "insights_page.hh"
#include "time_zone.hh"

#include <adwaita.h>
#include <gtest/gtest.h>

#include <cmath>
#include <format>
#include <memory>
#include <string>
#include <vector>

using namespace murmel;
using namespace murmel::testing_support;

namespace {

std::string words(int count)
{
    std::string text;
    for (int index = 0; index < count; ++index)
        text += index == 0 ? "word" : " word";
    return text;
}

// Wednesday 18 June 2025, noon, in the zone the test runs in.
const double NOW = local_unix(2025, 6, 18, 12);
constexpr double DAY = 86400;

std::string figure(const Shell& shell, InsightsFigure which)
{
    return label_text(shell.main->insights()->figures[static_cast<std::size_t>(which)].value.get());
}

std::string change(const Shell& shell, InsightsFigure which)
{
    GtkLabel* label = shell.main->insights()->figures[static_cast<std::size_t>(which)].change.get();
    return gtk_widget_get_visible(GTK_WIDGET(label)) ? label_text(label) : "(hidden)";
}

std::string visible_child(const InsightsPage& page)
{
    return gtk_stack_get_visible_child_name(page.stack.get());
}

class InsightsPageTest : public ::testing::Test {
protected:
    InsightsPageTest()
    {
        EXPECT_TRUE(runs_in_time_zone("Europe/Berlin"));
        pin_now(*shell.main, NOW);
        shell.start();
    }

    Shell shell;
};

TEST_F(InsightsPageTest, EmptyHistoryShowsTheStatusPageAndADictationTheFigures)
{
    shell.click_sidebar_row("insights");
    EXPECT_EQ(shell.visible_page(), "insights");
    EXPECT_EQ(shell.header_title(), "Insights");
    shell.deliver({event::History{}});
    EXPECT_EQ(visible_child(*shell.main->insights()), "empty");
    // Timestamps that are no day count nowhere: still nothing to show.
    shell.deliver({event::History{{dictation(std::nan(""), "lost words"), dictation(1e300, "far too late")}}});
    EXPECT_EQ(visible_child(*shell.main->insights()), "empty");

    shell.deliver({event::Transcript{dictation(NOW - 60, words(12), 6)}});
    EXPECT_EQ(visible_child(*shell.main->insights()), "figures");
    EXPECT_EQ(figure(shell, InsightsFigure::Dictations), "1");
    EXPECT_EQ(figure(shell, InsightsFigure::Words), "12");
    EXPECT_EQ(figure(shell, InsightsFigure::Pace), "120 words/min");
    EXPECT_EQ(label_text(shell.main->insights()->current_streak.get()), "1 day");
}

TEST_F(InsightsPageTest, FiguresFollowTheNewsShownOrHiddenAndThePeriod)
{
    // 3,000 words in the last 30 days; 2,000 in the 30 days before.
    std::vector<DictationEntry> entries{
        dictation(NOW - 1 * DAY, words(1000), 120),
        dictation(NOW - 2 * DAY, words(1000), 120),
        dictation(NOW - 20 * DAY, words(1000), 120),
        dictation(NOW - 40 * DAY, words(2000), 600),
    };
    shell.deliver({event::History{entries}});
    shell.click_sidebar_row("insights");
    InsightsPage& page = *shell.main->insights();
    EXPECT_EQ(visible_child(page), "figures");
    EXPECT_EQ(figure(shell, InsightsFigure::Dictations), "3");
    EXPECT_EQ(figure(shell, InsightsFigure::Words), "3,000");
    EXPECT_EQ(change(shell, InsightsFigure::Words), "+50 %");
    EXPECT_EQ(change(shell, InsightsFigure::Dictations), "+200 %");
    EXPECT_EQ(figure(shell, InsightsFigure::TimeSpoken), "6 min");
    EXPECT_EQ(figure(shell, InsightsFigure::TimeSaved), "1 h 9 min");   // 75 min of typing less 6 spoken
    EXPECT_EQ(figure(shell, InsightsFigure::Longest), "1,000 words");
    EXPECT_EQ(label_text(page.current_streak.get()), "2 days");

    // A dictation arrives while the page is shown.
    shell.deliver({event::Transcript{dictation(NOW - 30, words(500), 60)}});
    EXPECT_EQ(figure(shell, InsightsFigure::Words), "3,500");
    EXPECT_EQ(label_text(page.current_streak.get()), "3 days");

    // And while it is hidden: it catches up when shown again.
    shell.click_sidebar_row("overview");
    shell.deliver({event::Transcript{dictation(NOW - 20, words(500), 60)}});
    shell.click_sidebar_row("insights");
    EXPECT_TRUE(wait_for_paint(shell.window));
    EXPECT_EQ(figure(shell, InsightsFigure::Dictations), "5");
    EXPECT_EQ(figure(shell, InsightsFigure::Words), "4,000");

    // Where the calendar stands: nothing above it moves with the period.
    auto calendar_top = [&] {
        EXPECT_TRUE(wait_for_paint(shell.window));
        const graphene_point_t corner{};
        graphene_point_t top{};
        EXPECT_TRUE(gtk_widget_compute_point(page.calendar.get(), GTK_WIDGET(shell.window), &corner, &top));
        return top.y;
    };
    show_insights_period(page, Period::LastWeek);
    EXPECT_EQ(figure(shell, InsightsFigure::Words), "3,000");
    EXPECT_EQ(change(shell, InsightsFigure::Words), "");   // nothing in the week before
    show_insights_period(page, Period::LastMonth);
    EXPECT_NE(change(shell, InsightsFigure::Words), "");
    const float compared = calendar_top();
    show_insights_period(page, Period::AllTime);
    EXPECT_EQ(figure(shell, InsightsFigure::Words), "6,000");
    EXPECT_EQ(change(shell, InsightsFigure::Words), "");   // nothing to compare with
    EXPECT_EQ(calendar_top(), compared);

    // A full history starts again from nothing.
    shell.deliver({event::History{{dictation(NOW - 3 * DAY, words(7))}}});
    EXPECT_EQ(figure(shell, InsightsFigure::Words), "7");
    EXPECT_EQ(label_text(page.current_streak.get()), "0 days");
    EXPECT_EQ(label_text(page.best_streak.get()), "1 day");

    // A correction in the History: the text counts as it now reads.
    correct_insights_dictation(page, dictation(NOW - 3 * DAY, words(7)), words(7), words(9));
    EXPECT_EQ(figure(shell, InsightsFigure::Words), "9");
}

// What a screen reader hears of the two pictures.
TEST_F(InsightsPageTest, PicturesAreDescribedInWords)
{
    shell.deliver({event::History{{
        dictation(local_unix(2025, 3, 4, 9), words(3412)),   // a Tuesday morning
        dictation(local_unix(2025, 3, 5, 9), words(10)),
        dictation(local_unix(2024, 3, 4, 9), words(9999)),    // more than a year ago
    }}});
    shell.click_sidebar_row("insights");
    show_insights_period(*shell.main->insights(), Period::LastYear);
    GtkAccessible* calendar = GTK_ACCESSIBLE(shell.main->insights()->calendar.get());
    EXPECT_EQ(gtk_accessible_get_accessible_role(calendar), GTK_ACCESSIBLE_ROLE_IMG);
    CharPtr label{gtk_test_accessible_check_property(calendar, GTK_ACCESSIBLE_PROPERTY_LABEL, "The year at a glance")};
    EXPECT_EQ(label, nullptr) << label.get();
    CharPtr description{gtk_test_accessible_check_property(
        calendar, GTK_ACCESSIBLE_PROPERTY_DESCRIPTION,
        "2 active days in the last 12 months; the most: 3,412 words on Tuesday 4 March")};
    EXPECT_EQ(description, nullptr) << description.get();
    CharPtr grid{gtk_test_accessible_check_property(GTK_ACCESSIBLE(shell.main->insights()->hour_grid.get()),
                                                    GTK_ACCESSIBLE_PROPERTY_DESCRIPTION,
                                                    "Most words: Tuesday mornings")};
    EXPECT_EQ(grid, nullptr) << grid.get();
    EXPECT_EQ(label_text(shell.main->insights()->hour_summary.get()), "Most words: Tuesday mornings");
}

// A picture lets go of what it draws when it goes: nothing of the page is
// kept alive by a picture, nor a picture by the page.
TEST_F(InsightsPageTest, PicturesAreFinalizedAndReleaseTheirCharts)
{
    auto charts = std::make_shared<InsightsCharts>();
    for (GtkWidget* (*build)(std::shared_ptr<InsightsCharts>) : {&build_calendar_area, &build_hour_grid_area}) {
        GtkWidget* picture = build(charts);
        g_object_ref_sink(picture);
        EXPECT_EQ(gtk_accessible_get_accessible_role(GTK_ACCESSIBLE(picture)), GTK_ACCESSIBLE_ROLE_IMG);
        EXPECT_GT(charts.use_count(), 1);
        gpointer watched = picture;
        g_object_add_weak_pointer(G_OBJECT(picture), &watched);
        g_object_unref(picture);
        EXPECT_EQ(watched, nullptr);
        EXPECT_EQ(charts.use_count(), 1);
    }
}

// ---------------------------------------------------------------------------
// Pixels

double distance(const Rgba& one, const Rgba& other)
{
    return std::fabs(one.red - other.red) + std::fabs(one.green - other.green) + std::fabs(one.blue - other.blue);
}

double luminance(const Rgba& pixel)
{
    return 0.2126 * pixel.red + 0.7152 * pixel.green + 0.0722 * pixel.blue;
}

// A widget as the window's renderer draws it over `underneath` (what shows
// through a translucent card), in device pixels; positions are asked for in
// the widget's own pixels.
class WidgetPixels {
public:
    WidgetPixels(GtkWidget* widget, const Rgba& underneath)
        : width_{gtk_widget_get_width(widget)}, height_{gtk_widget_get_height(widget)},
          scale_{gtk_widget_get_scale_factor(widget)}
    {
        RefPtr<GdkPaintable> paintable = take_ref(gtk_widget_paintable_new(widget));
        GtkSnapshot* snapshot = gtk_snapshot_new();
        gtk_snapshot_scale(snapshot, static_cast<float>(scale_), static_cast<float>(scale_));
        const GdkRGBA colour{underneath.red, underneath.green, underneath.blue, 1};
        const graphene_rect_t whole = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width_), static_cast<float>(height_));
        gtk_snapshot_append_color(snapshot, &colour, &whole);
        gdk_paintable_snapshot(paintable.get(), snapshot, width_, height_);
        std::unique_ptr<GskRenderNode, FreeWith<gsk_render_node_unref>> node{gtk_snapshot_free_to_node(snapshot)};
        GskRenderer* renderer = gtk_native_get_renderer(gtk_widget_get_native(widget));
        if (!node || renderer == nullptr)
            return;
        const graphene_rect_t viewport = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width_ * scale_),
                                                            static_cast<float>(height_ * scale_));
        RefPtr<GdkTexture> texture = take_ref(gsk_renderer_render_texture(renderer, node.get(), &viewport));
        bytes_.resize(static_cast<std::size_t>(width_ * scale_) * height_ * scale_ * 4);
        gdk_texture_download(texture.get(), bytes_.data(), static_cast<gsize>(width_ * scale_) * 4);
    }

    // The pixel under a point, read where the device pixels lie wholly
    // inside the logical one.
    Rgba at(graphene_point_t point) const
    {
        const int x = static_cast<int>(point.x) * scale_, y = static_cast<int>(point.y) * scale_;
        if (bytes_.empty() || x < 0 || y < 0 || x >= width_ * scale_ || y >= height_ * scale_)
            return {};
        const guchar* pixel = &bytes_[(static_cast<std::size_t>(y) * width_ * scale_ + x) * 4];
        const float alpha = pixel[3] / 255.0f;
        auto part = [alpha](guchar value) { return alpha > 0 ? value / 255.0f / alpha : 0.0f; };
        return {part(pixel[2]), part(pixel[1]), part(pixel[0]), alpha};
    }

private:
    int width_, height_, scale_;
    std::vector<guchar> bytes_;
};

class InsightsPixels : public InsightsPageTest, public ::testing::WithParamInterface<AdwColorScheme> {
protected:
    ~InsightsPixels() override { adw_style_manager_set_color_scheme(adw_style_manager_get_default(), ADW_COLOR_SCHEME_DEFAULT); }

    GtkWidget* calendar() const { return shell.main->insights()->calendar.get(); }
    GtkWidget* card() const { return gtk_widget_get_parent(calendar()); }

    // A point of the calendar in its card's pixels.
    graphene_point_t in_card(double x, double y) const
    {
        const graphene_point_t in_area = GRAPHENE_POINT_INIT(static_cast<float>(x), static_cast<float>(y));
        graphene_point_t point;
        EXPECT_TRUE(gtk_widget_compute_point(calendar(), card(), &in_area, &point));
        return point;
    }

    // The centre of `day`'s cell, or (with `edge`) just inside its left edge.
    graphene_point_t day_point(DayNumber day, bool edge = false) const
    {
        const CalendarLayout layout = calendar_layout(calendar(), gtk_widget_get_width(calendar()));
        const graphene_rect_t cell = calendar_cell(layout, shell.main->insights()->charts->view, day);
        return in_card(cell.origin.x + (edge ? 0.5 : cell.size.width / 2), cell.origin.y + cell.size.height / 2);
    }

    // Left of the first row, which carries no weekday name.
    graphene_point_t background_point() const
    {
        const CalendarLayout layout = calendar_layout(calendar(), gtk_widget_get_width(calendar()));
        return in_card(layout.left - 3, layout.top + layout.cell / 2);
    }
};

TEST_P(InsightsPixels, MoreWordsStandOutMoreAndTodayIsOutlined)
{
    adw_style_manager_set_color_scheme(adw_style_manager_get_default(), GetParam());
    const bool dark = GetParam() == ADW_COLOR_SCHEME_FORCE_DARK;
    // Steps by the quartiles of 5, 50, 200, 500, 1000 words: 1, 1, 2, 3, 4.
    shell.deliver({event::History{{
        dictation(NOW, words(50)),
        dictation(NOW - 1 * DAY, words(5)),
        dictation(NOW - 2 * DAY, words(200)),
        dictation(NOW - 3 * DAY, words(500)),
        dictation(NOW - 4 * DAY, words(1000)),
    }}});
    shell.click_sidebar_row("insights");
    const DayNumber today = shell.main->insights()->charts->view.today;
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(calendar()) && gtk_widget_get_width(calendar()) > 0; }));
    // The scale-2 run means nothing at the wrong scale.
    ASSERT_EQ(gtk_widget_get_scale_factor(calendar()), expected_screen_scale());
    const WindowPixels window = capture(shell.window, dark ? "insights-dark.png" : "insights-light.png");
    // The window's background, in the margin left of the card.
    const graphene_point_t margin_in_card = GRAPHENE_POINT_INIT(-8, 4);
    graphene_point_t margin;
    ASSERT_TRUE(gtk_widget_compute_point(card(), GTK_WIDGET(shell.window), &margin_in_card, &margin));
    const WidgetPixels pixels{card(), window.at(static_cast<int>(margin.x), static_cast<int>(margin.y))};
    SCOPED_TRACE(std::format("scale {}, {}", gtk_widget_get_scale_factor(calendar()), dark ? "dark" : "light"));

    const Rgba background = pixels.at(background_point());
    // Empty, then steps 1 to 4.
    const std::vector<Rgba> steps{pixels.at(day_point(today - 5)), pixels.at(day_point(today - 1)),
                                  pixels.at(day_point(today - 2)), pixels.at(day_point(today - 3)),
                                  pixels.at(day_point(today - 4))};
    EXPECT_GT(background.alpha, 0.9f) << "the card is not drawn";
    for (std::size_t step = 1; step < steps.size(); ++step) {
        SCOPED_TRACE(std::format("step {}", step));
        EXPECT_GT(distance(steps[step], background), distance(steps[step - 1], background) + 0.05);
        if (!dark) {
            EXPECT_LT(luminance(steps[step]), luminance(steps[step - 1]));
        } else {
            EXPECT_GT(luminance(steps[step]), luminance(background));
        }
    }
    // Today's outline in the text's colour: dark on light, light on dark.
    const Rgba outline = pixels.at(day_point(today, true));
    const Rgba inside = pixels.at(day_point(today));
    EXPECT_GT(distance(outline, inside), 0.5);
    if (dark) {
        EXPECT_GT(luminance(outline), 0.8);
    } else {
        EXPECT_LT(luminance(outline), 0.35);
    }
}

INSTANTIATE_TEST_SUITE_P(Styles, InsightsPixels, ::testing::Values(ADW_COLOR_SCHEME_FORCE_LIGHT, ADW_COLOR_SCHEME_FORCE_DARK),
                         [](const ::testing::TestParamInfo<AdwColorScheme>& test) { return test.param == ADW_COLOR_SCHEME_FORCE_DARK ? "Dark" : "Light"; });

// A narrow window shows fewer weeks, every one of them whole.
TEST_F(InsightsPageTest, NarrowWindowShowsFewerWeeksUnclipped)
{
    shell.deliver({event::History{{dictation(NOW, words(5))}}});
    shell.click_sidebar_row("insights");
    GtkWidget* window = GTK_WIDGET(shell.window);
    GtkWidget* area = shell.main->insights()->calendar.get();
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(area) && gtk_widget_get_width(window) > 0; }));
    // The default size counts the window's frame as well.
    const int frame = 880 - gtk_widget_get_width(window);
    for (int width : {880, 600}) {
        SCOPED_TRACE(width);
        gtk_window_set_default_size(shell.window, width + frame, 700);
        ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_width(window) == width && gtk_widget_get_mapped(area); }));
        ASSERT_TRUE(wait_for_paint(shell.window));
        const int area_width = gtk_widget_get_width(area);
        const CalendarLayout layout = calendar_layout(area, area_width);
        EXPECT_LE(layout.left + layout.weeks * layout.pitch, area_width + 0.5);
        EXPECT_GE(layout.weeks, 8);
        // Square cells, and no room left under them.
        const int square = static_cast<int>(std::ceil(layout.top + DAYS_PER_WEEK * layout.pitch));
        EXPECT_TRUE(iterate_until([&] { return gtk_widget_get_height(area) == square; }))
            << gtk_widget_get_height(area) << " px high, not " << square;
        if (width < 640) {
            EXPECT_LT(layout.weeks, CALENDAR_WEEKS);
        }
        // The page scrolls only up and down.
        graphene_rect_t bounds;
        ASSERT_TRUE(gtk_widget_compute_bounds(area, GTK_WIDGET(shell.window), &bounds));
        EXPECT_LE(bounds.origin.x + bounds.size.width, static_cast<float>(width));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The days of a zone with summer time, set before any thread starts.
    set_time_zone_of_run("Europe/Berlin");
    // GTK keeps the accessible properties for the test to read.
    g_setenv("GTK_A11Y", "test", TRUE);
    ::testing::AddGlobalTestEnvironment(new ApplicationOnPrivateBus);
    return RUN_ALL_TESTS();
}
