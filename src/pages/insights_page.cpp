/*
 * Builds the Insights page's widgets and keeps their texts and pictures in step with a per-day
 * tally of dictations. The tally is fed in three ways. A whole history is tallied inline when
 * small, and otherwise on the worker, with later dictations and corrections queued and replayed
 * onto its result. Single new dictations and corrections are applied directly. After each change
 * the charts' view is recomputed or patched, and refresh either shows it at once or marks it stale
 * until the stack is mapped. show_view writes only texts that differ and redraws a picture only
 * when its cells changed.
 */
#include "insights_page.hh"

#include "dictation_logic.hh"
#include "overloaded.hh"
#include "translation.hh"

#include <adwaita.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>
#include <string>

namespace murmel {

namespace {

constexpr char EMPTY_CHILD[] = "empty";
constexpr char FIGURES_CHILD[] = "figures";
constexpr guint FIRST_PERIOD = 1;   // the last 30 days
// Upper bound, in pixels, that the clamp lets the page's content grow to in a wide window.
constexpr int WIDEST_CONTENT = 1000;

struct FigureTitle {
    InsightsFigure figure;
    const char* title;
};
// Titles are only marked here with N_ for extraction; build_figures translates them with _(). The
// array's order is the order of the cards, while each card's labels are stored at the index of its
// enum value, so the two orders need not match.
constexpr std::array<FigureTitle, INSIGHTS_FIGURES> FIGURE_TITLES{{
    {InsightsFigure::Dictations, N_("Dictations")},
    {InsightsFigure::Words, N_("Words")},
    /* Translators: the sum of the dictations' recorded lengths */
    {InsightsFigure::TimeSpoken, N_("Time spoken")},
    {InsightsFigure::TimeSaved, N_("Time saved")},
    /* Translators: words a minute of speech */
    {InsightsFigure::Pace, N_("Pace")},
    /* Translators: days with at least one dictation */
    {InsightsFigure::ActiveDays, N_("Active days")},
    {InsightsFigure::Longest, N_("Longest dictation")},
}};

GtkWidget* heading(const char* text)
{
    GtkWidget* label = gtk_label_new(text);
    gtk_widget_add_css_class(label, "heading");
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    return label;
}

GtkWidget* card_around(GtkWidget* child)
{
    // The margins go on the child, not the card, so the card's background surrounds the padding.
    GtkWidget* card = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_widget_add_css_class(card, "card");
    gtk_widget_set_margin_start(child, 12);
    gtk_widget_set_margin_end(child, 12);
    gtk_widget_set_margin_top(child, 12);
    gtk_widget_set_margin_bottom(child, 12);
    gtk_box_append(GTK_BOX(card), child);
    return card;
}

// A figure: the value, what it is, and (for the period's figures) the
// change against the period before. Smaller than the Overview's cards, so
// that four go on a line.
struct FigureCard {
    GtkWidget* card;
    GtkLabel* value;
    GtkLabel* change;
};

// Returns the card and its labels. The change label is null when with_change is false, as for the
// streak cards.
FigureCard figure_card(const char* title, bool with_change)
{
    GtkWidget* card = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    gtk_widget_add_css_class(card, "card");
    GtkWidget* value = gtk_label_new("0");
    gtk_widget_add_css_class(value, "title-3");
    gtk_widget_add_css_class(value, "numeric");
    gtk_widget_set_margin_top(value, 12);
    GtkWidget* title_label = gtk_label_new(title);
    gtk_widget_add_css_class(title_label, "caption");
    gtk_widget_add_css_class(title_label, "dim-label");
    gtk_label_set_wrap(GTK_LABEL(title_label), TRUE);
    gtk_label_set_justify(GTK_LABEL(title_label), GTK_JUSTIFY_CENTER);
    for (GtkWidget* label : {value, title_label}) {
        gtk_widget_set_margin_start(label, 8);
        gtk_widget_set_margin_end(label, 8);
    }
    gtk_box_append(GTK_BOX(card), value);
    gtk_box_append(GTK_BOX(card), title_label);
    GtkWidget* change = nullptr;
    if (with_change) {
        change = gtk_label_new("");
        gtk_widget_add_css_class(change, "caption");
        gtk_widget_add_css_class(change, "numeric");
        gtk_box_append(GTK_BOX(card), change);
    }
    // The bottom margin goes on whichever label ends the card, so a card keeps 12 px below its
    // text with or without the change line.
    gtk_widget_set_margin_bottom(gtk_widget_get_last_child(card), 12);
    return {card, GTK_LABEL(value), change != nullptr ? GTK_LABEL(change) : nullptr};
}

// Cards that wrap onto more lines in a narrow window.
GtkWidget* card_flow()
{
    GtkWidget* flow = gtk_flow_box_new();
    gtk_flow_box_set_selection_mode(GTK_FLOW_BOX(flow), GTK_SELECTION_NONE);
    gtk_flow_box_set_homogeneous(GTK_FLOW_BOX(flow), TRUE);
    gtk_flow_box_set_min_children_per_line(GTK_FLOW_BOX(flow), 1);
    gtk_flow_box_set_max_children_per_line(GTK_FLOW_BOX(flow), 4);
    gtk_flow_box_set_column_spacing(GTK_FLOW_BOX(flow), 8);
    gtk_flow_box_set_row_spacing(GTK_FLOW_BOX(flow), 8);
    return flow;
}

void append_to_flow(GtkWidget* flow, GtkWidget* card)
{
    // gtk_flow_box_append wraps the card in a flow box child, which is the parent whose focus is
    // turned off below.
    gtk_flow_box_append(GTK_FLOW_BOX(flow), card);
    // The cards are read, not picked.
    gtk_widget_set_focusable(gtk_widget_get_parent(card), FALSE);
}

GtkWidget* build_period_row(InsightsPage& page)
{
    // The translated titles live in std::string here so their c_str pointers stay valid until the
    // string list is built. texts is one entry longer and value-initialised, so its last pointer
    // is the null that ends the array.
    std::array<std::string, PERIODS.size()> titles;
    std::array<const char*, PERIODS.size() + 1> texts{};
    for (std::size_t index = 0; index < PERIODS.size(); ++index) {
        titles[index] = period_title(PERIODS[index]);
        texts[index] = titles[index].c_str();
    }
    RefPtr<GtkStringList> choices = take_ref(gtk_string_list_new(texts.data()));
    // release hands the list's reference to the drop-down, which takes ownership of its model.
    GtkWidget* dropdown = gtk_drop_down_new(G_LIST_MODEL(choices.release()), nullptr);
    gtk_drop_down_set_selected(GTK_DROP_DOWN(dropdown), FIRST_PERIOD);
    gtk_widget_set_valign(dropdown, GTK_ALIGN_CENTER);
    /* Translators: what the drop-down beside the figures chooses */
    gtk_accessible_update_property(GTK_ACCESSIBLE(dropdown), GTK_ACCESSIBLE_PROPERTY_LABEL, _("Period"), -1);
    // The page keeps its own reference to the drop-down so handlers and chosen_period can reach
    // it.
    page.period_choice = make_ref(GTK_DROP_DOWN(dropdown));

    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    GtkWidget* title = heading(_("Figures"));
    gtk_widget_set_hexpand(title, TRUE);
    gtk_box_append(GTK_BOX(row), title);
    gtk_box_append(GTK_BOX(row), dropdown);
    return row;
}

GtkWidget* build_figures(InsightsPage& page)
{
    GtkWidget* flow = card_flow();
    for (const FigureTitle& each : FIGURE_TITLES) {
        const FigureCard made = figure_card(_(each.title), true);
        append_to_flow(flow, made.card);
        // change is never null here, since every figure card is built with a change line.
        page.figures[static_cast<std::size_t>(each.figure)] = {make_ref(made.value), make_ref(made.change)};
    }
    return flow;
}

GtkWidget* build_streaks(InsightsPage& page)
{
    GtkWidget* flow = card_flow();
    /* Translators: consecutive days with dictations up to today (or yesterday) */
    const FigureCard current = figure_card(_("Current streak"), false);
    /* Translators: the most consecutive days with dictations ever */
    const FigureCard best = figure_card(_("Best streak"), false);
    append_to_flow(flow, current.card);
    append_to_flow(flow, best.card);
    page.current_streak = make_ref(current.value);
    page.best_streak = make_ref(best.value);
    return flow;
}

GtkWidget* build_empty_state()
{
    GtkWidget* status = adw_status_page_new();
    adw_status_page_set_icon_name(ADW_STATUS_PAGE(status), "x-office-calendar-symbolic");
    adw_status_page_set_title(ADW_STATUS_PAGE(status), _("No insights yet"));
    adw_status_page_set_description(ADW_STATUS_PAGE(status),
                                    _("Your figures, streaks and busiest hours appear here after your first dictation."));
    return status;
}

// An out-of-range selection is clamped to the last period. For example, GTK_INVALID_LIST_POSITION
// when nothing is selected maps to PERIODS.back().
Period chosen_period(const InsightsPage& page)
{
    const guint selected = gtk_drop_down_get_selected(page.period_choice.get());
    return PERIODS[std::min<std::size_t>(selected, PERIODS.size() - 1)];
}

DayNumber today_of(const InsightsPage& page)
{
    // If the clock can't be turned into local time, the day of 1970-01-01 stands in, so the view
    // always has a day to work from.
    std::optional<LocalTime> now = local_time(page.now());
    return now ? now->day : day_number(1970, 1, 1);
}

// Rebuilds the whole view from the tally and tells the charts their cells changed. The labels are
// left untouched until refresh or show_view runs.
void recompute(InsightsPage& page)
{
    page.charts->view = compute_view(page.tally, chosen_period(page), today_of(page), page.first_weekday);
    page.charts->cells_changed();
}

// A label whose text changes lays the page out again: only when it does.
void set_label_text(GtkLabel* label, const std::string& text)
{
    // Comparing first avoids setting an equal text, which would still lay the page out again.
    if (text != gtk_label_get_text(label))
        gtk_label_set_text(label, text.c_str());
}

void show_change(InsightsPage::Figure& figure, const std::optional<std::string>& change)
{
    set_label_text(figure.change.get(), change.value_or(""));
}

std::string pace_text(std::optional<double> pace)
{
    // With no pace to show, the card reads a dash. Otherwise the pace is rounded, so 132.6 words a
    // minute reads as 133.
    if (!pace)
        return "—";
    /* Translators: a pace of speech, {} words a minute */
    return translated_format("{} words/min", format_count(static_cast<std::uint64_t>(std::round(*pace))));
}

std::string words_text(std::uint64_t words)
{
    /* Translators: a number of words, as a figure of the Insights page */
    return translated_plural_format("{} word", "{} words",
                                    static_cast<unsigned long>(std::min<std::uint64_t>(words, ULONG_MAX)),
                                    format_count(words));
}

void show_view(InsightsPage& page)
{
    // The stale flag is cleared first, so the map handler won't show the same view again.
    page.shown_stale = false;
    const InsightsView& view = page.charts->view;
    // The empty state depends on the whole tally, not the chosen period, so a period with no
    // dictations still shows its figures as zeros.
    gtk_stack_set_visible_child_name(page.stack.get(), page.tally.days().empty() ? EMPTY_CHILD : FIGURES_CHILD);

    const PeriodFigures& now = view.figures;
    const PeriodFigures& before = view.previous;
    auto show = [&](InsightsFigure which, const std::string& value, std::optional<std::string> change) {
        InsightsPage::Figure& figure = page.figures[static_cast<std::size_t>(which)];
        set_label_text(figure.value.get(), value);
        // Empty rather than hidden when there is nothing to compare (All
        // time): the cards keep their height, so nothing below them moves
        // and a change of period redraws only the texts that changed.
        show_change(figure, view.previous_range ? change : std::nullopt);
    };
    show(InsightsFigure::Dictations, format_count(now.dictations), change_text(now.dictations, before.dictations));
    show(InsightsFigure::Words, format_count(now.words), change_text(now.words, before.words));
    // Audio length in milliseconds becomes minutes, so 90,000 ms shows as 1.5 minutes.
    show(InsightsFigure::TimeSpoken, minutes_text(static_cast<double>(now.audio_ms) / 60'000),
         change_text(now.audio_ms, before.audio_ms));
    show(InsightsFigure::TimeSaved, minutes_text(now.minutes_saved()),
         change_text(now.minutes_saved(), before.minutes_saved()));
    // Pace is compared only when both periods have one, since either may be absent for lack of
    // timed dictations.
    show(InsightsFigure::Pace, pace_text(now.pace()),
         now.pace() && before.pace() ? change_text(*now.pace(), *before.pace()) : std::nullopt);
    show(InsightsFigure::ActiveDays, format_count(now.active_days),
         change_text(std::uint64_t{now.active_days}, std::uint64_t{before.active_days}));
    show(InsightsFigure::Longest, words_text(now.longest_words), change_text(now.longest_words, before.longest_words));

    set_label_text(page.current_streak.get(), streak_text(view.streaks.current));
    set_label_text(page.best_streak.get(), streak_text(view.streaks.best));

    // Each picture is drawn and described again only when what it shows
    // changed: a change of period leaves the calendar as it is, and a
    // dictation of a day outside the period the grid.
    const InsightsPage::ShownPictures pictures{view.today, view.calendar_first, view.first_weekday, view.calendar, view.grid};
    const std::optional<InsightsPage::ShownPictures>& shown = page.shown_pictures;
    // The calendar ignores the grid cells, so a new dictation that changes only the grid leaves
    // the calendar undrawn.
    if (!shown || shown->today != pictures.today || shown->calendar_first != pictures.calendar_first
        || shown->first_weekday != pictures.first_weekday || shown->calendar != pictures.calendar) {
        gtk_accessible_update_property(GTK_ACCESSIBLE(page.calendar.get()), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION,
                                       calendar_description(view).c_str(), -1);
        gtk_widget_queue_draw(page.calendar.get());
    }
    // The grid ignores today and calendar_first, so a change of day that leaves its cells as they
    // were does not redraw it.
    if (!shown || shown->first_weekday != pictures.first_weekday || shown->grid != pictures.grid) {
        const std::string summary = grid_description(view);
        set_label_text(page.hour_summary.get(), summary);
        gtk_accessible_update_property(GTK_ACCESSIBLE(page.hour_grid.get()), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION,
                                       summary.c_str(), -1);
        gtk_widget_queue_draw(page.hour_grid.get());
    }
    // Saved after both checks, so the next call compares against what is on screen now.
    page.shown_pictures = pictures;
}

// Shown at once when the page is on screen; otherwise when it is mapped.
void refresh(InsightsPage& page)
{
    // A hidden page only marks itself stale, and the map handler shows the view once it is visible
    // again.
    if (gtk_widget_get_mapped(page.root.get()))
        show_view(page);
    else
        page.shown_stale = true;
}

void apply_change(InsightsTally& tally, const HistoryChange& change)
{
    // The visit dispatches on the HistoryChange variant, either adding a new dictation or moving a
    // corrected one's word count.
    std::visit(overloaded{
        [&](const TalliedDictation& added) { tally.add(added.when, added.dictation); },
        [&](const CorrectedDictation& corrected) {
            tally.correct(corrected.when, corrected.words_before, corrected.words_after, corrected.timed);
        },
    }, change);
}

// The worker's tally of the latest history, with what changed since.
void take_finished_tally(InsightsPage& page)
{
    // Results are dropped when the worker has none for the latest request, or when the page
    // stopped waiting because a small history was tallied inline since.
    std::optional<InsightsTally> tally = page.tally_worker->take_result();
    if (!tally || !page.tallying)
        return;
    page.tallying = false;
    // The worker's tally replaces the page's one outright. Changes made while it ran are absent
    // from it, so they are replayed in the order they came.
    page.tally = std::move(*tally);
    for (const HistoryChange& change : page.changes_while_tallying)
        apply_change(page.tally, change);
    page.changes_while_tallying.clear();
    recompute(page);
    refresh(page);
}

}  // namespace

std::shared_ptr<InsightsPage> build_insights_page()
{
    auto page = std::make_shared<InsightsPage>();

    // The order of these appends is the order of the sections, top to bottom.
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
    gtk_widget_set_margin_start(box, 16);
    gtk_widget_set_margin_end(box, 16);
    gtk_widget_set_margin_top(box, 16);
    gtk_widget_set_margin_bottom(box, 16);
    gtk_box_append(GTK_BOX(box), build_period_row(*page));
    gtk_box_append(GTK_BOX(box), build_figures(*page));
    gtk_box_append(GTK_BOX(box), heading(_("Streaks")));
    gtk_box_append(GTK_BOX(box), build_streaks(*page));

    // The calendar and grid draw from the shared charts object, whose view recompute replaces.
    GtkWidget* calendar = build_calendar_area(page->charts);
    /* Translators: the heading of the calendar of the last 53 weeks, and its name for screen readers */
    const char* calendar_title = _("The year at a glance");
    gtk_accessible_update_property(GTK_ACCESSIBLE(calendar), GTK_ACCESSIBLE_PROPERTY_LABEL, calendar_title, -1);
    gtk_box_append(GTK_BOX(box), heading(calendar_title));
    gtk_box_append(GTK_BOX(box), card_around(calendar));
    page->calendar = make_ref(calendar);

    GtkWidget* grid = build_hour_grid_area(page->charts);
    /* Translators: the heading of the weekday × hour grid, and its name for screen readers */
    const char* grid_title = _("When you dictate");
    gtk_accessible_update_property(GTK_ACCESSIBLE(grid), GTK_ACCESSIBLE_PROPERTY_LABEL, grid_title, -1);
    GtkWidget* summary = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(summary), 0);
    gtk_label_set_wrap(GTK_LABEL(summary), TRUE);
    GtkWidget* grid_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_box_append(GTK_BOX(grid_box), grid);
    gtk_box_append(GTK_BOX(grid_box), summary);
    gtk_box_append(GTK_BOX(box), heading(grid_title));
    gtk_box_append(GTK_BOX(box), card_around(grid_box));
    page->hour_grid = make_ref(grid);
    page->hour_summary = make_ref(GTK_LABEL(summary));

    GtkWidget* clamp = adw_clamp_new();
    adw_clamp_set_maximum_size(ADW_CLAMP(clamp), WIDEST_CONTENT);
    adw_clamp_set_child(ADW_CLAMP(clamp), box);
    GtkWidget* scrolled = gtk_scrolled_window_new();
    // Horizontal scrolling is off, so the flow boxes wrap their cards instead of widening the
    // page.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), clamp);

    GtkWidget* stack = gtk_stack_new();
    gtk_stack_set_transition_type(GTK_STACK(stack), GTK_STACK_TRANSITION_TYPE_NONE);
    gtk_stack_add_named(GTK_STACK(stack), build_empty_state(), EMPTY_CHILD);
    gtk_stack_add_named(GTK_STACK(stack), scrolled, FIGURES_CHILD);
    // The empty state shows until show_view first sees a tally with days.
    gtk_stack_set_visible_child_name(GTK_STACK(stack), EMPTY_CHILD);
    page->stack = make_ref(GTK_STACK(stack));
    // make_ref_sink takes the stack's floating reference, so root owns the page's widget tree.
    page->root = make_ref_sink(stack);

    // Weak: the widgets live inside the page, which owns them.
    connect_notify<GtkDropDown*>(page->period_choice.get(), "notify::selected",
        [weak_page = std::weak_ptr<InsightsPage>{page}](GtkDropDown*) {
            if (auto alive = weak_page.lock()) {
                // A change of period rebuilds the view for the newly chosen period.
                recompute(*alive);
                refresh(*alive);
            }
        });
    connect_signal<GtkWidget*>(stack, "map", [weak_page = std::weak_ptr<InsightsPage>{page}](GtkWidget*) {
        auto alive = weak_page.lock();
        if (!alive)
            return;
        // If the day changed since the view was computed, it is recomputed and shown. Otherwise it
        // is shown only if updates arrived while hidden.
        if (alive->charts->view.today != today_of(*alive))
            recompute(*alive);   // midnight passed while the page was hidden
        else if (!alive->shown_stale)
            return;
        show_view(*alive);
    });
    // The worker reports through this source's waker, and the finished tally is taken in this
    // callback.
    page->tally_done = WakeSource{[weak_page = std::weak_ptr<InsightsPage>{page}] {
        if (auto alive = weak_page.lock())
            take_finished_tally(*alive);
    }};
    page->tally_worker = std::make_unique<InsightsTallyWorker>([waker = page->tally_done.waker()] { waker.wake(); });
    // Gives the charts a view of the empty tally before any history arrives.
    recompute(*page);
    return page;
}

void update_insights_from_history(InsightsPage& page, const std::vector<DictationEntry>& entries)
{
    // What came before this history is in it.
    page.changes_while_tallying.clear();
    // The size of the history is measured by its text bytes, not its entry count.
    std::size_t text_bytes = 0;
    for (const DictationEntry& entry : entries)
        text_bytes += entry.text.size();
    // With the default limit of 256 KiB, a history with 300,000 bytes of text goes to the worker,
    // while one with 100,000 bytes is tallied here.
    if (text_bytes >= page.tally_at_once_below_bytes) {
        page.tallying = true;
        page.tally_worker->start(entries);
        return;
    }
    // Cancelling moves the worker's latest number on, so a result from an earlier, larger history
    // is never taken over this one.
    page.tally_worker->cancel();
    page.tallying = false;
    page.tally = InsightsTally{};
    for (const DictationEntry& entry : entries)
        page.tally.add(entry);
    recompute(page);
    refresh(page);
}

void update_insights_from_transcript(InsightsPage& page, const DictationEntry& entry)
{
    std::optional<LocalTime> when = local_time(entry.timestamp);
    // Entries whose timestamp has no local time are left out of the tally.
    if (!when)
        return;
    const DictationTally dictation = tally_of(entry);
    // Shown at once on the figures before the running tally, and counted
    // again on its result, which does not hold it.
    if (page.tallying)
        page.changes_while_tallying.push_back(TalliedDictation{*when, dictation});
    page.tally.add(*when, dictation);
    // A new day shifts every period and the calendar, so the view is rebuilt. Within the same day,
    // only the counters and cells this dictation touches are patched.
    if (page.charts->view.today != today_of(page))
        recompute(page);
    else {
        add_to_view(page.charts->view, page.tally, *when, dictation);
        page.charts->cells_changed();
    }
    refresh(page);
}

void correct_insights_dictation(InsightsPage& page, const DictationEntry& entry, std::string_view before,
                                std::string_view after)
{
    std::optional<LocalTime> when = local_time(entry.timestamp);
    if (!when)
        return;
    // A correction is timed when its dictation has recorded audio, so the tally can adjust words
    // counted toward timed figures.
    const CorrectedDictation correction{*when, count_words(before), count_words(after), tally_of(entry).audio_ms > 0};
    if (page.tallying)
        page.changes_while_tallying.push_back(correction);
    apply_change(page.tally, correction);
    // Rare enough to take the view anew from the days.
    recompute(page);
    refresh(page);
}

void show_insights_period(InsightsPage& page, Period period)
{
    // The index of the period in PERIODS, which is the drop-down's order. A period not found gives
    // PERIODS.size().
    const auto position = static_cast<guint>(std::ranges::find(PERIODS, period) - PERIODS.begin());
    gtk_drop_down_set_selected(page.period_choice.get(), position);   // its handler shows it
}

}  // namespace murmel
