#include "insights_charts.hh"

#include "translation.hh"
#include "widget_layout.hh"

#include <adwaita.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <chrono>
#include <array>
#include <cmath>
#include <format>
#include <numbers>
#include <string>
#include <unordered_map>
#include <utility>

namespace murmel {

namespace {

constexpr double MONTH_GAP = 6;
constexpr double LABEL_GAP = 6;
constexpr double CALENDAR_LARGEST_PITCH = 16;
constexpr double CALENDAR_SMALLEST_PITCH = 10;
constexpr double GRID_ROW = 20;
constexpr double GRID_SMALLEST_COLUMN = 10;
constexpr double GRID_LARGEST_COLUMN = 40;
// The accent's opacity for steps 1 to 4: each step plainly darker (or, in
// the dark, brighter) than the one before.
constexpr std::array<double, 4> STEP_ALPHAS{0.3, 0.5, 0.75, 1.0};

struct Palette {
    GdkRGBA foreground{};
    GdkRGBA accent{};
    bool high_contrast = false;
};

// The area carries the style class "accent", so its own colour is the
// accent colour; the text's colour is its parent's.
Palette palette_of(GtkWidget* widget)
{
    Palette palette;
    GtkWidget* parent = gtk_widget_get_parent(widget);
    gtk_widget_get_color(parent != nullptr ? parent : widget, &palette.foreground);
    gtk_widget_get_color(widget, &palette.accent);
    palette.high_contrast = adw_style_manager_get_high_contrast(adw_style_manager_get_default());
    return palette;
}

void set_colour(cairo_t* cr, const GdkRGBA& colour, double alpha)
{
    cairo_set_source_rgba(cr, colour.red, colour.green, colour.blue, colour.alpha * alpha);
}

void rounded_rectangle(cairo_t* cr, const graphene_rect_t& box, double radius)
{
    const double x = box.origin.x, y = box.origin.y, w = box.size.width, h = box.size.height;
    radius = std::min({radius, w / 2, h / 2});
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - radius, y + radius, radius, -std::numbers::pi / 2, 0);
    cairo_arc(cr, x + w - radius, y + h - radius, radius, 0, std::numbers::pi / 2);
    cairo_arc(cr, x + radius, y + h - radius, radius, std::numbers::pi / 2, std::numbers::pi);
    cairo_arc(cr, x + radius, y + radius, radius, std::numbers::pi, 3 * std::numbers::pi / 2);
    cairo_close_path(cr);
}

void paint_cell(cairo_t* cr, const graphene_rect_t& box, int step, const Palette& palette)
{
    rounded_rectangle(cr, box, 2);
    if (step == 0)
        set_colour(cr, palette.foreground, palette.high_contrast ? 0.2 : 0.08);
    else
        set_colour(cr, palette.accent, STEP_ALPHAS[static_cast<std::size_t>(step - 1)]);
    cairo_fill_preserve(cr);
    if (palette.high_contrast) {
        // Steps told apart by more than the shade.
        set_colour(cr, palette.foreground, 0.5);
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);
    }
    cairo_new_path(cr);
}

void outline_cell(cairo_t* cr, const graphene_rect_t& box, const Palette& palette)
{
    cairo_rectangle(cr, box.origin.x + 1, box.origin.y + 1, box.size.width - 2, box.size.height - 2);
    set_colour(cr, palette.foreground, 1);
    cairo_set_line_width(cr, 2);
    cairo_stroke(cr);
}

// A text laid out in the widget's font.
struct Text {
    RefPtr<PangoLayout> layout;
    int width = 0;
    int height = 0;

    Text(GtkWidget* widget, const std::string& text)
        : layout{take_ref(gtk_widget_create_pango_layout(widget, text.c_str()))}
    {
        pango_layout_get_pixel_size(layout.get(), &width, &height);
    }

    void paint_at(cairo_t* cr, double x, double y) const
    {
        cairo_move_to(cr, x, y);
        pango_cairo_show_layout(cr, layout.get());
    }
};

// The texts an area draws, laid out once: a layout is far dearer than
// painting it. They are laid out again when the widget's font changes.
constexpr char TEXT_CACHE_KEY[] = "murmel-insights-texts";

struct TextCache {
    guint serial = 0;
    std::unordered_map<std::string, Text> texts;
};

const Text& text_of(GtkWidget* widget, const std::string& text)
{
    auto* cache = static_cast<TextCache*>(g_object_get_data(G_OBJECT(widget), TEXT_CACHE_KEY));
    if (cache == nullptr) {
        cache = new TextCache;
        g_object_set_data_full(G_OBJECT(widget), TEXT_CACHE_KEY, cache,
                               [](gpointer data) noexcept { delete static_cast<TextCache*>(data); });
    }
    const guint serial = pango_context_get_serial(gtk_widget_get_pango_context(widget));
    if (serial != cache->serial) {
        cache->texts.clear();
        cache->serial = serial;
    }
    return cache->texts.try_emplace(text, widget, text).first->second;
}

// The locale's own short names, as its calendar writes them.
std::string date_format(DayNumber day, const char* format)
{
    const CivilDate date = civil_date(day);
    std::unique_ptr<GDateTime, FreeWith<g_date_time_unref>> time{
        g_date_time_new_utc(date.year, date.month, date.day, 12, 0, 0)};
    CharPtr text{time ? g_date_time_format(time.get(), format) : nullptr};
    return text ? text.get() : "";
}

std::string weekday_abbreviation(int weekday)
{
    return date_format(1 + weekday, "%a");   // day 1 is a Monday
}

double weekday_label_width(GtkWidget* widget)
{
    int widest = 0;
    for (int weekday = 0; weekday < DAYS_PER_WEEK; ++weekday)
        widest = std::max(widest, text_of(widget, weekday_abbreviation(weekday)).width);
    return widest + LABEL_GAP;
}

double label_height(GtkWidget* widget)
{
    return text_of(widget, "0").height;
}

int row_of(int weekday, int first_weekday)
{
    return (weekday - first_weekday + DAYS_PER_WEEK) % DAYS_PER_WEEK;
}

// Tooltips by cell: `describe` gives the text and the cell's area for a
// pointer position, or nothing.
template<typename Describe>
void set_cell_tooltips(GtkWidget* area, Describe describe)
{
    gtk_widget_set_has_tooltip(area, TRUE);
    connect_signal<GtkWidget*, gint, gint, gboolean, GtkTooltip*>(area, "query-tooltip",
        [describe = std::move(describe)](GtkWidget* widget, gint x, gint y, gboolean keyboard, GtkTooltip* tooltip) -> gboolean {
            if (keyboard)
                return FALSE;
            std::optional<std::pair<std::string, graphene_rect_t>> cell = describe(widget, x, y);
            if (!cell)
                return FALSE;
            gtk_tooltip_set_text(tooltip, cell->first.c_str());
            const graphene_rect_t& box = cell->second;
            GdkRectangle tip_area{static_cast<int>(box.origin.x), static_cast<int>(box.origin.y),
                                  static_cast<int>(std::ceil(box.size.width)), static_cast<int>(std::ceil(box.size.height))};
            gtk_tooltip_set_tip_area(tooltip, &tip_area);
            return TRUE;
        });
}

void draw_calendar(cairo_t* cr, GtkWidget* widget, InsightsCharts& charts, int width)
{
    const InsightsView& view = charts.view;
    const Palette palette = palette_of(widget);
    const CalendarLayout layout = calendar_layout(widget, width);
    const ShadeSteps& steps = charts.calendar_shading();
    const int first_week = CALENDAR_WEEKS - layout.weeks;

    set_colour(cr, palette.foreground, 0.6);
    for (int row = 1; row < DAYS_PER_WEEK; row += 2) {
        const std::string name = weekday_abbreviation((view.first_weekday + row) % DAYS_PER_WEEK);
        const Text& label = text_of(widget, name);
        label.paint_at(cr, 0, layout.top + row * layout.pitch + (layout.cell - label.height) / 2);
    }
    double free_from = 0;
    for (int week = first_week; week < CALENDAR_WEEKS; ++week) {
        const DayNumber week_first = view.calendar_first + week * DAYS_PER_WEEK;
        for (DayNumber day = week_first; day < week_first + DAYS_PER_WEEK; ++day) {
            if (day > view.today || civil_date(day).day != 1)
                continue;
            const double x = layout.left + (week - first_week) * layout.pitch;
            const std::string name = date_format(day, "%b");
            const Text& month = text_of(widget, name);
            if (x >= free_from && x + month.width <= width) {
                month.paint_at(cr, x, 0);
                free_from = x + month.width + MONTH_GAP;
            }
        }
    }

    for (int week = first_week; week < CALENDAR_WEEKS; ++week)
        for (int row = 0; row < DAYS_PER_WEEK; ++row) {
            const DayNumber day = view.calendar_first + week * DAYS_PER_WEEK + row;
            if (day > view.today)
                break;
            const CellTally& cell = view.calendar[static_cast<std::size_t>(day - view.calendar_first)];
            paint_cell(cr, calendar_cell(layout, view, day), shade_step(cell, steps), palette);
        }
    outline_cell(cr, calendar_cell(layout, view, view.today), palette);
}

void draw_hour_grid(cairo_t* cr, GtkWidget* widget, InsightsCharts& charts, int width)
{
    const InsightsView& view = charts.view;
    const Palette palette = palette_of(widget);
    const GridLayout layout = grid_layout(widget, width);
    const ShadeSteps& steps = charts.grid_shading();

    set_colour(cr, palette.foreground, 0.6);
    for (int row = 0; row < DAYS_PER_WEEK; ++row) {
        const std::string name = weekday_abbreviation((view.first_weekday + row) % DAYS_PER_WEEK);
        const Text& label = text_of(widget, name);
        label.paint_at(cr, 0, layout.top + row * layout.row + (layout.row - 2 - label.height) / 2);
    }
    for (int hour = 0; hour < HOURS_PER_DAY; hour += 6) {
        const std::string name = std::format("{:02}", hour);
        const Text& label = text_of(widget, name);
        label.paint_at(cr, layout.left + hour * layout.column, layout.top + DAYS_PER_WEEK * layout.row + 2);
    }
    for (int weekday = 0; weekday < DAYS_PER_WEEK; ++weekday)
        for (int hour = 0; hour < HOURS_PER_DAY; ++hour)
            paint_cell(cr, grid_cell(layout, view, weekday, hour),
                       shade_step(view.grid[grid_index(weekday, hour)], steps), palette);
}

}  // namespace

const ShadeSteps& InsightsCharts::calendar_shading()
{
    if (!calendar_steps)
        calendar_steps = shade_steps(view.calendar);
    return *calendar_steps;
}

const ShadeSteps& InsightsCharts::grid_shading()
{
    if (!grid_steps)
        grid_steps = shade_steps(view.grid);
    return *grid_steps;
}

CalendarLayout calendar_layout(GtkWidget* area, int width)
{
    CalendarLayout layout;
    layout.left = weekday_label_width(area);
    layout.top = label_height(area) + 4;
    const double room = std::max(0.0, width - layout.left);
    layout.pitch = std::clamp(std::floor(room / CALENDAR_WEEKS), CALENDAR_SMALLEST_PITCH, CALENDAR_LARGEST_PITCH);
    layout.cell = layout.pitch - (layout.pitch >= 14 ? 3 : 2);
    layout.weeks = std::clamp(static_cast<int>(room / layout.pitch), 1, CALENDAR_WEEKS);
    return layout;
}

graphene_rect_t calendar_cell(const CalendarLayout& layout, const InsightsView& view, DayNumber day)
{
    const int index = day - view.calendar_first;
    const int column = index / DAYS_PER_WEEK - (CALENDAR_WEEKS - layout.weeks);
    const int row = index % DAYS_PER_WEEK;
    return GRAPHENE_RECT_INIT(static_cast<float>(layout.left + column * layout.pitch),
                              static_cast<float>(layout.top + row * layout.pitch), static_cast<float>(layout.cell),
                              static_cast<float>(layout.cell));
}

std::optional<DayNumber> calendar_day_at(const CalendarLayout& layout, const InsightsView& view, double x, double y)
{
    if (x < layout.left || y < layout.top)
        return std::nullopt;
    const int column = static_cast<int>((x - layout.left) / layout.pitch);
    const int row = static_cast<int>((y - layout.top) / layout.pitch);
    if (column >= layout.weeks || row >= DAYS_PER_WEEK)
        return std::nullopt;
    const DayNumber day = view.calendar_first + (column + CALENDAR_WEEKS - layout.weeks) * DAYS_PER_WEEK + row;
    if (day > view.today)
        return std::nullopt;
    const graphene_rect_t box = calendar_cell(layout, view, day);
    if (x >= box.origin.x + box.size.width || y >= box.origin.y + box.size.height)
        return std::nullopt;   // the gap between cells
    return day;
}

GridLayout grid_layout(GtkWidget* area, int width)
{
    GridLayout layout;
    layout.left = weekday_label_width(area);
    layout.row = GRID_ROW;
    layout.column = std::clamp(std::floor((width - layout.left) / HOURS_PER_DAY), GRID_SMALLEST_COLUMN, GRID_LARGEST_COLUMN);
    return layout;
}

graphene_rect_t grid_cell(const GridLayout& layout, const InsightsView& view, int weekday, int hour)
{
    const int row = row_of(weekday, view.first_weekday);
    return GRAPHENE_RECT_INIT(static_cast<float>(layout.left + hour * layout.column),
                              static_cast<float>(layout.top + row * layout.row), static_cast<float>(layout.column - 2),
                              static_cast<float>(layout.row - 2));
}

std::optional<std::pair<int, int>> grid_cell_at(const GridLayout& layout, const InsightsView& view, double x, double y)
{
    if (x < layout.left || y < layout.top)
        return std::nullopt;
    const int hour = static_cast<int>((x - layout.left) / layout.column);
    const int row = static_cast<int>((y - layout.top) / layout.row);
    if (hour >= HOURS_PER_DAY || row >= DAYS_PER_WEEK)
        return std::nullopt;
    const int weekday = (view.first_weekday + row) % DAYS_PER_WEEK;
    const graphene_rect_t box = grid_cell(layout, view, weekday, hour);
    if (x >= box.origin.x + box.size.width || y >= box.origin.y + box.size.height)
        return std::nullopt;
    return std::pair{weekday, hour};
}

GtkWidget* build_calendar_area(std::shared_ptr<InsightsCharts> charts)
{
    GtkWidget* area = GTK_WIDGET(g_object_new(GTK_TYPE_DRAWING_AREA, "accessible-role", GTK_ACCESSIBLE_ROLE_IMG, nullptr));
    gtk_widget_add_css_class(area, "accent");
    gtk_widget_set_hexpand(area, TRUE);
    auto height_at = [area](double pitch) { return static_cast<int>(std::ceil(label_height(area) + 4 + DAYS_PER_WEEK * pitch)); };
    gtk_drawing_area_set_content_height(GTK_DRAWING_AREA(area), height_at(CALENDAR_LARGEST_PITCH));
    // A narrow window shows fewer weeks; this many always fit.
    gtk_widget_set_size_request(area, static_cast<int>(weekday_label_width(area) + 8 * CALENDAR_SMALLEST_PITCH),
                                height_at(CALENDAR_SMALLEST_PITCH));
    // The cells are square: the height follows the width's pitch. It is set
    // from the main loop, as a size set while the area is being allocated
    // would wait for the next allocation.
    connect_signal<GtkDrawingArea*, int, int>(area, "resize",
        [height_at, later = std::make_shared<TimeoutSource>()](GtkDrawingArea* resized, int width, int) {
            const int height = height_at(calendar_layout(GTK_WIDGET(resized), width).pitch);
            if (gtk_drawing_area_get_content_height(resized) != height)
                *later = TimeoutSource{std::chrono::milliseconds{0}, [resized, height] {
                    gtk_drawing_area_set_content_height(resized, height);
                    return false;
                }};
        });
    set_draw_function(GTK_DRAWING_AREA(area), [charts](GtkDrawingArea* drawn, cairo_t* cr, int width, int) {
        draw_calendar(cr, GTK_WIDGET(drawn), *charts, width);
    });
    set_cell_tooltips(area, [charts](GtkWidget* widget, int x, int y)
                                -> std::optional<std::pair<std::string, graphene_rect_t>> {
        const CalendarLayout layout = calendar_layout(widget, gtk_widget_get_width(widget));
        std::optional<DayNumber> day = calendar_day_at(layout, charts->view, x, y);
        if (!day)
            return std::nullopt;
        return std::pair{day_tooltip(*day, charts->view.calendar[calendar_index(charts->view, *day)]),
                         calendar_cell(layout, charts->view, *day)};
    });
    return area;
}

GtkWidget* build_hour_grid_area(std::shared_ptr<InsightsCharts> charts)
{
    GtkWidget* area = GTK_WIDGET(g_object_new(GTK_TYPE_DRAWING_AREA, "accessible-role", GTK_ACCESSIBLE_ROLE_IMG, nullptr));
    gtk_widget_add_css_class(area, "accent");
    gtk_widget_set_hexpand(area, TRUE);
    const int height = static_cast<int>(DAYS_PER_WEEK * GRID_ROW + 2 + label_height(area));
    gtk_drawing_area_set_content_height(GTK_DRAWING_AREA(area), height);
    gtk_widget_set_size_request(area, static_cast<int>(weekday_label_width(area) + HOURS_PER_DAY * GRID_SMALLEST_COLUMN),
                                height);
    set_draw_function(GTK_DRAWING_AREA(area), [charts](GtkDrawingArea* drawn, cairo_t* cr, int width, int) {
        draw_hour_grid(cr, GTK_WIDGET(drawn), *charts, width);
    });
    set_cell_tooltips(area, [charts](GtkWidget* widget, int x, int y)
                                -> std::optional<std::pair<std::string, graphene_rect_t>> {
        const GridLayout layout = grid_layout(widget, gtk_widget_get_width(widget));
        std::optional<std::pair<int, int>> cell = grid_cell_at(layout, charts->view, x, y);
        if (!cell)
            return std::nullopt;
        auto [weekday, hour] = *cell;
        return std::pair{hour_tooltip(weekday, hour, charts->view.grid[grid_index(weekday, hour)]),
                         grid_cell(layout, charts->view, weekday, hour)};
    });
    return area;
}

}  // namespace murmel
