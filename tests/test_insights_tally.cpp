// The Insights page tallying full histories on its worker, in a real window:
// what arrives while a tally runs (new dictations, corrections) counts once,
// and the latest history wins over one still being tallied.
#include "app_test_support.hh"
#include "insights_page.hh"
#include "time_zone.hh"
#include "translation.hh"

#include <adwaita.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace murmel;
using namespace murmel::testing_support;

namespace {

// Wednesday 18 June 2025, noon.
const double NOW = local_unix(2025, 6, 18, 12);
constexpr double DAY = 86400;

DictationEntry spoken(double timestamp, int words, double audio_seconds)
{
    std::string text;
    for (int word = 0; word < words; ++word)
        text += word == 0 ? "word" : (word % 7 == 0 ? "\u00A0word" : " word");
    return {.timestamp = timestamp, .text = text, .audio_seconds = audio_seconds};
}

// `count` dictations over the last `days` days, in the service's order.
std::vector<DictationEntry> history(unsigned seed, int days, std::size_t count)
{
    std::mt19937 random{seed};
    std::uniform_real_distribution<double> back{0, DAY * days};
    std::uniform_int_distribution<int> words{0, 60};
    std::uniform_real_distribution<double> audio{-1, 30};
    std::vector<DictationEntry> entries;
    for (std::size_t index = 0; index < count; ++index)
        entries.push_back(spoken(NOW - back(random), words(random), audio(random)));
    return entries;
}

// What the page must show: the same dictations tallied one by one, with no
// worker, as of the page's today.
InsightsView fresh_view(const std::vector<DictationEntry>& entries, const InsightsPage& page)
{
    InsightsTally tally;
    for (const DictationEntry& entry : entries)
        tally.add(entry);
    const InsightsView& shown = page.charts->view;
    return compute_view(tally, shown.period, shown.today, shown.first_weekday);
}

class InsightsTallyTest : public ::testing::Test {
protected:
    InsightsTallyTest()
    {
        EXPECT_TRUE(runs_in_time_zone("Europe/Berlin"));
        page->now = [] { return NOW; };
        // Every history goes to the worker, however small.
        page->tally_at_once_below_bytes = 0;
        window = GTK_WINDOW(gtk_window_new());
        gtk_window_set_default_size(window, 880, 700);
        gtk_window_set_child(window, page->root.get());
        gtk_window_present(window);
        EXPECT_TRUE(iterate_until([this] { return gtk_widget_get_mapped(page->root.get()); }));
    }
    ~InsightsTallyTest() override { gtk_window_destroy(window); }

    // Until the page has taken the worker's result and the worker has
    // nothing left in hand; then what its wake-up brings is applied too.
    bool wait_for_tally()
    {
        const bool done = iterate_until([this] { return !page->tallying && page->tally_worker->idle(); },
                                        scaled_limit(std::chrono::seconds{20}));
        for (int round = 0; round < 100 && g_main_context_pending(nullptr); ++round)
            g_main_context_iteration(nullptr, FALSE);
        return done;
    }

    std::string words_shown() const
    {
        return gtk_label_get_text(page->figures[static_cast<std::size_t>(InsightsFigure::Words)].value.get());
    }

    std::shared_ptr<InsightsPage> page = build_insights_page();
    GtkWindow* window = nullptr;
};

// New dictations and corrections while a tally runs, after it, or both;
// each counts once, as in a history that held them from the start.
struct ChangeCase {
    const char* name;
    int dictations_during;
    int dictations_after;
    bool correction_during;
};

class ChangesWhileTallying : public InsightsTallyTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangesWhileTallying, CountOnce)
{
    const ChangeCase& change = GetParam();
    std::vector<DictationEntry> entries = history(1, 400, 4000);
    // The shown figures start from an earlier, small history.
    update_insights_from_history(*page, {spoken(NOW - 2 * DAY, 5, 1)});
    ASSERT_TRUE(wait_for_tally());
    ASSERT_EQ(words_shown(), "5");

    update_insights_from_history(*page, entries);
    ASSERT_TRUE(page->tallying);
    std::vector<DictationEntry> everything = entries;
    for (int index = 0; index < change.dictations_during; ++index) {
        // Today, and days and weeks before.
        const DictationEntry added = spoken(NOW - (index % 3) * 40 * DAY / 3 - 60 * index, 10 + index, 4);
        update_insights_from_transcript(*page, added);
        everything.push_back(added);
    }
    if (change.correction_during) {
        // The first dictation's text, as the History page's row had it.
        DictationEntry& corrected = everything.front();
        const std::string before = corrected.text;
        corrected.text = spoken(0, 77, 0).text;
        correct_insights_dictation(*page, corrected, before, corrected.text);
    }
    ASSERT_TRUE(page->tallying) << "the result was taken without the main loop";
    ASSERT_TRUE(wait_for_tally());
    EXPECT_EQ(page->charts->view, fresh_view(everything, *page));

    for (int index = 0; index < change.dictations_after; ++index) {
        const DictationEntry added = spoken(NOW - 30 * index, 3, 1);
        update_insights_from_transcript(*page, added);
        everything.push_back(added);
    }
    EXPECT_FALSE(page->tallying);
    EXPECT_EQ(page->charts->view, fresh_view(everything, *page));
    EXPECT_EQ(words_shown(), format_count(page->charts->view.figures.words));
}

INSTANTIATE_TEST_SUITE_P(Cases, ChangesWhileTallying,
                         ::testing::Values(ChangeCase{"DictationsDuring", 3, 0, false},
                                           ChangeCase{"DictationsAfter", 0, 3, false},
                                           ChangeCase{"DuringAndAfter", 2, 2, false},
                                           ChangeCase{"CorrectionDuring", 0, 0, true},
                                           ChangeCase{"DictationsAndCorrectionDuring", 4, 1, true}),
                         [](const ::testing::TestParamInfo<ChangeCase>& test) { return std::string{test.param.name}; });

// A history arriving while an earlier one is still being tallied: the later
// wins, whichever way each is tallied, and what came between them is in
// the later already.
struct SuccessionCase {
    const char* name;
    std::size_t first_size;
    std::size_t second_size;
    bool second_at_once;
};

class HistoriesInSuccession : public InsightsTallyTest, public ::testing::WithParamInterface<SuccessionCase> {};

TEST_P(HistoriesInSuccession, TheLaterWins)
{
    const SuccessionCase& succession = GetParam();
    const std::vector<DictationEntry> first = history(2, 900, succession.first_size);
    const std::vector<DictationEntry> second = history(3, 100, succession.second_size);
    update_insights_from_history(*page, first);
    ASSERT_TRUE(page->tallying);
    update_insights_from_transcript(*page, spoken(NOW - 10, 1000, 1));   // in `second` already
    if (succession.second_at_once)
        page->tally_at_once_below_bytes = TALLY_AT_ONCE_BELOW_BYTES;
    update_insights_from_history(*page, second);
    EXPECT_EQ(page->tallying, !succession.second_at_once);
    ASSERT_TRUE(wait_for_tally());
    EXPECT_EQ(page->charts->view, fresh_view(second, *page));
    EXPECT_EQ(words_shown(), format_count(page->charts->view.figures.words));
}

INSTANTIATE_TEST_SUITE_P(Cases, HistoriesInSuccession,
                         ::testing::Values(SuccessionCase{"LargeThenLarge", 15000, 5000, false},
                                           SuccessionCase{"LargeThenSmall", 15000, 50, false},
                                           SuccessionCase{"LargeThenSmallTalliedAtOnce", 15000, 50, true},
                                           SuccessionCase{"LargeThenEmpty", 15000, 0, false}),
                         [](const ::testing::TestParamInfo<SuccessionCase>& test) { return std::string{test.param.name}; });

// A page closed while its worker tallies ends the worker with it.
TEST_F(InsightsTallyTest, ClosingThePageEndsTheTally)
{
    update_insights_from_history(*page, history(4, 900, 15000));
    ASSERT_TRUE(page->tallying);
    gtk_window_set_child(window, nullptr);
    std::weak_ptr<InsightsPage> gone = page;
    page.reset();   // joins the worker, however far it got
    EXPECT_TRUE(gone.expired());
    // A wake-up it may have left finds no page.
    for (int round = 0; round < 100 && g_main_context_pending(nullptr); ++round)
        g_main_context_iteration(nullptr, FALSE);
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // A zone with summer time, set before any thread starts.
    set_time_zone_of_run("Europe/Berlin");
    adw_init();
    return RUN_ALL_TESTS();
}
