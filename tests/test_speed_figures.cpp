// The Speed page's figures kept up to date with a growing performance log:
// after every change to the file they equal a whole read's, and a log that
// only grew is read from where the last read ended.
#include "performance_log.hh"
#include "performance_log_follower.hh"
#include "speed_figures.hh"
#include "stats/ranked_values.hh"
#include "stats/stats.hh"

#include "test_support.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <format>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace murmel;
using namespace murmel::testing_support;

namespace {

// Lines as the service writes them, from configurations of very different
// sizes, now and then without a clip, a model or a device.
class LineMaker {
public:
    std::string next()
    {
        static constexpr const char* MODELS[] = {"large-v3", "tiny", "models/ggml-small.en.bin",
                                                 "nvidia/parakeet-tdt-0.6b-v2"};
        static constexpr const char* DEVICES[] = {"cuda", "cpu", "auto"};
        const double t = 1.7e9 + static_cast<double>(count_++);
        const double audio = std::round(clip_(random_) * 100) / 100;   // repeated lengths too
        const double proc = 0.1 + 0.05 * audio * std::uniform_real_distribution<double>{0.5, 1.5}(random_);
        switch (std::uniform_int_distribution<int>{0, 19}(random_)) {
        case 0:
            return std::format(R"({{"t":{},"proc_s":{}}})", t, proc);
        case 1:
            return std::format(R"({{"t":{},"proc_s":{},"audio_s":{},"model":null}})", t, proc, audio);
        default:
            return std::format(R"({{"t":{},"model":"{}","device":"{}","proc_s":{},"audio_s":{},"words":3}})", t,
                               MODELS[std::min<std::size_t>(std::geometric_distribution<std::size_t>{0.4}(random_), 3)],
                               DEVICES[std::uniform_int_distribution<std::size_t>{0, 2}(random_)], proc, audio);
        }
    }
    std::string lines(std::size_t count)
    {
        std::string text;
        for (std::size_t index = 0; index < count; ++index)
            text += next() + "\n";
        return text;
    }
    std::mt19937_64& random() { return random_; }

private:
    std::mt19937_64 random_{20261213};
    std::lognormal_distribution<double> clip_{1.5, 0.8};
    std::size_t count_ = 0;
};

void append(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream{path, std::ios::binary | std::ios::app} << text;
}

void expect_same_figures(const SpeedFigures& followed, const std::filesystem::path& path, double cutoff,
                         const std::string& step)
{
    const std::vector<PerfRow> rows = read_performance_log_at(path, cutoff);
    const ChartData chart = build_chart_data(rows);
    EXPECT_EQ(followed.summaries, summarise_speeds(rows)) << step;
    EXPECT_EQ(followed.chart.points, chart.points) << step;
    EXPECT_EQ(followed.chart.series, chart.series) << step;
}

}  // namespace

// Appends in every size, lines cut in two and finished later, rotations by
// rename and by copy-and-truncate, a line that is not UTF-8, the file gone
// and back: after each step the followed figures equal a whole read's.
TEST(FollowedSpeedFigures, EqualAWholeReadAfterEveryChange)
{
    for (double cutoff : {0.0, 1.7e9 + 1500}) {
        TemporaryDirectory directory;
        const std::filesystem::path log = directory.path() / "performance.jsonl";
        LineMaker maker;
        FollowedSpeedFigures followed;
        std::string cut_line;   // the rest of a line written in two parts

        const std::vector<std::pair<std::string, std::function<void()>>> steps{
            {"no file yet", [] {}},
            {"an empty file", [&] { append(log, ""); }},
            {"one line", [&] { append(log, maker.lines(1)); }},
            {"a hundred lines", [&] { append(log, maker.lines(100)); }},
            {"half a line", [&] {
                 const std::string line = maker.next();
                 append(log, line.substr(0, line.size() / 2));
                 cut_line = line.substr(line.size() / 2) + "\n";
             }},
            {"its other half and more", [&] { append(log, cut_line + maker.lines(50)); }},
            {"a whole line without its newline", [&] { append(log, maker.next()); }},
            {"its newline", [&] { append(log, "\n"); }},
            {"blank, bad and CRLF lines", [&] { append(log, "\n  \n{\"t\":\n" + maker.next() + "\r\n"); }},
            {"a character cut in two", [&] { append(log, "{\"t\":1,\"proc_s\":1,\"x\":\"\xC3"); }},
            {"its second byte", [&] { append(log, "\xA9\"}\n" + maker.lines(10)); }},
            {"twenty thousand lines (read on two threads)", [&] { append(log, maker.lines(20000)); }},
            {"rotated by rename", [&] {
                 const std::filesystem::path fresh = directory.path() / "fresh.jsonl";
                 append(fresh, maker.lines(300));
                 std::filesystem::rename(fresh, log);
             }},
            {"copied and truncated", [&] { std::filesystem::resize_file(log, 0); }},
            {"written again to more than before", [&] { append(log, maker.lines(400)); }},
            {"rewritten in place, same size and more", [&] {
                 std::string text = maker.lines(500);
                 std::ofstream{log, std::ios::binary | std::ios::in | std::ios::out} << text;
             }},
            {"a line that is not UTF-8", [&] { append(log, "{\"t\":1,\"proc_s\":1,\"x\":\"\xFF\"}\n"); }},
            {"lines after it", [&] { append(log, maker.lines(20)); }},
            {"the file removed", [&] { std::filesystem::remove(log); }},
            {"a new file", [&] { append(log, maker.lines(120)); }},
        };
        for (const auto& [name, change] : steps) {
            change();
            expect_same_figures(followed.update(log, cutoff), log, cutoff, std::format("{} (cutoff {})", name, cutoff));
            if (::testing::Test::HasFailure())
                return;
        }

        // Many small appends, some cut mid-line, with figures after each.
        for (int round = 0; round < 300; ++round) {
            const std::string text = maker.lines(std::uniform_int_distribution<std::size_t>{0, 4}(maker.random()));
            const std::size_t cut = std::uniform_int_distribution<std::size_t>{0, text.size()}(maker.random());
            append(log, text.substr(0, cut));
            expect_same_figures(followed.update(log, cutoff), log, cutoff, std::format("round {} first part", round));
            append(log, text.substr(cut));
            expect_same_figures(followed.update(log, cutoff), log, cutoff, std::format("round {}", round));
            if (::testing::Test::HasFailure())
                return;
        }
    }
}

TEST(FollowedSpeedFigures, AChangedRangeCountsTheWholeLog)
{
    TemporaryDirectory directory;
    const std::filesystem::path log = directory.path() / "performance.jsonl";
    LineMaker maker;
    append(log, maker.lines(3000));
    FollowedSpeedFigures followed;
    for (double cutoff : {0.0, 1.7e9 + 2000, 1.7e9 + 2999.5, 0.0, 1e12})
        expect_same_figures(followed.update(log, cutoff), log, cutoff, std::format("cutoff {}", cutoff));
}

// One colour per configuration in the table, on the chart and in the
// legend, also when a configuration's clips all lie above the outlier cap
// and it has no points on the chart: whole reads and the followed figures.
TEST(FollowedSpeedFigures, TableAndChartGiveAConfigurationOneColour)
{
    struct Case {
        const char* name;
        std::string lines;
    };
    auto line = [](const char* model, double audio, double proc) {
        return std::format(R"({{"t":1,"model":"{}","device":"cpu","proc_s":{},"audio_s":{}}})", model, proc, audio) + "\n";
    };
    std::string long_first;   // "a" sorts first and has only clips above the cap
    long_first += line("a", 900, 40) + line("a", 950, 41);
    for (int index = 0; index < 600; ++index)
        long_first += line("b", 1 + index % 7, 0.5) + line("c", 2 + index % 5, 0.8);
    std::string long_between = long_first;   // and one sorting between the others
    for (int index = 0; index < 3; ++index)
        long_between += line("bb", 800 + index, 30);
    const Case cases[] = {{"above the cap, first", long_first}, {"above the cap, in the middle", long_between}};

    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        TemporaryDirectory directory;
        const std::filesystem::path log = directory.path() / "performance.jsonl";
        append(log, each.lines);
        const std::vector<PerfRow> rows = read_performance_log_at(log, 0);
        FollowedSpeedFigures followed;
        const SpeedFigures figures[] = {{summarise_speeds(rows), build_chart_data(rows)}, followed.update(log, 0)};
        for (const SpeedFigures& shown : figures) {
            ASSERT_EQ(shown.chart.series.size(), 2u) << "b and c have lines, the long ones no points";
            for (const SpeedSeries& series : shown.chart.series) {
                auto same = std::ranges::find_if(shown.summaries, [&series](const SpeedSummary& summary) {
                    return summary.model + " · " + std::string{device_display_name(summary.device)} == series.label;
                });
                ASSERT_NE(same, shown.summaries.end()) << series.label;
                EXPECT_EQ(series.colour, same->colour) << series.label;
            }
        }
    }
}

// What the follower reads: the whole log at first, then the complete lines
// added; a replaced or shrunk log from its start again.
TEST(PerformanceLogFollower, ReadsOnlyWhatWasAdded)
{
    TemporaryDirectory directory;
    const std::filesystem::path log = directory.path() / "performance.jsonl";
    LineMaker maker;
    HelperThread helper;
    PerformanceLogFollower follower{helper};
    struct Step {
        const char* name;
        std::function<void()> change;
        bool from_start;
        std::size_t rows;
        bool unfinished_row;
    };
    const std::string line = maker.next();
    const std::vector<Step> steps{
        {"first read", [&] { append(log, maker.lines(5)); }, true, 5, false},
        {"nothing new", [] {}, false, 0, false},
        {"two lines", [&] { append(log, maker.lines(2)); }, false, 2, false},
        {"a line without its newline", [&] { append(log, line); }, false, 0, true},
        {"its newline and one more", [&] { append(log, "\n" + maker.lines(1)); }, false, 2, false},
        {"half a line", [&] { append(log, "{\"t\":5,"); }, false, 0, false},
        {"replaced", [&] {
             std::filesystem::remove(log);
             append(log, maker.lines(3));
         }, true, 3, false},
        {"shrunk", [&] { std::filesystem::resize_file(log, 0); }, true, 0, false},
        {"not UTF-8", [&] { append(log, maker.lines(2) + "\"\xFE\"\n"); }, true, 0, false},
        {"still not", [&] { append(log, maker.lines(2)); }, true, 0, false},
    };
    for (const Step& step : steps) {
        step.change();
        const LogNews news = follower.update(log);
        EXPECT_EQ(news.from_start, step.from_start) << step.name;
        EXPECT_EQ(news.rows.size(), step.rows) << step.name;
        EXPECT_EQ(news.unfinished_row, step.unfinished_row) << step.name;
    }
}

// Ranks asked again and again while values arrive, some far from the
// values kept around earlier answers: each answer is what sorting gives.
TEST(RankedValues, AnswersAsSortingWould)
{
    std::mt19937_64 random{7};
    struct Case {
        const char* name;
        std::function<double()> value;
    };
    std::vector<Case> cases{
        {"spread", [&] { return std::lognormal_distribution<double>{0, 1}(random); }},
        {"few distinct", [&] { return static_cast<double>(std::uniform_int_distribution<int>{0, 3}(random)); }},
        {"rising", [n = 0.0]() mutable { return n += 1; }},
        {"falling", [n = 0.0]() mutable { return n -= 1; }},
        {"infinities among them", [&] {
             const int pick = std::uniform_int_distribution<int>{0, 9}(random);
             return pick == 0 ? INFINITY : pick == 1 ? -INFINITY : static_cast<double>(pick);
         }},
    };
    for (Case& each : cases) {
        RankedValues ranked;
        std::vector<double> all;
        for (int added = 0; added < 4000; ++added) {
            const double value = each.value();
            ranked.add(value);
            all.push_back(value);
            if (added % 7 != 0 && added > 2000)
                continue;
            std::vector<double> sorted = all;
            std::sort(sorted.begin(), sorted.end());
            std::vector<std::size_t> ranks;
            for (double fraction : {0.0, 0.1, 0.5, 0.9, 0.99, 1.0})
                ranks.push_back(quantile_index(sorted.size(), fraction));
            // Asked one by one, and all at once.
            const std::vector<double> together = ranked.at_ranks(ranks);
            for (std::size_t index = 0; index < ranks.size(); ++index) {
                const std::size_t rank = ranks[index];
                ASSERT_EQ(together[index], sorted[rank]) << each.name << ", " << all.size() << " values, rank " << rank;
                ASSERT_EQ(ranked.at_rank(rank), sorted[rank]) << each.name << ", " << all.size() << " values, rank " << rank;
            }
        }
    }
}

// A configuration that grows from nothing, its table's ranks asked after
// each dictation: what the answers keep stays near those ranks, however
// many values there are, and the answers stay right.
TEST(RankedValues, KeepsOnlyTheReachOfTheRanksAsked)
{
    constexpr std::size_t MOST_KEPT = 8'000;   // three neighbourhoods and their slack
    std::mt19937_64 random{3};
    std::lognormal_distribution<double> ratio{-2, 0.5};
    RankedValues ranked;
    std::vector<double> all;
    for (std::size_t added = 1; added <= 30'000; ++added) {
        all.push_back(ratio(random));
        ranked.add(all.back());
        const std::vector<std::size_t> ranks{quantile_index(added, 0.1), (added - 1) / 2, added / 2,
                                             quantile_index(added, 0.9)};
        const std::vector<double> answers = ranked.at_ranks(ranks);
        ASSERT_LE(ranked.kept_values(), MOST_KEPT) << added << " values";
        if (added % 5'000 == 0) {
            std::vector<double> sorted = all;
            std::ranges::sort(sorted);
            for (std::size_t index = 0; index < ranks.size(); ++index)
                ASSERT_EQ(answers[index], sorted[ranks[index]]) << added << " values, rank " << ranks[index];
        }
    }
}

// The helper thread runs many halves one after the other, and a half that
// throws is rethrown by the caller, the thread still serving after it.
TEST(HelperThread, RunsHalvesAndPassesOnFailures)
{
    HelperThread helper;
    std::vector<int> first(200);
    std::vector<int> second(200);
    for (int round = 0; round < 200; ++round)
        helper.run_both([&] { first[round] = round; }, [&] { second[round] = -round; });
    for (int round = 0; round < 200; ++round) {
        EXPECT_EQ(first[round], round);
        EXPECT_EQ(second[round], -round);
    }
    EXPECT_THROW(helper.run_both([] {}, [] { throw std::runtime_error{"second"}; }), std::runtime_error);
    EXPECT_THROW(helper.run_both([] { throw std::runtime_error{"first"}; }, [] {}), std::runtime_error);
    bool ran = false;
    helper.run_both([] {}, [&ran] { ran = true; });
    EXPECT_TRUE(ran);
}
