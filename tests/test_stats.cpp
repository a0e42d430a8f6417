// Speed statistics and the chart's geometry: names of configurations,
// medians and percentiles, trend lines, the outlier cap, axis ticks and
// the range bars' scale.
#include "chart/chart_geometry.hh"
#include "stats/stats.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <format>
#include <functional>
#include <random>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace murmel;

namespace {

// Builds one log row from the arguments. A null model or device leaves that field unset, which is
// how the label test reaches its "? · ?" case. Every row gets the same t.
PerfRow dictation(const char* model, const char* device, double audio_s, double proc_s)
{
    PerfRow row;
    row.t = 1;
    if (model != nullptr)
        row.model = model;
    if (device != nullptr)
        row.device = device;
    row.audio_s = audio_s;
    row.proc_s = proc_s;
    return row;
}

// `count` dictations of one configuration with the given speed ratio.
void add_dictations(std::vector<PerfRow>& rows, const char* model, int count, double ratio)
{
    // Clip lengths run 1, 2, …, count, and each processing time is ratio × length, so every row's
    // speed ratio is exactly `ratio`. For example, count 3 with ratio 0.5 gives (1, 0.5), (2, 1)
    // and (3, 1.5).
    for (int index = 0; index < count; ++index)
        rows.push_back(dictation(model, "cpu", 1.0 + index, ratio * (1.0 + index)));
}

// ---------------------------------------------------------------------------
// Names

TEST(Names, ConfigurationLabel)
{
    // Device names map as cuda and GPU to "GPU", cpu to "CPU" and auto to "Auto". Other spellings
    // pass through unchanged. A missing name shows as "?", while an empty one stays empty.
    struct LabelCase { const char* model; const char* device; const char* expected; };
    const LabelCase cases[] = {
        {"large-v3", "cuda", "large-v3 · GPU"},
        {"tiny", "cpu", "tiny · CPU"},
        {"tiny", "auto", "tiny · Auto"},
        {"tiny", "CUDA", "tiny · CUDA"},   // mapped case-sensitively
        {"tiny", "GPU", "tiny · GPU"},
        {nullptr, nullptr, "? · ?"},
        {"", "", " · "},
    };
    // Each case goes through `dictation`, and a failure reports the expected label.
    for (const LabelCase& c : cases)
        EXPECT_EQ(configuration_label(dictation(c.model, c.device, 1, 1)), c.expected) << c.expected;
}

TEST(Names, ModelDisplayName)
{
    struct NameCase { const char* model; const char* expected; };
    // The table pins exact display names. Inputs with a leading directory, a "ggml-" prefix or a
    // ".bin" suffix lose those parts, and the rest gets a "Whisper " prefix. Unrecognised names
    // such as "large" and "xggml-base.bin" stay as they are (apart from the suffix), and names
    // with nothing left become empty. In "parakeet-rnnt-v2" the v2 marker wins over rnnt.
    const NameCase cases[] = {
        {"models/ggml-large-v3.bin", "Whisper large-v3"},
        {"nvidia/parakeet-tdt-0.6b-v2", "Parakeet v2"},
        {"parakeet-rnnt-1.1b", "Parakeet RNN-T"},
        {"nvidia/parakeet-ctc-1.1b", "Parakeet CTC"},
        {"parakeet-tdt-0.6b-v3", "Parakeet v3"},
        {"parakeet-rnnt-v2", "Parakeet v2"},   // the tests run in order
        {"parakeet-tdt", "parakeet-tdt"},
        {"large", "large"},
        {"ggml-base", "ggml-base"},
        {"ggml-base.en.bin", "Whisper base.en"},
        {"distil-medium.en", "Whisper distil-medium.en"},
        {"Large-v3", "Large-v3"},
        {"models/", ""},
        {".bin", ""},
        {"ggml-.bin", ""},
        {"xggml-base.bin", "xggml-base"},
        {"?", "?"},
    };
    // A failure names the input model, not the expected output.
    for (const NameCase& c : cases)
        EXPECT_EQ(model_display_name(c.model), c.expected) << c.model;
}

// ---------------------------------------------------------------------------
// Summaries

TEST(Median, OddEvenAndUnsorted)
{
    // A single value is its own median. With an even count the two middle values are averaged: {4,
    // 1, 3, 2} sorts to 1, 2, 3, 4, giving (2 + 3) / 2 = 2.5.
    EXPECT_EQ(median({3}), 3);
    EXPECT_EQ(median({4, 1, 3, 2}), 2.5);
    EXPECT_EQ(median({5, -1, 3}), 3);
    // This sorts to 1, 2, 7, 7, 7, 9. Both middle values are 7, so the duplicates give exactly 7.
    EXPECT_EQ(median({7, 7, 1, 9, 7, 2}), 7);
    EXPECT_EQ(median({2, 1}), 1.5);
}

// The expected result comes from sorting a copy, and the check is exact equality, so `median` must
// return bit-for-bit the same value. Because == treats 0.0 and -0.0 as equal, the sign of a zero
// median is not checked.
TEST(Median, LargeListsAgreeWithASortedCopy)
{
    struct Distribution {
        const char* name;
        std::function<double(std::mt19937_64&)> draw;
    };
    const Distribution distributions[] = {
        {"narrow", [](std::mt19937_64& random) { return std::uniform_real_distribution<double>{0.1, 0.2}(random); }},
        {"both signs, wide", [](std::mt19937_64& random) { return std::cauchy_distribution<double>{0, 5}(random); }},
        {"few values", [](std::mt19937_64& random) { return static_cast<double>(random() % 5) * 0.25 - 0.5; }},
        {"zeros of both signs and infinities",
         [](std::mt19937_64& random) {
             const double choices[] = {0.0, -0.0, 1.0, -1.0, std::numeric_limits<double>::infinity(),
                                       -std::numeric_limits<double>::infinity()};
             return choices[random() % 6];
         }},
        {"all equal", [](std::mt19937_64&) { return 0.3; }},
    };
    // The fixed seed makes every run draw the same values. A single generator is shared across all
    // distributions and sizes, so each case's values depend on the cases before it.
    std::mt19937_64 random{11};
    for (const Distribution& distribution : distributions) {
        // Each size sits next to one of the opposite parity, so the odd-count and even-count
        // branches are both checked near 4096 and near 100,000.
        for (std::size_t size : {4096u, 4097u, 100'000u, 100'001u}) {
            SCOPED_TRACE(std::string{distribution.name} + ", " + std::to_string(size));
            std::vector<double> values(size);
            for (double& value : values)
                value = distribution.draw(random);
            std::vector<double> sorted = values;
            std::sort(sorted.begin(), sorted.end());
            // With an odd size this takes the middle element. With an even size it averages the
            // two elements on either side of the middle.
            const double expected = size % 2 == 1 ? sorted[size / 2] : (sorted[size / 2 - 1] + sorted[size / 2]) / 2;
            const double got = median(values);
            // When the two middle values are +inf and -inf, their average is NaN, which never
            // compares equal. In that case the test only requires `median` to give NaN too.
            if (std::isnan(expected))
                EXPECT_TRUE(std::isnan(got));
            else
                EXPECT_EQ(got, expected);
        }
    }
}

// A clip counts only if its length is present and positive. Rows with length zero, with a negative
// length, or with no length produce no summary, no chart point and no trend series.
TEST(Summaries, NothingWithoutPositiveClipLengths)
{
    EXPECT_TRUE(summarise_speeds({}).empty());
    std::vector<PerfRow> rows{dictation("tiny", "cpu", 0, 1), dictation("tiny", "cpu", -2, 1)};
    rows.push_back(dictation("tiny", "cpu", 1, 1));
    // Clears the clip length of the third row, which is otherwise valid.
    rows.back().audio_s.reset();
    EXPECT_TRUE(summarise_speeds(rows).empty());
    const ChartData data = build_chart_data(rows);
    EXPECT_TRUE(data.points.empty());
    EXPECT_TRUE(data.series.empty());
}

// C has 12 rows, A has 3 and B has 1. B gets no summary, and A gets a summary marked as lacking
// enough data. Summaries are ordered by speed, so C (ratio 0.3) comes before A (ratio 0.5).
TEST(Summaries, ColoursFollowLabelOrderEvenForSkippedConfigurations)
{
    std::vector<PerfRow> rows;
    add_dictations(rows, "C", 12, 0.3);
    add_dictations(rows, "A", 3, 0.5);
    add_dictations(rows, "B", 1, 0.1);
    const std::vector<SpeedSummary> summaries = summarise_speeds(rows);
    ASSERT_EQ(summaries.size(), 2u);
    EXPECT_EQ(summaries[0].model, "C");
    // Palette slots follow label order "A · CPU", "B · CPU", "C · CPU". C therefore takes slot 2
    // even though B has no summary.
    EXPECT_EQ(summaries[0].colour, SERIES_PALETTE[2]);
    EXPECT_TRUE(summaries[0].enough_data);
    EXPECT_EQ(summaries[0].count, 12u);
    EXPECT_EQ(summaries[1].model, "A");
    EXPECT_EQ(summaries[1].colour, SERIES_PALETTE[0]);
    EXPECT_FALSE(summaries[1].enough_data);
    EXPECT_EQ(fastest_configuration(summaries), 0u);

    // B's single dictation is a grey point without a line.
    const ChartData data = build_chart_data(rows);
    ASSERT_EQ(data.points.size(), 3u);
    EXPECT_EQ(data.points.at("B · CPU").size(), 1u);
    ASSERT_EQ(data.series.size(), 2u);
    EXPECT_EQ(data.series[0].label, "A · CPU");
    EXPECT_EQ(data.series[1].label, "C · CPU");
    EXPECT_EQ(data.series[1].colour, SERIES_PALETTE[2]);
}

// Each case lists speed ratios in any order, with the median and the 10th and 90th percentiles
// they should give. The expected percentiles fit a nearest-rank choice at round(p × (n − 1)) in
// the sorted ratios. For n = 4, p10 uses round(0.3) = 0, giving 1, and p90 uses round(2.7) = 3,
// giving 4.
TEST(Summaries, MedianAndPercentiles)
{
    struct RatioCase {
        std::vector<double> ratios;
        double median, p10, p90;
    };
    const RatioCase cases[] = {
        {{1, 2, 3, 4}, 2.5, 1, 4},
        {{4, 3, 2, 1}, 2.5, 1, 4},
        {{0.5, 0.1}, 0.3, 0.1, 0.5},
        // 11 ratios: p10 at index 1, p90 at index 9.
        {{10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, 5, 1, 9},
        // 6 ratios: p10 at round(0.5) = 1 (halves away from zero), p90 at round(4.5) = 5.
        {{6, 1, 5, 2, 4, 3}, 3.5, 2, 6},
    };
    for (const RatioCase& c : cases) {
        std::vector<PerfRow> rows;
        for (double ratio : c.ratios)
            rows.push_back(dictation("tiny", "cpu", 2, 2 * ratio));
        const std::vector<SpeedSummary> summaries = summarise_speeds(rows);
        ASSERT_EQ(summaries.size(), 1u);
        EXPECT_DOUBLE_EQ(summaries[0].median, c.median);
        EXPECT_DOUBLE_EQ(summaries[0].p10, c.p10);
        EXPECT_DOUBLE_EQ(summaries[0].p90, c.p90);
        EXPECT_EQ(summaries[0].count, c.ratios.size());
    }
}

// Slow, the two equal models and fast have ratios 2.0, 0.5, 0.5 and 0.1. The large-v3 rows also
// have ratio 1 / 2 = 0.5, so three configurations tie. They fall in label order: "a-equal · CPU",
// "b-equal · CPU", "large-v3 · GPU".
TEST(Summaries, FastestFirstEqualMediansInLabelOrderDevicesMerged)
{
    std::vector<PerfRow> rows;
    add_dictations(rows, "slow", 10, 2.0);
    add_dictations(rows, "b-equal", 10, 0.5);
    add_dictations(rows, "a-equal", 2, 0.5);
    add_dictations(rows, "fast", 2, 0.1);
    // "cuda" and "GPU" are one configuration; the first row names the device.
    rows.push_back(dictation("large-v3", "GPU", 2, 1));
    // This cuda row joins the GPU row above into one configuration with a count of 2.
    rows.push_back(dictation("large-v3", "cuda", 2, 1));
    std::vector<std::string> models;
    const std::vector<SpeedSummary> summaries = summarise_speeds(rows);
    for (const SpeedSummary& summary : summaries)
        models.push_back(summary.model);
    // The two 0.5 models sit in label order even though a-equal has 2 rows and b-equal has 10.
    EXPECT_EQ(models, (std::vector<std::string>{"fast", "a-equal", "b-equal", "large-v3", "slow"}));
    EXPECT_EQ(summaries[3].device, "GPU");
    EXPECT_EQ(summaries[3].count, 2u);
    // The fastest row with enough data is the third.
    EXPECT_EQ(fastest_configuration(summaries), 2u);
    // Fast and a-equal each have only 2 rows, so neither has enough data. The result is
    // std::nullopt rather than an index.
    EXPECT_EQ(fastest_configuration({summaries[0], summaries[1]}), std::nullopt);
}

// ---------------------------------------------------------------------------
// Trend lines

std::vector<ChartPoint> points_of(std::initializer_list<ChartPoint> points)
{
    // Turns a braced list into a vector so each table row below can hold a point list directly.
    return points;
}

// Each case's expected numbers follow the procedure written out in `fit_by_sorting` below. In the
// third case, all pair slopes are 1 and every residual is −0.9. The negative intercept triggers
// the fallback: the median of the ratios 0.1, 0.55 and 0.7 is 0.55, with intercept 0. These short
// inputs never have enough data.
TEST(LineFit, TheilSenAndTheOriginFallback)
{
    struct FitCase {
        const char* name;
        std::vector<ChartPoint> points;
        double slope, intercept_s;
        bool has_spread;
    };
    // In the outlier case, the residuals from slope 0.1 are 1, 1, 8.7, 1 and 1, so their median is
    // exactly 1.
    const FitCase cases[] = {
        {"through the origin", points_of({{1, 1}, {2, 2}, {3, 3}}), 1, 0, true},
        {"with a start-up time", points_of({{1, 0.5}, {2, 0.6}, {3, 0.7}}), 0.1, 0.4, true},
        {"negative intercept refits through the origin", points_of({{1, 0.1}, {2, 1.1}, {3, 2.1}}), 0.55, 0, true},
        {"all clips one length", points_of({{5, 1}, {5, 2}, {5, 3}}), 0, 0, false},
        {"an outlier does not move the line", points_of({{1, 1.1}, {2, 1.2}, {3, 9}, {4, 1.4}, {5, 1.5}}), 0.1, 1, true},
    };
    for (const FitCase& c : cases) {
        SCOPED_TRACE(c.name);
        const LineFit fit = fit_line(c.points);
        EXPECT_NEAR(fit.slope, c.slope, 1e-12);
        EXPECT_NEAR(fit.intercept_s, c.intercept_s, 1e-12);
        EXPECT_EQ(fit.has_spread, c.has_spread);
        EXPECT_FALSE(fit.enough_data);
    }

    std::vector<PerfRow> rows;
    for (auto [audio, proc] : {std::pair{1.0, 0.5}, {2.0, 0.6}, {3.0, 0.7}})
        rows.push_back(dictation("tiny", "cpu", audio, proc));
    const ChartData data = build_chart_data(rows);
    ASSERT_EQ(data.series.size(), 1u);
    // The series reports the intercept in milliseconds: the 0.4 s start-up time becomes 400.
    EXPECT_NEAR(data.series[0].intercept_ms, 400, 1e-9);
    rows = {dictation("tiny", "cpu", 1, 0.1), dictation("tiny", "cpu", 2, 1.1), dictation("tiny", "cpu", 3, 2.1)};
    // The chart series keeps the origin fallback's zero intercept.
    EXPECT_EQ(build_chart_data(rows).series.at(0).intercept_ms, 0);
}

TEST(LineFit, SubsampleKeepsEveryStepthPoint)
{
    // The odd positions lie far off the line: with a step of 2 they are
    // never looked at, and the fit is exact.
    std::vector<ChartPoint> points;
    for (int index = 0; index < 3000; ++index) {
        const double length = 1 + index * 0.01;
        // The odd indices all sit at 50 s, far above the line.
        points.push_back({length, index % 2 == 0 ? 0.2 + 0.3 * length : 50.0});
    }
    // An exact fit to the even points shows that none of the odd ones took part. The 3000 points
    // are also enough for `enough_data` to be true.
    LineFit fit = fit_line(points);
    EXPECT_NEAR(fit.slope, 0.3, 1e-9);
    EXPECT_NEAR(fit.intercept_s, 0.2, 1e-9);
    EXPECT_TRUE(fit.enough_data);

    // 1500 points are all kept, so there half of them pull the line.
    points.resize(1500);
    // The combined error in slope and intercept must exceed 0.1, which shows the odd points now
    // move the fit.
    fit = fit_line(points);
    EXPECT_GT(std::abs(fit.slope - 0.3) + std::abs(fit.intercept_s - 0.2), 0.1);
}

// The fit as written out plainly: every pair slope stored and sorted.
LineFit fit_by_sorting(const std::vector<ChartPoint>& points)
{
    // Takes its vector by value, so sorting never reorders the caller's data. Odd counts give the
    // middle element and even counts average the two middle elements.
    auto sorted_median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        const std::size_t n = values.size();
        return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    };
    // Stores all n(n − 1) / 2 pair slopes, so memory grows with the square of the point count.
    std::vector<double> slopes;
    for (std::size_t i = 0; i < points.size(); ++i)
        for (std::size_t j = i + 1; j < points.size(); ++j) {
            const double dx = points[j].audio_s - points[i].audio_s;
            // Pairs whose lengths differ by at most 1e-9 give no slope. If every pair is skipped,
            // the default LineFit is returned.
            if (std::abs(dx) > 1e-9)
                slopes.push_back((points[j].proc_s - points[i].proc_s) / dx);
        }
    LineFit fit;
    if (slopes.empty())
        return fit;
    fit.slope = sorted_median(slopes);
    // The intercept starts as NaN. If the median slope is NaN, for example the average of +inf and
    // -inf, the residual step is skipped and NaN carries on to the check below.
    double intercept = NAN;
    if (!std::isnan(fit.slope)) {
        std::vector<double> residuals;
        for (const ChartPoint& point : points)
            residuals.push_back(point.proc_s - fit.slope * point.audio_s);
        intercept = sorted_median(residuals);
    }
    // This is written as !(intercept >= 0) so that both a negative and a NaN intercept lead to the
    // line through the origin.
    if (!(intercept >= 0)) {
        std::vector<double> ratios;
        for (const ChartPoint& point : points)
            if (point.audio_s > 1e-9)
                ratios.push_back(point.proc_s / point.audio_s);
        // If no clip has a positive length, the pair-slope median stays as the slope, with
        // intercept 0.
        if (!ratios.empty())
            fit.slope = sorted_median(ratios);
        intercept = 0;
    }
    fit.intercept_s = intercept;
    return fit;
}

// `fit_line` must match this reference exactly, in both slope and intercept, on each shape and at
// each size. The only exception is a NaN slope, where the reference's NaN is matched by NaN.
TEST(LineFit, LargeSamplesGiveWhatSortingEverySlopeGives)
{
    // Large samples find the middle slope among few kept ones; these shapes
    // put the middle where that could go wrong: on ties, in a gap between
    // two clusters, among infinite slopes, or where few pairs have a slope.
    struct Shape {
        const char* name;
        std::function<ChartPoint(std::size_t, std::mt19937_64&)> point;
    };
    // Each shape draws one point from its index and the shared generator. The point counts 402 and
    // 701 give 80,601 and 245,350 pairs.
    const Shape shapes[] = {
        {"noisy line",
         [](std::size_t, std::mt19937_64& random) {
             const double length = std::lognormal_distribution<double>{1.5, 0.8}(random);
             return ChartPoint{length, 0.3 + 0.06 * length * std::normal_distribution<double>{1, 0.15}(random)};
         }},
        {"exact line: every slope equal",
         [](std::size_t index, std::mt19937_64&) {
             return ChartPoint{1 + static_cast<double>(index), 0.5 + 0.25 * static_cast<double>(index)};
         }},
        {"lengths on a half-second grid, few processing times",
         [](std::size_t, std::mt19937_64& random) {
             return ChartPoint{0.5 * static_cast<double>(1 + random() % 8), 0.1 * static_cast<double>(random() % 4)};
         }},
        {"two clusters of slopes",
         [](std::size_t index, std::mt19937_64& random) {
             const double length = 1 + std::uniform_real_distribution<double>{0, 30}(random);
             return ChartPoint{length, index % 2 == 0 ? 0.01 * length : 3 * length + 5};
         }},
        {"processing times that overflow a difference",
         [](std::size_t index, std::mt19937_64& random) {
             const double huge = std::numeric_limits<double>::max();
             // Every third point sits at the largest double and the next at its negative, so the
             // difference between them overflows to infinity.
             return ChartPoint{1 + static_cast<double>(random() % 50), index % 3 == 0 ? huge : index % 3 == 1 ? -huge : 1.0};
         }},
        {"almost all clips one length",
         [](std::size_t index, std::mt19937_64& random) {
             // Every 97th clip is 9 s and the rest are 4 s. Only pairs that mix the two lengths
             // give a slope.
             return ChartPoint{index % 97 == 0 ? 9.0 : 4.0, std::uniform_real_distribution<double>{0, 2}(random)};
         }},
        {"wide tails, both signs",
         [](std::size_t, std::mt19937_64& random) {
             return ChartPoint{0.1 + std::abs(std::cauchy_distribution<double>{0, 3}(random)),
                               std::cauchy_distribution<double>{0, 2}(random)};
         }},
        {"lengths as the log writes them, to a ten-thousandth: some the same",
         [](std::size_t, std::mt19937_64& random) {
             // Rounding the lengths to a ten-thousandth makes many of them equal, and such pairs
             // give no slope.
             const double length = std::round(std::lognormal_distribution<double>{0.3, 0.3}(random) * 1e4) / 1e4;
             return ChartPoint{length, std::round((0.2 + 0.1 * length * std::normal_distribution<double>{1, 0.2}(random)) * 1e4) / 1e4};
         }},
        {"every point twice",
         [](std::size_t index, std::mt19937_64& random) {
             // Seeding a fresh generator with index / 2 makes indices 2k and 2k + 1 produce the
             // same point. The shared generator goes unused here.
             std::mt19937_64 same{index / 2};
             static_cast<void>(random);
             const double length = std::uniform_real_distribution<double>{1, 20}(same);
             return ChartPoint{length, 0.4 + 0.05 * length * std::normal_distribution<double>{1, 0.1}(same)};
         }},
        {"falling, far from the origin",
         [](std::size_t, std::mt19937_64& random) {
             const double length = 1e6 + std::uniform_real_distribution<double>{0, 1e4}(random);
             return ChartPoint{length, 5e5 - 0.3 * length + std::normal_distribution<double>{0, 50}(random)};
         }},
        {"a third on one exact line, the rest scattered",
         [](std::size_t index, std::mt19937_64& random) {
             // Lengths are multiples of 1/8, so they are exact in binary. Every third point lies
             // exactly on the slope 0.125.
             const double length = static_cast<double>(1 + random() % 1000) / 8;
             return ChartPoint{length, index % 3 == 0 ? 0.125 * length : std::uniform_real_distribution<double>{0, 30}(random)};
         }},
    };
    // A fixed seed makes each shape's points the same on every run.
    std::mt19937_64 random{5};
    for (const Shape& shape : shapes) {
        // Past the pair count from which the middle slope is bracketed.
        for (std::size_t count : {402u, 701u}) {   // an odd and an even number of pairs
            // Failures name the shape and the point count.
            SCOPED_TRACE(std::string{shape.name} + ", " + std::to_string(count) + " points");
            std::vector<ChartPoint> points;
            for (std::size_t index = 0; index < count; ++index)
                points.push_back(shape.point(index, random));
            const LineFit expected = fit_by_sorting(points);
            const LineFit got = fit_line(points);
            // NaN never equals itself, so a NaN slope only needs to match as NaN.
            if (std::isnan(expected.slope))
                EXPECT_TRUE(std::isnan(got.slope));
            else
                EXPECT_EQ(got.slope, expected.slope);
            // The reference always ends with a number here, either the residual median or 0, so
            // the intercept is compared exactly.
            EXPECT_EQ(got.intercept_s, expected.intercept_s);
        }
    }
}

// A third of the points on one exact line makes many slopes equal to the
// last bit, and at scales far from seconds the middle one sits where
// rounding could tip a pair to either side of it.
TEST(LineFit, ExactLinesAmongScatteredPointsAtAnyScaleGiveWhatSortingGives)
{
    // The fixed seed repeats the same 60 samples on every run.
    std::mt19937_64 random{12345};
    for (int sample = 0; sample < 60; ++sample) {
        // Counts range from 363 to 512 points. The smallest count gives 363 × 362 / 2 = 65,703
        // pairs.
        const std::size_t count = 363 + random() % 150;   // from the pair count that brackets the middle
        // random() % 13 − 6 gives powers of ten from 1e-6 to 1e6. Lengths and times are scaled
        // separately.
        const double length_scale = std::pow(10.0, static_cast<int>(random() % 13) - 6);
        const double time_scale = std::pow(10.0, static_cast<int>(random() % 13) - 6);
        const double slope = std::normal_distribution<double>{0, 1}(random);
        std::vector<ChartPoint> points;
        for (std::size_t index = 0; index < count; ++index) {
            const double length = std::lognormal_distribution<double>{0, 1}(random);
            // Points with an index divisible by 3 lie exactly on slope × length before scaling.
            // The rest get normal noise with a spread of 0.3.
            const double off_line = index % 3 == 0 ? 0 : std::normal_distribution<double>{0, 0.3}(random);
            points.push_back({length * length_scale, (slope * length + off_line) * time_scale});
        }
        SCOPED_TRACE(std::format("sample {}: {} points, lengths x {}, times x {}", sample, count, length_scale, time_scale));
        const LineFit expected = fit_by_sorting(points);
        const LineFit got = fit_line(points);
        EXPECT_EQ(got.slope, expected.slope);
        EXPECT_EQ(got.intercept_s, expected.intercept_s);
        // After the first failing sample the test stops, so the report does not repeat for up to
        // 60 samples.
        if (::testing::Test::HasFailure())
            return;
    }
}

// Models rotate a, b, c across 4500 rows, so each configuration has 1500 points. Each series must
// equal a separate `fit_line` over that configuration's chart points, bit for bit.
TEST(ChartData, LargeConfigurationsFitTheSameAsOneByOne)
{
    // Enough pairs that the fits run on two threads.
    std::vector<PerfRow> rows;
    for (int index = 0; index < 3 * 1500; ++index) {
        // 37 and 1000 share no factor, so each run of 1000 rows uses every length from 1 to 20.98
        // in steps of 0.02 once.
        const double length = 1 + (index * 37 % 1000) * 0.02;
        const char* model = index % 3 == 0 ? "a" : index % 3 == 1 ? "b" : "c";
        // Each model has a base of 0.1, 0.2 or 0.3 s, a slope of 0.05 and up to 0.06 s of periodic
        // offset. That offset leaves the fitted slope close to 0.05.
        rows.push_back(dictation(model, "cpu", length, 0.1 * (index % 3 + 1) + 0.05 * length + (index % 7) * 0.01));
    }
    const ChartData data = build_chart_data(rows);
    ASSERT_EQ(data.series.size(), 3u);
    for (const SpeedSeries& series : data.series) {
        SCOPED_TRACE(series.label);
        // This fits the chart's own point list for the label, so both fits see identical input.
        const LineFit alone = fit_line(data.points.at(series.label));
        EXPECT_EQ(series.slope, alone.slope);
        EXPECT_EQ(series.intercept_s, alone.intercept_s);
        EXPECT_NEAR(series.slope, 0.05, 0.01);
    }
}

// With 99 clips every point is drawn, including a 1e6 s clip, so the cap does not apply below 100
// clips. With 100 clips, one clip is left off the chart: the 100 s one, which belongs to b.
TEST(ChartData, OutlierCapFromOneHundredClips)
{
    auto rows_with_lengths = [](int count) {
        std::vector<PerfRow> rows;
        // Odd lengths go to model a and even lengths to b. With 99 clips, clip 99 is stretched to
        // 1e6 s.
        for (int length = 1; length <= count; ++length)
            rows.push_back(dictation(length % 2 ? "a" : "b", "cpu", count == 99 && length == 99 ? 1e6 : length, 1));
        return rows;
    };
    auto point_count = [](const ChartData& data) {
        std::size_t count = 0;
        for (const auto& [label, points] : data.points)
            count += points.size();
        return count;
    };
    // Sums the points over every configuration.
    const std::vector<PerfRow> ninety_nine = rows_with_lengths(99);
    EXPECT_EQ(point_count(build_chart_data(ninety_nine)), 99u);

    const std::vector<PerfRow> hundred = rows_with_lengths(100);
    const ChartData data = build_chart_data(hundred);
    EXPECT_EQ(point_count(data), 99u);
    // b's last drawn point is 98 s, because the 100 s clip was dropped.
    EXPECT_EQ(data.points.at("b · CPU").back().audio_s, 98);
    EXPECT_EQ(data.points.at("a · CPU").back().audio_s, 99);
    // The left-out clip still counts in the table.
    std::size_t summarised = 0;
    for (const SpeedSummary& summary : summarise_speeds(hundred))
        summarised += summary.count;
    EXPECT_EQ(summarised, 100u);
}

// The points map is ordered by the label's bytes: "B" comes before "a" and "b", and the label
// starting with an escaped byte comes last. Within one label, points keep the order of the log.
TEST(ChartData, PointsKeepLogOrderPerConfiguration)
{
    // b is the only label with two clips of positive length. a's second clip has length 0, and B
    // and the escaped label have one clip each.
    const std::vector<PerfRow> rows{
        dictation("b", "cpu", 3, 0.3), dictation("a", "cpu", 1, 0.1), dictation("b", "cpu", 2, 0.2),
        dictation("a", "cpu", 0, 0.5), dictation("\xc3\xa9", "cpu", 4, 0.4), dictation("B", "cpu", 5, 0.5),
    };
    const ChartData data = build_chart_data(rows);
    std::vector<std::string> labels;
    for (const auto& [label, points] : data.points)
        labels.push_back(label);
    // b's points stay as (3, 0.3) then (2, 0.2), in log order rather than sorted by length.
    EXPECT_EQ(labels, (std::vector<std::string>{"B · CPU", "a · CPU", "b · CPU", "\xc3\xa9 · CPU"}));
    EXPECT_EQ(data.points.at("b · CPU"), (ChartPoints{{3, 0.3}, {2, 0.2}}));
    ASSERT_EQ(data.series.size(), 1u);
    // The single series is b's, coloured by b's third place in label order, not by its place among
    // series.
    EXPECT_EQ(data.series[0].colour, SERIES_PALETTE[2]);
}

// ---------------------------------------------------------------------------
// Chart geometry

ChartData chart_with(double clip_length, double processing_time)
{
    // Uses one configuration with one point, so both axes depend only on these two values.
    ChartData data;
    data.points["a · CPU"] = {{clip_length, processing_time}};
    return data;
}

TEST(ChartGeometry, ClipLengthTicks)
{
    struct TickCase {
        double longest_clip;
        double step;
        std::vector<std::string> labels;
    };
    // Tick labels use "0s" for zero, two decimals below 1 s, one decimal below 10 s and none from
    // 10 s up. For example, 0.2 → "0.20s", 5 → "5.0s" and 10 → "10s".
    const TickCase cases[] = {
        {0.5, 0.2, {"0s", "0.20s", "0.40s", "0.60s", "0.80s", "1.0s"}},
        {40, 10, {"0s", "10s", "20s", "30s", "40s", "50s"}},
        {5, 1, {"0s", "1.0s", "2.0s", "3.0s", "4.0s", "5.0s", "6.0s"}},
        {12, 5, {"0s", "5.0s", "10s", "15s"}},
        {300, 100, {"0s", "100s", "200s", "300s", "400s"}},
    };
    for (const TickCase& c : cases) {
        SCOPED_TRACE(c.longest_clip);
        // The arguments are an 800 × 280 chart with 17-pixel texts. `value()` asserts that the
        // layout exists.
        const ChartLayout layout = chart_layout(chart_with(c.longest_clip, 1), 800, 280, 17, 17).value();
        EXPECT_DOUBLE_EQ(layout.ticks.step, c.step);
        std::vector<std::string> labels;
        for (int index = 0; index <= layout.ticks.count; ++index)
            labels.push_back(tick_label(layout.ticks.at(index)));
        EXPECT_EQ(labels, c.labels);
        // The x axis ends exactly on the last tick.
        EXPECT_DOUBLE_EQ(layout.xmax, layout.ticks.axis_end());
    }
    // A 40 s clip ends the axis at 50, one step of 10 beyond it.
    EXPECT_EQ(chart_layout(chart_with(40, 1), 800, 280, 17, 17).value().xmax, 50);
}

// Clip lengths and processing times near the largest double: the chart
// either places them on finite axes or declines to draw them.
TEST(ChartGeometry, ExtentsThatOverflowCannotBeDrawn)
{
    // A layout that cannot be drawn comes back as std::nullopt rather than as an infinite axis.
    constexpr double LARGEST = std::numeric_limits<double>::max();
    struct OverflowCase {
        const char* name;
        double longest_clip;
        double processing_time;
        bool drawable;
    };
    // A processing time of 1e308 s still fits, but the largest double leaves no room on the y
    // axis.
    const OverflowCase cases[] = {
        {"clip of 1e308 s: the axis ends on 1.2e308", 1e308, 1, true},
        {"clip of 1.65e308 s: 5 % more fits, the axis end does not", 1.65e308, 1, false},
        {"clip of 1.75e308 s: 5 % more overflows", 1.75e308, 1, false},
        {"the largest clip", LARGEST, 1, false},
        {"processing time of 1e308 s", 10, 1e308, true},
        {"the largest processing time", 10, LARGEST, false},
    };
    for (const OverflowCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the presence of a layout is compared with the table; the checks below apply to
        // drawable ones.
        const std::optional<ChartLayout> layout = chart_layout(chart_with(c.longest_clip, c.processing_time), 800, 280, 17, 17);
        ASSERT_EQ(layout.has_value(), c.drawable);
        if (layout) {
            EXPECT_TRUE(std::isfinite(layout->xmax) && std::isfinite(layout->ymax));
            EXPECT_GE(layout->xmax, c.longest_clip);
            EXPECT_LE(layout->ticks.count, 6);
            // The end of the axis maps exactly to the plot's right edge, with no rounding drift at
            // these magnitudes.
            EXPECT_EQ(layout->x(layout->xmax), layout->right());
        }
    }
    // The ticks alone, for axes no data gives.
    for (double xmax : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(xmax);
        // Zero, negative, infinite and NaN axis ends give no ticks.
        EXPECT_FALSE(x_axis_ticks(xmax).has_value());
    }
}

TEST(ChartGeometry, ProcessingTimeAxis)
{
    // A 0.01 s processing time still gets an axis up to 0.1 s.
    const ChartLayout layout = chart_layout(chart_with(2, 0.01), 800, 280, 17, 17).value();
    EXPECT_EQ(layout.ymax, 0.1);
    std::vector<std::string> labels;
    for (int quarter = 0; quarter <= 4; ++quarter)
        labels.push_back(tick_label(layout.y_value(quarter)));
    // The y labels fall on quarters of 0.1 and are shown to two decimals.
    EXPECT_EQ(labels, (std::vector<std::string>{"0s", "0.03s", "0.05s", "0.08s", "0.10s"}));
    // 20 s gives 21 s, which is 5 % more. This and the 0.1 floor above fit ymax = max(0.1, 1.05 ×
    // longest time).
    EXPECT_DOUBLE_EQ(chart_layout(chart_with(2, 20), 800, 280, 17, 17).value().ymax, 21);
    // Empty data gives a 1 s clip extent and a 0.1 s time extent.
    EXPECT_EQ(chart_extents(ChartData{}), (ChartExtents{1, 0.1}));
}

TEST(ChartGeometry, ValuesToPixels)
{
    // 800 × 280 with 17-pixel texts: the plot is 724 × 220 at (60, 14).
    const ChartLayout layout = chart_layout(chart_with(40, 2), 800, 280, 17, 17).value();
    // The margins are 60 px on the left, 16 on the right, 14 on top and 46 on the bottom.
    EXPECT_EQ(layout.width, 724);
    EXPECT_EQ(layout.height, 220);
    // x(v) = 60 + v / 50 × 724 on the 0–50 s axis.
    EXPECT_EQ(layout.x(0), 60);
    EXPECT_EQ(layout.x(50), 784);
    // 25 s is half of 50, so 60 + 362 = 422.
    EXPECT_EQ(layout.x(25), 422);
    // y runs upward: y(v) = 234 − v / ymax × 220.
    EXPECT_EQ(layout.y(0), 234);
    EXPECT_EQ(layout.y(layout.ymax), 14);
    // Half of ymax gives 234 − 110 = 124.
    EXPECT_DOUBLE_EQ(layout.y(layout.ymax / 2), 124);
}

// The expected bounds are consistent with low = 0.7 × the smallest p10 and high = 1.4 × the
// largest p90, taken over the rows with enough data. The row without enough data is ignored even
// though its 0.01 and 9 lie outside the others.
TEST(BarGeometry, ScaleAndPositions)
{
    auto summary = [](double p10, double median, double p90, bool enough) {
        SpeedSummary result;
        result.p10 = p10;
        result.median = median;
        result.p90 = p90;
        result.enough_data = enough;
        return result;
    };
    // From p10 and p90 of the rows with enough data.
    BarScale scale = bar_scale({summary(0.2, 0.3, 0.5, true), summary(0.01, 0.02, 9, false), summary(0.1, 0.4, 2, true)});
    // 0.7 × 0.1 = 0.07 comes from the third row's p10.
    EXPECT_DOUBLE_EQ(scale.low, 0.07);
    EXPECT_DOUBLE_EQ(scale.high, 2.8);
    // The bounds 0.07 and 2.8 enclose a ratio of 1. The second scale, 0.035 to 0.084, does not,
    // and reports false.
    EXPECT_TRUE(scale.spans_real_time());
    // From medians when no row has enough data; tiny ratios floor at 0.05.
    scale = bar_scale({summary(0.001, 0.01, 0.02, false), summary(0.001, 0.02, 0.5, false)});
    // The smaller median, 0.01, is raised to 0.05, and 0.7 × 0.05 = 0.035. The p10 and p90 of
    // these rows play no part.
    EXPECT_DOUBLE_EQ(scale.low, 0.035);
    EXPECT_DOUBLE_EQ(scale.high, 1.4 * 0.06);
    EXPECT_FALSE(scale.spans_real_time());

    // With low 0.1 and high 10, positions are logarithmic, so a ratio of 1 falls in the middle: 80
    // of 160 pixels.
    scale = BarScale{0.1, 10};
    EXPECT_DOUBLE_EQ(bar_position(1, scale, 160), 80);
    EXPECT_DOUBLE_EQ(bar_position(0.1, scale, 160), 0);
    // Ratios below the low end, zero and negative ones included, clamp to 0.
    EXPECT_DOUBLE_EQ(bar_position(0.001, scale, 160), 0);
    // Ratios above the high end clamp to the full width of 160.
    EXPECT_DOUBLE_EQ(bar_position(100, scale, 160), 160);
    EXPECT_DOUBLE_EQ(bar_position(-1, scale, 160), 0);
}

}  // namespace
