/*
 * Builds the Speed page's widgets and keeps them in step with the performance log.
 * build_speed_page stacks a range drop-down, a table stack, a heading, a chart stack and a hidden
 * legend box in a scrolled box, and keeps references to them in a SpeedPage. refresh_speed_page
 * turns the selected range into a cutoff, asks the page's FollowedSpeedFigures for figures, and
 * rebuilds the table, the chart's data and the legend from them. refresh_speed_page_if_shown only
 * sets `stale` while the page is off screen, and the page's "map" handler clears it with a
 * refresh; a range change always refreshes.
 */
#include "speed_page.hh"

#include "performance_log.hh"
#include "stats/stats.hh"
#include "translation.hh"
#include "widget_layout.hh"

#include <adwaita.h>

#include <array>
#include <format>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murmel {

namespace {

// One drop-down entry: its untranslated text and its window in seconds, where no window means the
// whole log.
struct RangeOption {
    const char* text;
    std::optional<double> window;
};

constexpr std::array<RangeOption, 4> RANGE_OPTIONS{{
    {N_("Last hour"), 3600.0},
    {N_("Last day"), 86400.0},
    {N_("Last week"), 604800.0},
    {N_("All time"), std::nullopt},
}};
// Index of "All time" in RANGE_OPTIONS; it must move with that entry.
constexpr guint ALL_TIME = 3;

// Child names shared by both stacks, so the table stack's shown child is also called "chart".
constexpr char SHOWN[] = "chart";
constexpr char EMPTY[] = "empty";

GtkWidget* build_empty_state()
{
    GtkWidget* status_page = adw_status_page_new();
    adw_status_page_set_icon_name(ADW_STATUS_PAGE(status_page), "thunderbolt-symbolic");
    adw_status_page_set_title(ADW_STATUS_PAGE(status_page), _("No dictations in this range"));
    return status_page;
}

// The drop-down's entries follow RANGE_OPTIONS' order, so a selected index reads straight back
// through range_window.
GtkWidget* build_range_dropdown()
{
    std::vector<const char*> texts;
    for (const RangeOption& option : RANGE_OPTIONS)
        texts.push_back(_(option.text));
    // gtk_string_list_new reads the texts up to a null pointer.
    texts.push_back(nullptr);
    // The drop-down takes the list.
    GtkWidget* dropdown = gtk_drop_down_new(G_LIST_MODEL(gtk_string_list_new(texts.data())), nullptr);
    // Set before any handler is connected, so choosing the default triggers no refresh.
    gtk_drop_down_set_selected(GTK_DROP_DOWN(dropdown), ALL_TIME);
    gtk_widget_set_halign(dropdown, GTK_ALIGN_START);
    return dropdown;
}

// Starts on the empty state, so nothing shows until the first refresh picks a child.
GtkWidget* build_empty_stack(GtkWidget* shown_child)
{
    GtkWidget* stack = gtk_stack_new();
    // No transition: a refresh switches children at once.
    gtk_stack_set_transition_type(GTK_STACK(stack), GTK_STACK_TRANSITION_TYPE_NONE);
    gtk_stack_add_named(GTK_STACK(stack), shown_child, SHOWN);
    gtk_stack_add_named(GTK_STACK(stack), build_empty_state(), EMPTY);
    gtk_stack_set_visible_child_name(GTK_STACK(stack), EMPTY);
    return stack;
}

// Takes the first child until none is left.
void remove_children(GtkBox* box)
{
    while (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(box)))
        gtk_box_remove(box, child);
}

// Rows show model names and labels from the log as they are, never as markup.
GtkWidget* build_row(const std::string& title, const std::string& subtitle)
{
    GtkWidget* row = adw_action_row_new();
    // With markup off, a name holding `&` or `<` shows as typed instead of failing to parse.
    adw_preferences_row_set_use_markup(ADW_PREFERENCES_ROW(row), FALSE);
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title.c_str());
    adw_action_row_set_subtitle(ADW_ACTION_ROW(row), subtitle.c_str());
    return row;
}

GtkWidget* build_table(const std::vector<SpeedSummary>& summaries)
{
    // One scale for every row, so the bars of different configurations can be compared.
    const BarScale scale = bar_scale(summaries);
    const std::optional<std::size_t> fastest = fastest_configuration(summaries);

    GtkWidget* group = adw_preferences_group_new();
    adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(group), _("Speed by configuration"));
    for (std::size_t index = 0; index < summaries.size(); ++index) {
        const SpeedSummary& summary = summaries[index];
        const std::string_view device = device_display_name(summary.device);
        const std::string count = format_count(summary.count);
        std::string subtitle;
        if (summary.enough_data) {
            /* Translators: a configuration's device ("CPU", "GPU") and how many dictations it has */
            subtitle = translated_plural_format("{} · {} dictation", "{} · {} dictations", summary.count, device, count);
        } else {
            /* Translators: a configuration's device ("CPU", "GPU") and how many dictations it has */
            subtitle = translated_plural_format("{} · {} dictation (not enough data)",
                                                "{} · {} dictations (not enough data)", summary.count, device, count);
        }
        // Rows without enough data are greyed out but still listed.
        GtkWidget* row = build_row(model_display_name(summary.model), subtitle);
        gtk_widget_set_sensitive(row, summary.enough_data);

        adw_action_row_add_prefix(ADW_ACTION_ROW(row), build_speed_bar({
            .scale = scale,
            .colour = summary.colour,
            .p10 = summary.p10,
            .p90 = summary.p90,
            .median = summary.median,
            .enough_data = summary.enough_data,
        }));

        GtkWidget* figures = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
        gtk_widget_set_valign(figures, GTK_ALIGN_CENTER);
        /* Translators: a median speed ratio, processing time per second of audio */
        GtkWidget* median = gtk_label_new(translated_format("{:.2f}×", summary.median).c_str());
        gtk_widget_add_css_class(median, "numeric");
        gtk_box_append(GTK_BOX(figures), median);
        // When fastest_configuration gives no index, the optional never equals one, and no row
        // gets the badge.
        if (fastest == index) {
            GtkWidget* badge = gtk_label_new(_("Fastest"));
            gtk_widget_add_css_class(badge, "accent");
            gtk_widget_add_css_class(badge, "caption");
            gtk_box_append(GTK_BOX(figures), badge);
        }
        adw_action_row_add_suffix(ADW_ACTION_ROW(row), figures);
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), row);
    }
    return group;
}

// Checks run in this order: too few samples wins over missing spread, and only a series with both
// gets its fitted intercept and slope.
std::string legend_subtitle(const SpeedSeries& series)
{
    if (!series.enough_data)
        return _("(few samples)");
    if (!series.has_spread)
        return _("(all clips same length — no trend line)");
    /* Translators: a trend line: milliseconds before the first word, then seconds per second of speech */
    return translated_format("≈{:.0f} ms to start, then {:.2f} s per second of speech", series.intercept_ms,
                             series.slope);
}

GtkWidget* build_legend(const std::vector<SpeedSeries>& all_series)
{
    constexpr std::string_view SEPARATOR = " · ";
    GtkWidget* group = adw_preferences_group_new();
    for (const SpeedSeries& series : all_series) {
        const std::string_view label = series.label;
        // A label splits at its first " · ": "m · GPU" gives model "m" and rest "GPU"; with no
        // separator the whole label is the model and the rest is empty, so the row reads "model ·
        // ".
        const std::size_t split = label.find(SEPARATOR);
        const std::string_view model = label.substr(0, split);
        const std::string_view rest = split == std::string_view::npos ? std::string_view{}
                                                                       : label.substr(split + SEPARATOR.size());
        GtkWidget* row = build_row(std::format("{} · {}", model_display_name(model), rest), legend_subtitle(series));
        adw_action_row_add_prefix(ADW_ACTION_ROW(row), build_colour_swatch(series.colour));
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), row);
    }
    return group;
}

}  // namespace

// Any index past the table, such as GTK_INVALID_LIST_POSITION when nothing is selected, counts as
// "All time".
std::optional<double> range_window(guint selected)
{
    return selected < RANGE_OPTIONS.size() ? RANGE_OPTIONS[selected].window : std::nullopt;
}

std::shared_ptr<SpeedPage> build_speed_page()
{
    auto page = std::make_shared<SpeedPage>();
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
    set_margins(box, 16, 16, 16, 16);

    GtkWidget* dropdown = build_range_dropdown();
    gtk_box_append(GTK_BOX(box), dropdown);

    // Holds the one table group, replaced whole on each refresh.
    GtkWidget* table_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* table_stack = build_empty_stack(table_box);
    gtk_box_append(GTK_BOX(box), table_stack);

    GtkWidget* heading = gtk_label_new(_("Processing time vs. clip length"));

    gtk_widget_add_css_class(heading, "heading");
    gtk_label_set_xalign(GTK_LABEL(heading), 0);
    gtk_box_append(GTK_BOX(box), heading);

    page->chart = build_speed_chart();
    GtkWidget* chart_card = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_add_css_class(chart_card, "card");
    gtk_box_append(GTK_BOX(chart_card), GTK_WIDGET(page->chart.area.get()));
    GtkWidget* chart_stack = build_empty_stack(chart_card);
    gtk_box_append(GTK_BOX(box), chart_stack);

    GtkWidget* legend_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // Hidden until a refresh finds trend series to list.
    gtk_widget_set_visible(legend_box, FALSE);
    gtk_box_append(GTK_BOX(box), legend_box);

    page->root = make_ref_sink(vertical_scroller(box));
    page->content = make_ref(GTK_BOX(box));
    page->range_dropdown = make_ref(GTK_DROP_DOWN(dropdown));
    page->table_stack = make_ref(GTK_STACK(table_stack));
    page->table_box = make_ref(GTK_BOX(table_box));
    page->chart_stack = make_ref(GTK_STACK(chart_stack));
    page->legend_box = make_ref(GTK_BOX(legend_box));

    // Weak: the drop-down lives inside the page the record holds.
    connect_signal<GObject*, GParamSpec*>(dropdown, "notify::selected",
        [weak_page = std::weak_ptr<SpeedPage>{page}](GObject*, GParamSpec*) {
            // A drop-down change refreshes at once, whether or not the page is stale.
            if (auto alive = weak_page.lock())
                refresh_speed_page(*alive);
        });
    // However the page comes on screen (the sidebar, snapshot mode, the
    // window shown again), it never shows news it has missed.
    connect_signal<GtkWidget*>(page->root.get(), "map",
        [weak_page = std::weak_ptr<SpeedPage>{page}](GtkWidget*) {
            // A page that was shown with nothing new is not read again.
            if (auto alive = weak_page.lock(); alive && alive->stale)
                refresh_speed_page(*alive);
        });
    return page;
}

void refresh_speed_page_if_shown(SpeedPage& page)
{
    // A mapped page refreshes now; otherwise the "map" handler refreshes it later.
    if (gtk_widget_get_mapped(page.root.get()))
        refresh_speed_page(page);
    else
        page.stale = true;
}

void refresh_speed_page(SpeedPage& page)
{
    // Cleared first, so a map during the refresh does not trigger a second one.
    page.stale = false;
    const std::optional<double> window = range_window(gtk_drop_down_get_selected(page.range_dropdown.get()));
    // The cutoff comes from the window (through window_cutoff); a changed cutoff makes
    // FollowedSpeedFigures read the whole log again.
    SpeedFigures figures = page.figures.update(performance_log_path_from_environment(), window_cutoff(window));
    const std::vector<SpeedSummary>& summaries = figures.summaries;
    ChartData& chart_data = figures.chart;

    // The old table always goes, even when the new summaries are empty.
    remove_children(page.table_box.get());
    if (!summaries.empty()) {
        gtk_box_append(page.table_box.get(), build_table(summaries));
        gtk_stack_set_visible_child_name(page.table_stack.get(), SHOWN);
    } else {
        gtk_stack_set_visible_child_name(page.table_stack.get(), EMPTY);
    }

    // Taken before chart_data is moved into the chart below.
    const bool has_series = !chart_data.series.empty();
    if (!chart_data.points.empty()) {
        // Copied because the move on the next line leaves chart_data unusable for the legend.
        std::vector<SpeedSeries> series = chart_data.series;
        set_chart_data(page.chart, std::move(chart_data));
        gtk_stack_set_visible_child_name(page.chart_stack.get(), SHOWN);
        // Most new dictations leave every line as it was: the legend stays.
        if (series != page.legend_series) {
            remove_children(page.legend_box.get());
            if (!series.empty())
                gtk_box_append(page.legend_box.get(), build_legend(series));
            page.legend_series = std::move(series);
        }
    } else {
        // The chart keeps its last data and the legend its rows, unseen.
        gtk_stack_set_visible_child_name(page.chart_stack.get(), EMPTY);
    }
    // Follows the latest data even when the chart shows its empty state.
    gtk_widget_set_visible(GTK_WIDGET(page.legend_box.get()), has_series);
}

}  // namespace murmel
