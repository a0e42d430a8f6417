// The Overview page in the real window: the last dictation and today's
// figures as the service's History and Transcript events change them,
// applied by the dispatcher before the History page sees the same news.
#include "history_test_support.hh"
#include "playback.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace murmel;
using namespace murmel::testing_support;
using namespace std::chrono_literals;

namespace {

// Seconds in a day. Timestamps are placed on neighbouring days from a pinned now; for example, now
// - 2 * DAY gives the "48h 0m ago" meta line below.
constexpr double DAY = 86400;

// The three figure labels' texts, compared as one value. A failed check then prints all three
// through the operator<< below.
struct Figures {
    std::string dictations, words, time_saved;
    bool operator==(const Figures&) const = default;
};

// gtest uses this to print a Figures in failure messages as "dictations / words / time saved".
std::ostream& operator<<(std::ostream& out, const Figures& figures)
{
    return out << figures.dictations << " / " << figures.words << " / " << figures.time_saved;
}

// Reads the page's labels at the moment of the call, in the same order as the fields of Figures.
Figures figures_of(const OverviewPage& page)
{
    return {label_text(page.dictations_value.get()), label_text(page.words_value.get()),
            label_text(page.time_saved_value.get())};
}

// The last-dictation card stays hidden until a dictation arrives, so its visibility tells whether
// the page has one.
bool card_shown(const OverviewPage& page)
{
    return gtk_widget_get_visible(page.last_dictation_card.get());
}

// n words of text
std::string words(int count)
{
    std::string text;
    // Words are separated by single spaces, so words(3) is "word word word" and the page's word
    // count for it is exactly count.
    for (int index = 0; index < count; ++index)
        text += index == 0 ? "word" : " word";
    return text;
}

TEST(Overview, PageInTheOrderTheUserReadsIt)
{
    Shell shell;
    const OverviewPage& page = *shell.main->overview;
    std::vector<GtkWidget*> parts = children_of(GTK_WIDGET(page.content.get()));
    // Six parts in reading order: the status row holding the dot, the last-dictation card, the
    // "Today" heading, the figures row, the "Microphone" heading and the mic card.
    ASSERT_EQ(parts.size(), 6u);
    EXPECT_TRUE(gtk_widget_is_ancestor(GTK_WIDGET(page.dot.get()), parts[0]));
    EXPECT_EQ(parts[1], page.last_dictation_card.get());
    EXPECT_EQ(label_text(GTK_LABEL(parts[2])), "Today");
    EXPECT_TRUE(gtk_widget_is_ancestor(GTK_WIDGET(page.dictations_value.get()), parts[3]));
    EXPECT_EQ(label_text(GTK_LABEL(parts[4])), "Microphone");
    EXPECT_TRUE(gtk_widget_is_ancestor(GTK_WIDGET(page.mic->toggle.get()), parts[5]));
    for (GtkWidget* heading : {parts[2], parts[4]})
        EXPECT_TRUE(gtk_widget_has_css_class(heading, "heading"));

    // The three figure cards: value above title.
    std::vector<GtkWidget*> cards = children_of(parts[3]);
    ASSERT_EQ(cards.size(), 3u);
    // The figures row is homogeneous, so the three cards get equal widths whatever their values.
    EXPECT_TRUE(gtk_box_get_homogeneous(GTK_BOX(parts[3])));
    const char* titles[] = {"Dictations", "Words", "Time saved"};
    for (std::size_t index = 0; index < cards.size(); ++index) {
        std::vector<GtkWidget*> lines = children_of(cards[index]);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_TRUE(gtk_widget_has_css_class(cards[index], "card"));
        EXPECT_TRUE(gtk_widget_has_css_class(lines[0], "title-1"));
        EXPECT_EQ(label_text(GTK_LABEL(lines[1])), titles[index]);
    }

    // The state before start and before any event: card hidden, counts zero, and a dash instead of
    // a duration for time saved.
    EXPECT_FALSE(card_shown(page));
    EXPECT_EQ(figures_of(page), (Figures{"0", "0", "—"}));
    EXPECT_EQ(label_text(page.last_meta.get()), "");
}

// "Today" is the local day of the page's now, also in the last second
// before midnight and the first after it.
TEST(Overview, FiguresFromAFullHistory)
{
    // The case times below are Berlin-local day boundaries, so the day split only holds in the
    // zone that main sets before any thread starts.
    ASSERT_TRUE(runs_in_time_zone("Europe/Berlin"));
    const double thursday = 1749074400;   // 5 June 2025, 00:00 in Berlin
    struct Case {
        const char* what;
        double now;
    };
    // Noon, the day's last second and half a second into the day. The entry at thursday - 1 lies
    // in yesterday's last second and must be left out of today in each case.
    const Case cases[] = {
        {"at noon", thursday + 12 * 3600},
        {"one second before midnight", thursday + DAY - 1},
        {"half a second after midnight", thursday + 0.5},
    };
    Shell shell;
    shell.start();
    const OverviewPage& page = *shell.main->overview;
    for (const Case& each : cases) {
        SCOPED_TRACE(each.what);
        // Pins the clock the page reads, so both "today" and the "ago" text are computed against
        // each.now rather than the real time.
        pin_now(*shell.main, each.now);
        // 3 today: 100 words, 90 s of audio (and one unknown length); 1 in
        // the last second of yesterday.
        shell.deliver({event::History{{dictation(thursday, words(50), 60), dictation(thursday - 1, words(500), 600),
                                       dictation(each.now, words(20), -1), dictation(thursday, words(30), 30)}}});
        // Today holds 50 + 20 + 30 = 100 words in three dictations; the 500-word one from
        // yesterday is excluded. The entry at each.now is the latest, so the card shows it as
        // "0.0s ago".
        EXPECT_EQ(figures_of(page), (Figures{"3", "100", "~1 min"}));
        ASSERT_TRUE(card_shown(page));
        EXPECT_EQ(label_text(page.last_text.get()), words(20));
        EXPECT_EQ(label_text(page.last_meta.get()), "0.0s ago");
        // The History page got the same list, under the same days.
        EXPECT_EQ(list_lines(*shell.main->history()),
                  (std::vector<std::string>{"# Today", words(20), words(50), words(30), "# Yesterday", words(500)}));
    }

    // A History event replaces the whole list, so the figures now come from this single dictation
    // alone.
    shell.deliver({event::History{{dictation(thursday + 10, words(30), 60)}}});
    EXPECT_EQ(figures_of(page), (Figures{"1", "30", "< 1 min"}));

    // An empty history zeroes the figures but keeps the card.
    shell.deliver({event::History{{}}});
    // The figures are zeroed, but the card keeps the last dictation it showed, and "< 1 min" stays
    // from before.
    EXPECT_EQ(figures_of(page), (Figures{"0", "0", "< 1 min"}));
    EXPECT_TRUE(card_shown(page));
    EXPECT_EQ(label_text(page.last_text.get()), words(30));

    // Large figures are grouped (in the C locale as in English).
    shell.deliver({event::History{{dictation(thursday + 10, words(1234), 60)}}});
    // 1234 words are shown with a thousands separator as "1,234".
    EXPECT_EQ(figures_of(page), (Figures{"1", "1,234", "~30 min"}));
}

TEST(Overview, LatestOfEqualTimestampsIsTheLastReceived)
{
    Shell shell;
    shell.start();
    const OverviewPage& page = *shell.main->overview;
    const double now = now_unix_seconds();
    // Two entries share one timestamp; the one later in the list wins. In the meta line, 0.1 / 0.4
    // gives "0.25× real time".
    shell.deliver({event::History{{dictation(now - 50, "first of two", 0.4, "", 0.1),
                                   dictation(now - 300, "older"),
                                   dictation(now - 50, "second of two", 0.4, "", 0.1)}}});
    EXPECT_EQ(label_text(page.last_text.get()), "second of two");
    const std::string meta = label_text(page.last_meta.get());
    EXPECT_TRUE(meta.ends_with("s ago · 0.25× real time")) << meta;
}

TEST(Overview, LiveDictations)
{
    Shell shell;
    shell.start();
    const OverviewPage& page = *shell.main->overview;
    const double now = now_unix_seconds();
    pin_now(*shell.main, now);
    // One second after the start of today keeps the entry inside today even when the test runs
    // just after midnight.
    shell.deliver({event::History{{dictation(start_of_today(now) + 1, words(40), 0)}}});
    ASSERT_EQ(figures_of(page), (Figures{"1", "40", "~1 min"}));

    // Made yesterday (a late delivery): the card changes, the figures do not.
    shell.deliver({event::Transcript{dictation(now - 2 * DAY, "from two days ago", 0)}});
    EXPECT_EQ(label_text(page.last_text.get()), "from two days ago");
    EXPECT_EQ(label_text(page.last_meta.get()), "48h 0m ago");
    EXPECT_EQ(figures_of(page), (Figures{"1", "40", "~1 min"}));
    shell.deliver({event::Transcript{dictation(start_of_today(now) - 1, "from yesterday", 0)}});
    EXPECT_EQ(label_text(page.last_text.get()), "from yesterday");
    EXPECT_EQ(figures_of(page), (Figures{"1", "40", "~1 min"}));

    // A today entry of 80 words raises the figures to 2 dictations and 40 + 80 = 120 words. In the
    // meta line, 3 / 30 gives "0.10× real time".
    shell.deliver({event::Transcript{dictation(now, words(80), 30, "/nonexistent/take.wav", 3)}});
    EXPECT_EQ(figures_of(page), (Figures{"2", "120", "~2 min"}));
    EXPECT_EQ(label_text(page.last_text.get()), words(80));
    EXPECT_TRUE(std::string{label_text(page.last_meta.get())}.ends_with(" ago · 0.10× real time"));
    // The History page put it under "Today", after the Overview.
    EXPECT_EQ(list_lines(*shell.main->history())[1], words(80));

    // A missing recording: the play button does nothing.
    GstElement* before = current_playback().element;
    // The play button is recognised as the card's only button with the "circular" class.
    GtkWidget* play = find_widget(page.last_dictation_card.get(), [](GtkWidget* widget) {
        return GTK_IS_BUTTON(widget) && gtk_widget_has_css_class(widget, "circular");
    });
    ASSERT_NE(play, nullptr);
    g_signal_emit_by_name(play, "clicked");
    EXPECT_EQ(current_playback().element, before);
}

TEST(Overview, MetaLineAdvancesWithTheClock)
{
    Shell shell;
    OverviewPage& page = *shell.main->overview;
    // Nothing is shown yet, so a refresh leaves the meta line empty.
    refresh_last_dictation_meta(page);
    EXPECT_EQ(label_text(page.last_meta.get()), "") << "no dictation yet";

    const double now = noon_of_today();
    // The clock is pinned on the page itself, since this test never starts the shell.
    pin_now(page, now);
    // 125.5 seconds back shows as "2m 5s ago", so the half second is dropped.
    page.last_timestamp = now - 125.5;
    page.last_duration_s = 0;
    refresh_last_dictation_meta(page);
    EXPECT_EQ(label_text(page.last_meta.get()), "2m 5s ago");
    // A timestamp an hour in the future shows "never" instead of a negative age.
    page.last_timestamp = now + 3600;
    refresh_last_dictation_meta(page);
    EXPECT_EQ(label_text(page.last_meta.get()), "never");
}

TEST(Overview, CopyPutsTheLastTextOnTheClipboard)
{
    Shell shell;
    shell.start();
    const OverviewPage& page = *shell.main->overview;
    GtkWidget* copy = find_widget(page.last_dictation_card.get(), [](GtkWidget* widget) {
        return GTK_IS_BUTTON(widget) && g_strcmp0(gtk_button_get_label(GTK_BUTTON(widget)), "Copy") == 0;
    });
    ASSERT_NE(copy, nullptr);
    // The clipboard is filled first, so an unchanged value proves that a click with no dictation
    // copied nothing.
    GdkClipboard* clipboard = gdk_display_get_clipboard(gdk_display_get_default());
    gdk_clipboard_set_text(clipboard, "left by someone else");
    g_signal_emit_by_name(copy, "clicked");   // nothing to copy yet
    EXPECT_EQ(clipboard_text(), "left by someone else");

    // Non-ASCII text checks that the copied text arrives byte for byte.
    shell.deliver({event::Transcript{dictation(now_unix_seconds(), "copy me, ünïcode and all")}});
    g_signal_emit_by_name(copy, "clicked");
    EXPECT_EQ(clipboard_text(), "copy me, ünïcode and all");
}

// ---------------------------------------------------------------------------
// A screenshot, written when MURMEL_SCREENSHOT_DIR names a directory

TEST(Screenshots, OverviewWithTodaysFigures)
{
    Shell shell;
    shell.start();
    // The window must be mapped before it can be painted and captured.
    ASSERT_TRUE(iterate_until([&shell] { return gtk_widget_get_mapped(GTK_WIDGET(shell.window)); }));
    const double now = now_unix_seconds();
    pin_now(*shell.main, now);
    const double today = start_of_today(now);
    // Each time is clamped to at least one second into today, so all three entries count as today
    // even shortly after midnight.
    auto earlier = [&](double seconds) { return std::max(today + 1, now - seconds); };
    shell.deliver({event::Status{ServiceStatus{.state = "ready", .model = "distil-medium.en"}},
                   event::History{{
                       dictation(earlier(7200), words(120), 40, "", 8),
                       dictation(earlier(3600), words(95), 31, "", 6),
                       dictation(earlier(303), "Please move the design review to Thursday afternoon and invite the whole platform team.", 6.4, "", 1.6),
                       dictation(today - 3600, words(300), 90),
                   }}});
    // Captures the window, and writes the file under that name when MURMEL_SCREENSHOT_DIR is set.
    const WindowPixels picture = capture(shell.window, "overview-today.png");
    // Today's figures are what it shows: each one drawn in the picture.
    const OverviewPage& page = *shell.main->overview;
    // More than 20 ink pixels inside each value label means its figure was actually drawn, not
    // merely set as text.
    for (GtkLabel* value : {page.dictations_value.get(), page.words_value.get(), page.time_saved_value.get()})
        EXPECT_GT(picture.count(GTK_WIDGET(value), is_ink), 20) << label_text(value);
}

}  // namespace

int main(int argc, char** argv)
{
    // Before any thread: the zone cannot change safely once they run.
    set_time_zone_of_run("Europe/Berlin");
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new ApplicationOnPrivateBus);
    return RUN_ALL_TESTS();
}
