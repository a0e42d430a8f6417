/*
 * Draws the Insights page's two heat maps as custom-drawn areas: a calendar with one column per
 * week and one row per weekday, and a grid of weekdays by hours of the day. Each area is built
 * around a shared InsightsCharts, whose view supplies the tallies and whose shade steps are worked
 * out once and then reused. On every draw, and on every tooltip query, the layout is worked out
 * again from the area's current width, so drawing and hit testing always use the same geometry.
 * Text layouts are cached on the widget and dropped when its Pango context changes.
 */
#include "insights_charts.hh"

#include "drawn_picture.hh"
#include "translation.hh"

#include <adwaita.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <format>
#include <string>
#include <unordered_map>
#include <utility>

namespace murmel {

namespace {

// Least horizontal room left after a month label before the next one may be drawn.
constexpr double MONTH_GAP = 6;
// Room between the widest weekday label and the first column of cells.
constexpr double LABEL_GAP = 6;
// The calendar's pitch per week column stays between these two bounds, in pixels.
constexpr double CALENDAR_LARGEST_PITCH = 16;
constexpr double CALENDAR_SMALLEST_PITCH = 10;
// Grid rows are 20 px apart; each cell is 2 px smaller, which leaves the gap.
constexpr double GRID_ROW = 20;
constexpr double GRID_SMALLEST_COLUMN = 10;
constexpr double GRID_LARGEST_COLUMN = 40;
// The corner radius, capped in paint_cell at half the cell's side.
constexpr float CELL_RADIUS = 2;
// The accent's opacity for steps 1 to 4: each step plainly darker (or, in
// the dark, brighter) than the one before.
constexpr std::array<double, 4> STEP_ALPHAS{0.3, 0.5, 0.75, 1.0};

// Colours are read once per draw, so one draw never mixes two themes.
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
    // Falls back to the area's own colour when it has no parent yet.
    gtk_widget_get_color(parent != nullptr ? parent : widget, &palette.foreground);
    gtk_widget_get_color(widget, &palette.accent);
    palette.high_contrast = adw_style_manager_get_high_contrast(adw_style_manager_get_default());
    return palette;
}

GdkRGBA faded(const GdkRGBA& colour, double alpha)
{
    // Scales the colour's own alpha rather than replacing it, so 0.8 faded by 0.5 gives 0.4.
    return {colour.red, colour.green, colour.blue, static_cast<float>(colour.alpha * alpha)};
}

// A cell is a colour node under a rounded clip: a redraw appends a few
// hundred of them and uploads nothing.
void paint_cell(GtkSnapshot* snapshot, const graphene_rect_t& box, int step, const Palette& palette)
{
    // Step 0 is a faint tint of the text colour; steps 1 to 4 index STEP_ALPHAS at step - 1, so
    // step must lie in 0..4.
    const GdkRGBA fill = step == 0 ? faded(palette.foreground, palette.high_contrast ? 0.2 : 0.08)
                                   : faded(palette.accent, STEP_ALPHAS[static_cast<std::size_t>(step - 1)]);
    // A cell 3 px wide gets a radius of 1.5, so the rounding never overlaps itself.
    const float radius = std::min({CELL_RADIUS, box.size.width / 2, box.size.height / 2});
    GskRoundedRect rounded;
    gsk_rounded_rect_init_from_rect(&rounded, &box, radius);
    gtk_snapshot_push_rounded_clip(snapshot, &rounded);
    gtk_snapshot_append_color(snapshot, &fill, &box);
    gtk_snapshot_pop(snapshot);
    if (palette.high_contrast) {
        // Steps told apart by more than the shade: a line one pixel wide
        // centred on the cell's edge.
        graphene_rect_t around;
        graphene_rect_inset_r(&box, -0.5f, -0.5f, &around);
        GskRoundedRect edge;
        // The radius grows by the same half pixel as the box, so the line's corners follow the
        // cell's rounding.
        gsk_rounded_rect_init_from_rect(&edge, &around, radius + 0.5f);
        const float widths[4]{1, 1, 1, 1};
        const GdkRGBA line = faded(palette.foreground, 0.5);
        const GdkRGBA lines[4]{line, line, line, line};
        gtk_snapshot_append_border(snapshot, &edge, widths, lines);
    }
}

// Marks a single cell, today's, with an unrounded 2 px border on all four sides in the text
// colour.
void outline_cell(GtkSnapshot* snapshot, const graphene_rect_t& box, const Palette& palette)
{
    GskRoundedRect square;
    gsk_rounded_rect_init_from_rect(&square, &box, 0);
    const float widths[4]{2, 2, 2, 2};
    const GdkRGBA colours[4]{palette.foreground, palette.foreground, palette.foreground, palette.foreground};
    gtk_snapshot_append_border(snapshot, &square, widths, colours);
}

// A text laid out in the widget's font.
struct Text {
    // Width and height are measured in pixels once, at construction, and read by callers to align
    // the text.
    RefPtr<PangoLayout> layout;
    int width = 0;
    int height = 0;

    Text(GtkWidget* widget, const std::string& text)
        : layout{take_ref(gtk_widget_create_pango_layout(widget, text.c_str()))}
    {
        pango_layout_get_pixel_size(layout.get(), &width, &height);
    }

    // The translation is saved and restored around the layout, so it does not shift nodes appended
    // later.
    void paint_at(GtkSnapshot* snapshot, double x, double y, const GdkRGBA& colour) const
    {
        gtk_snapshot_save(snapshot);
        const graphene_point_t at = GRAPHENE_POINT_INIT(static_cast<float>(x), static_cast<float>(y));
        gtk_snapshot_translate(snapshot, &at);
        gtk_snapshot_append_layout(snapshot, layout.get(), &colour);
        gtk_snapshot_restore(snapshot);
    }
};

// The texts an area draws, laid out once: a layout is far dearer than
// painting it. They are laid out again when the widget's font changes.
constexpr char TEXT_CACHE_KEY[] = "murmel-insights-texts";

// Holds the Pango context serial that the cached layouts were made under.
struct TextCache {
    guint serial = 0;
    std::unordered_map<std::string, Text> texts;
};

const Text& text_of(GtkWidget* widget, const std::string& text)
{
    // The cache lives on the widget and is deleted by the destroy notify when the widget goes.
    auto* cache = static_cast<TextCache*>(g_object_get_data(G_OBJECT(widget), TEXT_CACHE_KEY));
    if (cache == nullptr) {
        cache = new TextCache;
        g_object_set_data_full(G_OBJECT(widget), TEXT_CACHE_KEY, cache,
                               [](gpointer data) noexcept { delete static_cast<TextCache*>(data); });
    }
    const guint serial = pango_context_get_serial(gtk_widget_get_pango_context(widget));
    // A new serial means the font or context changed: all layouts are made again. This clear also
    // invalidates references handed out earlier, so a caller must not keep a Text across calls
    // that could see a new serial.
    if (serial != cache->serial) {
        cache->texts.clear();
        cache->serial = serial;
    }
    // Lays out a text only when it is missing. References to an unordered_map's elements survive
    // later insertions, so a loop may keep calling this.
    return cache->texts.try_emplace(text, widget, text).first->second;
}

// The locale's own short names, as its calendar writes them.
std::string date_format(DayNumber day, const char* format)
{
    const CivilDate date = civil_date(day);
    std::unique_ptr<GDateTime, FreeWith<g_date_time_unref>> time{
        g_date_time_new_utc(date.year, date.month, date.day, 12, 0, 0)};
    // When no date-time can be made for the day, the result is an empty string.
    CharPtr text{time ? g_date_time_format(time.get(), format) : nullptr};
    return text ? text.get() : "";
}

std::string weekday_abbreviation(int weekday)
{
    // Weekday 0 is Monday and weekday 6 is Sunday.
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
    // The height of "0" serves as the height of one line of label text.
    return text_of(widget, "0").height;
}

int row_of(int weekday, int first_weekday)
{
    // Adding DAYS_PER_WEEK keeps the result non-negative: with the week starting on Sunday (6),
    // Monday (0) gives (0 - 6 + 7) % 7 = 1.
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
            // Keyboard tooltips are declined, since the cell is found from the pointer position.
            if (keyboard)
                return FALSE;
            std::optional<std::pair<std::string, graphene_rect_t>> cell = describe(widget, x, y);
            if (!cell)
                return FALSE;
            gtk_tooltip_set_text(tooltip, cell->first.c_str());
            const graphene_rect_t& box = cell->second;
            // The tip area truncates the origin and rounds the size up, so it still covers the
            // whole cell.
            GdkRectangle tip_area{static_cast<int>(box.origin.x), static_cast<int>(box.origin.y),
                                  static_cast<int>(std::ceil(box.size.width)), static_cast<int>(std::ceil(box.size.height))};
            gtk_tooltip_set_tip_area(tooltip, &tip_area);
            return TRUE;
        });
}

void draw_calendar(GtkSnapshot* snapshot, GtkWidget* widget, InsightsCharts& charts, int width)
{
    const InsightsView& view = charts.view;
    const Palette palette = palette_of(widget);
    const CalendarLayout layout = calendar_layout(widget, width);
    const ShadeSteps& steps = charts.calendar_shading();
    // Only the most recent layout.weeks weeks are drawn; a narrow area leaves out the oldest ones.
    const int first_week = CALENDAR_WEEKS - layout.weeks;

    const GdkRGBA text_colour = faded(palette.foreground, 0.6);
    // Labels go on rows 1, 3 and 5 only, every other weekday, as the calendar's rows are too tight
    // for all seven.
    for (int row = 1; row < DAYS_PER_WEEK; row += 2) {
        const std::string name = weekday_abbreviation((view.first_weekday + row) % DAYS_PER_WEEK);
        const Text& label = text_of(widget, name);
        // The label is centred vertically on its cell, not on the whole pitch.
        label.paint_at(snapshot, 0, layout.top + row * layout.pitch + (layout.cell - label.height) / 2, text_colour);
    }
    double free_from = 0;
    for (int week = first_week; week < CALENDAR_WEEKS; ++week) {
        const DayNumber week_first = view.calendar_first + week * DAYS_PER_WEEK;
        for (DayNumber day = week_first; day < week_first + DAYS_PER_WEEK; ++day) {
            // A month label goes at the column of the week that holds the month's first day; days
            // after today are skipped.
            if (day > view.today || civil_date(day).day != 1)
                continue;
            const double x = layout.left + (week - first_week) * layout.pitch;
            const std::string name = date_format(day, "%b");
            const Text& month = text_of(widget, name);
            // A label is skipped if it would overlap the previous one plus MONTH_GAP, or run past
            // the area's right edge.
            if (x >= free_from && x + month.width <= width) {
                month.paint_at(snapshot, x, 0, text_colour);
                free_from = x + month.width + MONTH_GAP;
            }
        }
    }

    for (int week = first_week; week < CALENDAR_WEEKS; ++week)
        for (int row = 0; row < DAYS_PER_WEEK; ++row) {
            const DayNumber day = view.calendar_first + week * DAYS_PER_WEEK + row;
            // A week's later rows are later days, so the first day after today ends the column;
            // today's week is drawn partly.
            if (day > view.today)
                break;
            // Tallies are indexed by the day's offset from calendar_first.
            const CellTally& cell = view.calendar[static_cast<std::size_t>(day - view.calendar_first)];
            paint_cell(snapshot, calendar_cell(layout, view, day), shade_step(cell, steps), palette);
        }
    outline_cell(snapshot, calendar_cell(layout, view, view.today), palette);
}

void draw_hour_grid(GtkSnapshot* snapshot, GtkWidget* widget, InsightsCharts& charts, int width)
{
    const InsightsView& view = charts.view;
    const Palette palette = palette_of(widget);
    const GridLayout layout = grid_layout(widget, width);
    const ShadeSteps& steps = charts.grid_shading();

    const GdkRGBA text_colour = faded(palette.foreground, 0.6);
    for (int row = 0; row < DAYS_PER_WEEK; ++row) {
        const std::string name = weekday_abbreviation((view.first_weekday + row) % DAYS_PER_WEEK);
        const Text& label = text_of(widget, name);
        // The label is centred on the cell's drawn height, which is the row minus its 2 px gap.
        label.paint_at(snapshot, 0, layout.top + row * layout.row + (layout.row - 2 - label.height) / 2, text_colour);
    }
    // Hour labels at 0, 6, 12 and 18 sit 2 px below the grid's last row, two digits each.
    for (int hour = 0; hour < HOURS_PER_DAY; hour += 6) {
        const std::string name = std::format("{:02}", hour);
        const Text& label = text_of(widget, name);
        label.paint_at(snapshot, layout.left + hour * layout.column, layout.top + DAYS_PER_WEEK * layout.row + 2, text_colour);
    }
    for (int weekday = 0; weekday < DAYS_PER_WEEK; ++weekday)
        for (int hour = 0; hour < HOURS_PER_DAY; ++hour)
            paint_cell(snapshot, grid_cell(layout, view, weekday, hour),
                       shade_step(view.grid[grid_index(weekday, hour)], steps), palette);
}

}  // namespace

// Computed from the view on the first call and reused after that.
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

// Geometry of the calendar for a given width; the draw, the height request and the tooltip all
// call it, so they agree.
CalendarLayout calendar_layout(GtkWidget* area, int width)
{
    CalendarLayout layout;
    layout.left = weekday_label_width(area);
    // The top band leaves room for the month labels plus 4 px.
    layout.top = label_height(area) + 4;
    const double room = std::max(0.0, width - layout.left);
    // The pitch is the room per week, floored, then clamped to 10 to 16 px.
    layout.pitch = std::clamp(std::floor(room / CALENDAR_WEEKS), CALENDAR_SMALLEST_PITCH, CALENDAR_LARGEST_PITCH);
    // The cell leaves a 3 px gap from a pitch of 14 up and 2 px below that: pitch 16 gives a 13 px
    // cell, pitch 12 a 10 px cell.
    layout.cell = layout.pitch - (layout.pitch >= 14 ? 3 : 2);
    // Once the pitch reaches its lower bound, fewer weeks fit; at pitch 10, 300 px of room holds
    // 30 weeks, capped at CALENDAR_WEEKS and never below 1.
    layout.weeks = std::clamp(static_cast<int>(room / layout.pitch), 1, CALENDAR_WEEKS);
    return layout;
}

graphene_rect_t calendar_cell(const CalendarLayout& layout, const InsightsView& view, DayNumber day)
{
    const int index = day - view.calendar_first;
    // The column is shifted left by the weeks that are hidden, so the newest week stays at the
    // right.
    const int column = index / DAYS_PER_WEEK - (CALENDAR_WEEKS - layout.weeks);
    // Row 0 is the weekday of calendar_first, which the row labels take to be first_weekday.
    const int row = index % DAYS_PER_WEEK;
    return GRAPHENE_RECT_INIT(static_cast<float>(layout.left + column * layout.pitch),
                              static_cast<float>(layout.top + row * layout.pitch), static_cast<float>(layout.cell),
                              static_cast<float>(layout.cell));
}

// Inverse of calendar_cell: finds the day under a point, or nothing if the point is outside the
// cells, in a gap or on a day after today.
std::optional<DayNumber> calendar_day_at(const CalendarLayout& layout, const InsightsView& view, double x, double y)
{
    if (x < layout.left || y < layout.top)
        return std::nullopt;
    // The earlier check keeps both offsets non-negative, so truncation acts as floor: at pitch 16,
    // an offset of 35 gives column 2.
    const int column = static_cast<int>((x - layout.left) / layout.pitch);
    const int row = static_cast<int>((y - layout.top) / layout.pitch);
    if (column >= layout.weeks || row >= DAYS_PER_WEEK)
        return std::nullopt;
    const DayNumber day = view.calendar_first + (column + CALENDAR_WEEKS - layout.weeks) * DAYS_PER_WEEK + row;
    if (day > view.today)
        return std::nullopt;
    const graphene_rect_t box = calendar_cell(layout, view, day);
    // Continuing that example, 35 lies 3 px into column 2, inside its 13 px cell; 45 would lie 13
    // px in, in the gap.
    if (x >= box.origin.x + box.size.width || y >= box.origin.y + box.size.height)
        return std::nullopt;   // the gap between cells
    return day;
}

GridLayout grid_layout(GtkWidget* area, int width)
{
    GridLayout layout;
    layout.left = weekday_label_width(area);
    layout.row = GRID_ROW;
    // Width 600 with labels 40 px wide gives floor(560 / 24) = 23 px per hour, inside the 10 to 40
    // px bounds.
    layout.column = std::clamp(std::floor((width - layout.left) / HOURS_PER_DAY), GRID_SMALLEST_COLUMN, GRID_LARGEST_COLUMN);
    return layout;
}

graphene_rect_t grid_cell(const GridLayout& layout, const InsightsView& view, int weekday, int hour)
{
    const int row = row_of(weekday, view.first_weekday);
    // Cells are 2 px smaller than their column and row, which leaves the gaps.
    return GRAPHENE_RECT_INIT(static_cast<float>(layout.left + hour * layout.column),
                              static_cast<float>(layout.top + row * layout.row), static_cast<float>(layout.column - 2),
                              static_cast<float>(layout.row - 2));
}

// Inverse of grid_cell: maps a point to a weekday and hour, going from the row back to the weekday
// through first_weekday, and rejects the gaps.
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
    // The cells are square: the height follows the width's pitch. A narrow
    // window shows fewer weeks; eight always fit.
    GtkWidget* area = drawn_picture_new({
        .draw = [charts](GtkWidget* widget, GtkSnapshot* snapshot, int width, int) {
            draw_calendar(snapshot, widget, *charts, width);
        },
        .minimum_width = [](GtkWidget* widget) {
            // At least eight weeks at the smallest pitch always fit.
            return static_cast<int>(weekday_label_width(widget) + 8 * CALENDAR_SMALLEST_PITCH);
        },
        .height_for_width = [](GtkWidget* widget, int width) {
            // Must match calendar_layout: label height plus 4 for the top band, then seven rows at
            // the pitch this width gives.
            return static_cast<int>(std::ceil(label_height(widget) + 4 + DAYS_PER_WEEK * calendar_layout(widget, width).pitch));
        },
    });
    gtk_widget_add_css_class(area, "accent");
    gtk_widget_set_hexpand(area, TRUE);
    set_cell_tooltips(area, [charts](GtkWidget* widget, int x, int y)
                                -> std::optional<std::pair<std::string, graphene_rect_t>> {
        // The layout is rebuilt from the area's current width, the same width the last draw used.
        const CalendarLayout layout = calendar_layout(widget, gtk_widget_get_width(widget));
        std::optional<DayNumber> day = calendar_day_at(layout, charts->view, x, y);
        if (!day)
            return std::nullopt;
        // The tooltip's area is the cell itself, so moving the pointer to another cell asks again.
        return std::pair{day_tooltip(*day, charts->view.calendar[calendar_index(charts->view, *day)]),
                         calendar_cell(layout, charts->view, *day)};
    });
    return area;
}

GtkWidget* build_hour_grid_area(std::shared_ptr<InsightsCharts> charts)
{
    GtkWidget* area = drawn_picture_new({
        .draw = [charts](GtkWidget* widget, GtkSnapshot* snapshot, int width, int) {
            draw_hour_grid(snapshot, widget, *charts, width);
        },
        .minimum_width = [](GtkWidget* widget) {
            return static_cast<int>(weekday_label_width(widget) + HOURS_PER_DAY * GRID_SMALLEST_COLUMN);
        },
        .height_for_width = [](GtkWidget* widget, int) {
            // The grid's height does not depend on its width: seven rows, the 2 px label offset,
            // then one line of hour labels.
            return static_cast<int>(DAYS_PER_WEEK * GRID_ROW + 2 + label_height(widget));
        },
    });
    gtk_widget_add_css_class(area, "accent");
    gtk_widget_set_hexpand(area, TRUE);
    set_cell_tooltips(area, [charts](GtkWidget* widget, int x, int y)
                                -> std::optional<std::pair<std::string, graphene_rect_t>> {
        const GridLayout layout = grid_layout(widget, gtk_widget_get_width(widget));
        std::optional<std::pair<int, int>> cell = grid_cell_at(layout, charts->view, x, y);
        if (!cell)
            return std::nullopt;
        auto [weekday, hour] = *cell;
        // The tally is looked up by weekday and hour, not by row, so first_weekday affects only
        // where the cell is drawn.
        return std::pair{hour_tooltip(weekday, hour, charts->view.grid[grid_index(weekday, hour)]),
                         grid_cell(layout, charts->view, weekday, hour)};
    });
    return area;
}

}  // namespace murmel
