#include "speed_analysis.hh"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

namespace murmel {

namespace {

// Fits worth the helper thread: more pair slopes than this in all.
constexpr std::size_t PARALLEL_FIT_PAIRS = 500'000;

// Table and chart worth working out at once, one on the helper thread:
// clips with a length counted, from this many on.
constexpr std::size_t PARALLEL_FIGURES_CLIPS = 10'000;

}  // namespace

void SpeedAnalysis::restart(double cutoff)
{
    cutoff_ = cutoff;
    configurations_.clear();
    index_of_.clear();
    clip_lengths_ = {};
}

std::size_t SpeedAnalysis::configuration_of(const RowConfiguration& names)
{
    std::string label = configuration_label({.model = names.model, .device = names.device});
    auto [found, added] = index_of_.try_emplace(label, configurations_.size());
    if (added)
        configurations_.push_back({.label = std::move(label), .model = names.model, .device = names.device});
    return found->second;
}

void SpeedAnalysis::add(const PerfRows& rows)
{
    // The rows' configurations are looked up by their label once, when
    // their first row counts: one that never counts is never made.
    constexpr std::size_t NOT_YET = std::numeric_limits<std::size_t>::max();
    auto counts = [this](const InternedRow& row) { return row.t >= cutoff_ && row.audio_s && *row.audio_s > 0; };
    // Counted first, the lists grow once instead of copying themselves
    // over and over on a large log.
    std::vector<std::size_t> added(rows.configurations.size());
    std::size_t added_in_all = 0;
    for (const InternedRow& row : rows.rows)
        if (counts(row)) {
            ++added[row.configuration];
            ++added_in_all;
        }
    clip_lengths_.make_room(added_in_all);
    std::vector<std::size_t> configuration_here(rows.configurations.size(), NOT_YET);
    for (const InternedRow& row : rows.rows) {
        if (!counts(row))
            continue;
        std::size_t& here = configuration_here[row.configuration];
        if (here == NOT_YET) {
            // Its first row names it: two names may share one label.
            here = configuration_of(rows.configurations[row.configuration]);
            Configuration& named = configurations_[here];
            const std::size_t needed = named.points.size() + added[row.configuration];
            if (needed > named.points.capacity())
                named.points.reserve(std::max(needed, 2 * named.points.capacity()));
            named.ratios.make_room(added[row.configuration]);
        }
        Configuration& configuration = configurations_[here];
        configuration.points.push_back({*row.audio_s, row.proc_s});
        configuration.ratios.add(row.proc_s / *row.audio_s);
        clip_lengths_.add(*row.audio_s);
    }
}

SpeedFigures SpeedAnalysis::figures()
{
    // The table ranks each configuration's ratios, the chart caps the clip
    // lengths and copies the points below the cap: neither touches what
    // the other does, so a large log's are worked out on both threads, the
    // chart (about a quarter of the work) with the smaller share of the
    // ranking.
    SpeedFigures figures;
    std::vector<Shown> shown;
    const std::vector<Configuration*> by_label = configurations_by_label();
    std::vector<std::vector<double>> ranked(by_label.size());
    auto rank = [&](std::size_t from, std::size_t to) {
        for (std::size_t number = from; number < to; ++number)
            ranked[number] = ranks_of(*by_label[number]);
    };
    if (clip_lengths_.size() >= PARALLEL_FIGURES_CLIPS) {
        // The chart's thread ranks the configurations up to about a third of the clips.
        std::size_t split = 0;
        for (std::size_t counted = 0;
             split < by_label.size() && 10 * (2 * counted + by_label[split]->points.size()) < 7 * clip_lengths_.size();
             ++split)
            counted += by_label[split]->points.size();
        helper_.run_both(
            [&] {
                shown = chart_points(figures.chart, by_label);
                rank(0, split);
            },
            [&] { rank(split, by_label.size()); });
    } else {
        shown = chart_points(figures.chart, by_label);
        rank(0, by_label.size());
    }
    figures.summaries = summaries(by_label, ranked);
    add_lines(figures.chart, shown);
    return figures;
}

std::vector<SpeedAnalysis::Configuration*> SpeedAnalysis::configurations_by_label()
{
    std::vector<Configuration*> by_label;
    for (Configuration& configuration : configurations_)
        by_label.push_back(&configuration);
    std::ranges::sort(by_label, {}, [](const Configuration* each) -> const std::string& { return each->label; });
    return by_label;
}

std::vector<double> SpeedAnalysis::ranks_of(Configuration& configuration)
{
    const std::size_t n = configuration.points.size();
    if (n <= 1)
        return {};
    // The median of an even count is the mean of the middle two.
    return configuration.ratios.at_ranks({quantile_index(n, 0.1), (n - 1) / 2, n / 2, quantile_index(n, 0.9)});
}

std::vector<SpeedSummary> SpeedAnalysis::summaries(const std::vector<Configuration*>& by_label,
                                                   const std::vector<std::vector<double>>& ranked)
{
    std::vector<SpeedSummary> summaries;
    for (std::size_t number = 0; number < by_label.size(); ++number) {
        const Configuration& configuration = *by_label[number];
        const std::size_t n = configuration.points.size();
        if (n <= 1)
            continue;   // its colour stays used up
        const std::vector<double>& ranks = ranked[number];
        summaries.push_back({
            .model = configuration.model.value_or("?"),
            .device = configuration.device.value_or("?"),
            .median = n % 2 == 1 ? ranks[2] : (ranks[1] + ranks[2]) / 2,
            .p10 = ranks[0],
            .p90 = ranks[3],
            .count = n,
            .colour = SERIES_PALETTE[number % SERIES_PALETTE.size()],
            .enough_data = n >= ENOUGH_DATA_COUNT,
        });
    }
    std::ranges::stable_sort(summaries, {}, &SpeedSummary::median);
    return summaries;
}

std::vector<SpeedAnalysis::Shown> SpeedAnalysis::chart_points(ChartData& data,
                                                                const std::vector<Configuration*>& by_label)
{
    // Clips beyond the 99th percentile are left out once there are 100.
    const double cap = clip_lengths_.size() >= 100 ? clip_lengths_.at_rank(quantile_index(clip_lengths_.size(), 0.99))
                                                    : std::numeric_limits<double>::max();
    std::vector<Shown> shown;
    // Numbered as the table numbers them: a configuration with all its
    // clips above the cap keeps its colour used up.
    for (std::size_t number = 0; number < by_label.size(); ++number) {
        Configuration* configuration = by_label[number];
        ChartPoints points;
        points.reserve(configuration->points.size());
        std::ranges::copy_if(configuration->points, std::back_inserter(points),
                             [cap](const ChartPoint& point) { return point.audio_s <= cap; });
        if (points.empty())
            continue;
        auto placed = data.points.emplace_hint(data.points.end(), configuration->label, std::move(points));
        shown.push_back({configuration, &placed->second, SERIES_PALETTE[number % SERIES_PALETTE.size()]});
    }
    return shown;
}

void SpeedAnalysis::add_lines(ChartData& data, const std::vector<Shown>& shown)
{
    // A line depends on its sample alone, and most new dictations leave a
    // large configuration's sample as it was: only changed samples are fitted.
    std::vector<const Shown*> refits;
    std::size_t pairs = 0;
    for (const Shown& each : shown) {
        if (each.points->size() < 2)
            continue;   // a single point keeps its colour used up
        std::vector<ChartPoint> sample = fit_sample(*each.points);
        if (sample != each.configuration->fitted_sample) {
            each.configuration->fitted_sample = std::move(sample);
            pairs += each.configuration->fitted_sample.size() * each.configuration->fitted_sample.size() / 2;
            refits.push_back(&each);
        }
    }
    auto refit = [](const Shown& each, FitScratch& storage) {
        each.configuration->fit = fit_sampled_line(each.configuration->fitted_sample, storage);
    };
    if (refits.size() < 2 || pairs < PARALLEL_FIT_PAIRS) {
        for (const Shown* each : refits)
            refit(*each, fit_scratch_[0]);
    } else {
        helper_.run_both(
            [&] {
                for (std::size_t index = 0; index < refits.size(); index += 2)
                    refit(*refits[index], fit_scratch_[0]);
            },
            [&] {
                for (std::size_t index = 1; index < refits.size(); index += 2)
                    refit(*refits[index], fit_scratch_[1]);
            });
    }

    for (const Shown& each : shown) {
        if (each.points->size() < 2)
            continue;
        const LineFit& fit = each.configuration->fit;
        const double intercept_ms = fit.intercept_s * 1000;
        data.series.push_back({
            .label = each.configuration->label,
            .intercept_s = fit.intercept_s,
            .intercept_ms = intercept_ms > 0 ? intercept_ms : 0,
            .slope = fit.slope,
            .colour = each.colour,
            .enough_data = each.points->size() >= ENOUGH_DATA_COUNT,
            .has_spread = has_spread(*each.points),
        });
    }
}

}  // namespace murmel
