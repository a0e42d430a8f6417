#include "stats.hh"

#include "helper_thread.hh"
#include "translation.hh"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <unordered_map>
#include <utility>

namespace murmel {

namespace {

constexpr std::size_t MAX_FIT_POINTS = 1500;
constexpr double SAME_LENGTH = 1e-9;   // clip lengths closer than this are equal
constexpr std::size_t PARALLEL_FIT_PAIRS = 500'000;


struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// The rows with a positive clip length, by configuration: one pass over
// the rows gathers all either computation needs.
struct Configuration {
    std::string label;
    const PerfRow* first = nullptr;
    ChartPoints points;   // (audio_s, proc_s) in row order
};

bool has_clip(const PerfRow& row)
{
    return row.audio_s && *row.audio_s > 0;
}

void append_label(std::string& label, const PerfRow& row)
{
    label.append(row.model ? std::string_view{*row.model} : "?");
    label.append(" · ");
    label.append(row.device ? device_display_name(*row.device) : "?");
}

// The model and device texts of rows seen before, with their configuration.
struct KnownTexts {
    const std::optional<std::string>* model;
    const std::optional<std::string>* device;
    std::size_t configuration;
};

// Logs hold few distinct model and device texts; past this many the
// lookup goes by label alone.
constexpr std::size_t MAX_KNOWN_TEXTS = 32;

// Configurations in label order (byte-wise, as std::string compares).
std::vector<Configuration> group_by_configuration(const std::vector<PerfRow>& rows)
{
    std::vector<Configuration> configurations;
    std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> index_of;
    std::vector<KnownTexts> known;
    std::size_t last_seen = 0;
    std::string label;
    for (const PerfRow& row : rows) {
        if (!has_clip(row))
            continue;
        // Comparing two short texts is cheaper than making the label.
        auto same_texts = [&row](const KnownTexts& texts) { return *texts.model == row.model && *texts.device == row.device; };
        // Logs come in runs of one configuration: try the last one first.
        if (last_seen < known.size() && same_texts(known[last_seen])) {
            configurations[known[last_seen].configuration].points.push_back({*row.audio_s, row.proc_s});
            continue;
        }
        auto seen = std::find_if(known.begin(), known.end(), same_texts);
        if (seen != known.end()) {
            last_seen = static_cast<std::size_t>(seen - known.begin());
            configurations[seen->configuration].points.push_back({*row.audio_s, row.proc_s});
            continue;
        }
        label.clear();
        append_label(label, row);
        auto found = index_of.find(std::string_view{label});
        if (found == index_of.end()) {
            found = index_of.emplace(label, configurations.size()).first;
            configurations.push_back({label, &row, {}});
        }
        configurations[found->second].points.push_back({*row.audio_s, row.proc_s});
        if (known.size() < MAX_KNOWN_TEXTS)
            known.push_back({&row.model, &row.device, found->second});
    }
    std::sort(configurations.begin(), configurations.end(),
              [](const Configuration& a, const Configuration& b) { return a.label < b.label; });
    return configurations;
}

// The median, leaving `values` partitioned around its middle: a selection
// instead of a sort, with the same result.
double median_in_place(std::span<double> values)
{
    const std::size_t middle = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + middle, values.end());
    const double upper = values[middle];
    if (values.size() % 2 == 1)
        return upper;
    const double lower = *std::max_element(values.begin(), values.begin() + middle);
    return (lower + upper) / 2;
}

// Doubles as unsigned integers in the same order (NaN aside; -0 sorts just
// before +0).
std::uint64_t order_key(double value)
{
    const auto bits = std::bit_cast<std::uint64_t>(value);
    return bits >> 63 ? ~bits : bits | (std::uint64_t{1} << 63);
}

// Medians of large lists go by the top 16 bits of the order key first: one
// counting pass finds the bucket that holds the middle, and only that
// bucket (a few percent of the values, typically) is searched further.
constexpr std::size_t BUCKET_MEDIAN_FROM = 4096;
constexpr int BUCKET_SHIFT = 48;

double median_by_buckets(std::span<const double> values, LargeVector<double>& scratch)
{
    auto bucket_of = [](double value) { return static_cast<std::size_t>(order_key(value) >> BUCKET_SHIFT); };
    std::vector<std::uint32_t> counts(std::size_t{1} << (64 - BUCKET_SHIFT));
    for (double value : values)
        ++counts[bucket_of(value)];

    const std::size_t upper_rank = values.size() / 2;
    const std::size_t lower_rank = values.size() % 2 == 1 ? upper_rank : upper_rank - 1;
    std::size_t before_lower = 0;
    std::size_t lower_bucket = 0;
    while (before_lower + counts[lower_bucket] <= lower_rank)
        before_lower += counts[lower_bucket++];
    std::size_t upper_bucket = lower_bucket;
    if (before_lower + counts[lower_bucket] <= upper_rank)
        for (++upper_bucket; counts[upper_bucket] == 0;)
            ++upper_bucket;

    if (lower_bucket != upper_bucket) {
        // The middle two straddle buckets: the largest of one, the smallest of the next.
        double lower = -std::numeric_limits<double>::infinity();
        double upper = std::numeric_limits<double>::infinity();
        for (double value : values) {
            const std::size_t bucket = bucket_of(value);
            if (bucket == lower_bucket)
                lower = std::max(lower, value);
            else if (bucket == upper_bucket)
                upper = std::min(upper, value);
        }
        return (lower + upper) / 2;
    }
    scratch.clear();
    scratch.reserve(counts[lower_bucket]);
    for (double value : values)
        if (bucket_of(value) == lower_bucket)
            scratch.push_back(value);
    const auto upper = scratch.begin() + static_cast<std::ptrdiff_t>(upper_rank - before_lower);
    std::nth_element(scratch.begin(), upper, scratch.end());
    if (lower_rank == upper_rank)
        return *upper;
    return (*std::max_element(scratch.begin(), upper) + *upper) / 2;
}

// The element that would stand at `index` after sorting `values`, which
// median_in_place has partitioned already.
double select_after_median(std::span<double> values, std::size_t index)
{
    const std::size_t middle = values.size() / 2;
    if (index == middle)
        return values[middle];
    auto begin = index < middle ? values.begin() : values.begin() + middle + 1;
    auto end = index < middle ? values.begin() + middle : values.end();
    std::nth_element(begin, values.begin() + index, end);
    return values[index];
}

// The slope between two kept points with clip lengths more than SAME_LENGTH
// apart. Written once, so that every pass over the pairs sees the same
// values (a - b is -(b - a) exactly, so the order of the two does not
// matter either).
double pair_slope(double x_from, double y_from, double x_to, double y_to)
{
    return (y_to - y_from) / (x_to - x_from);
}

bool distinct_lengths(double x_from, double x_to)
{
    return std::abs(x_to - x_from) > SAME_LENGTH;
}

// Every pair slope, stored: for samples too small for the bracket below to pay.
std::optional<double> pair_slopes_median_by_storing(std::span<const ChartPoint> kept, FitScratch& scratch)
{
    LargeVector<double>& slopes = scratch.slopes;
    const std::size_t m = kept.size();
    slopes.clear();
    slopes.reserve(m * m / 2);
    for (std::size_t i = 0; i < m; ++i) {
        const ChartPoint a = kept[i];
        for (std::size_t j = i + 1; j < m; ++j)
            if (distinct_lengths(a.audio_s, kept[j].audio_s))
                slopes.push_back(pair_slope(a.audio_s, a.proc_s, kept[j].audio_s, kept[j].proc_s));
    }
    if (slopes.empty())
        return std::nullopt;
    return slopes.size() < BUCKET_MEDIAN_FROM ? median_in_place(slopes) : median_by_buckets(slopes, scratch.bucket);
}

// Where the pair slopes fall against a bracket [low, high] around their
// median: how many have a slope, how many lie below the bracket, and those
// inside it (its ends included), kept.
struct SlopeTally {
    std::size_t distinct = 0;   // pairs with a slope
    std::size_t below = 0;
    std::size_t inside = 0;
};

// Pairs two at a time in the baseline's vector registers.
using Lanes = double __attribute__((vector_size(16)));
using LaneMasks = std::int64_t __attribute__((vector_size(16)));
constexpr std::size_t LANES = 2;

// False when more slopes fall inside than `inside` has room for. The
// points' coordinates are finite, so no slope is NaN.
bool tally_pair_slopes(std::span<const double> xs, std::span<const double> ys, double low, double high,
                       std::span<double> inside, SlopeTally& tally)
{
    const std::size_t m = xs.size();
    LaneMasks distinct{}, below{};
    std::size_t kept = 0;
    for (std::size_t i = 0; i + 1 < m; ++i) {
        const double xi = xs[i];
        const double yi = ys[i];
        const std::size_t count = m - i - 1;
        if (kept + count > inside.size())
            return false;
        const double* x = xs.data() + i + 1;
        const double* y = ys.data() + i + 1;
        double* into = inside.data();
        std::size_t k = 0;
        for (; k + LANES <= count; k += LANES) {
            Lanes x2, y2;
            std::memcpy(&x2, x + k, sizeof x2);
            std::memcpy(&y2, y + k, sizeof y2);
            const Lanes dx = x2 - xi;
            const Lanes slope = (y2 - yi) / dx;
            const LaneMasks valid = (dx > SAME_LENGTH) | (dx < -SAME_LENGTH);
            const LaneMasks is_inside = valid & (slope >= low) & (slope <= high);
            distinct -= valid;
            below -= valid & (slope < low);
            into[kept] = slope[0];
            kept += static_cast<std::size_t>(-is_inside[0]);
            into[kept] = slope[1];
            kept += static_cast<std::size_t>(-is_inside[1]);
        }
        for (; k < count; ++k) {
            if (!distinct_lengths(xi, x[k]))
                continue;
            const double slope = pair_slope(xi, yi, x[k], y[k]);
            ++tally.distinct;
            tally.below += slope < low;
            into[kept] = slope;
            kept += slope >= low && slope <= high;
        }
    }
    for (std::size_t lane = 0; lane < LANES; ++lane) {
        tally.distinct += static_cast<std::size_t>(distinct[lane]);
        tally.below += static_cast<std::size_t>(below[lane]);
    }
    tally.inside = kept;
    return true;
}

// How far outside the bracket the orders are taken, of its larger end; the
// magnitudes the tally by orders takes on; the close pairs it tells one by
// one before it leaves a sample to tally_pair_slopes.
constexpr double ORDER_MARGIN = 0x1p-20;
constexpr double MODERATE = 0x1p500;
constexpr std::size_t MOST_CLOSE_PAIRS_PER_POINT = 4;

// Each point's place in the order of `keys`, ties by `then`: distinct
// places, one per point.
std::vector<std::uint32_t> places_by(std::span<const double> keys, std::span<const std::uint32_t> then)
{
    // Sorted as plain pairs, which compares faster than looking both up.
    std::vector<std::pair<double, std::uint32_t>> order(keys.size());
    std::vector<std::uint32_t> point_at(keys.size());
    for (std::uint32_t point = 0; point < keys.size(); ++point) {
        order[point] = {keys[point], then[point]};
        point_at[then[point]] = point;
    }
    std::ranges::sort(order);
    std::vector<std::uint32_t> places(keys.size());
    for (std::uint32_t place = 0; place < order.size(); ++place)
        places[point_at[order[place].second]] = place;
    return places;
}

// The points ordered by `place`, from the order they come in: a merge sort
// that hands `passed(earlier, point)` the points that came before `point`
// and that it moves ahead of.
template<typename Passed>
std::vector<std::uint32_t> merge_by_place(std::vector<std::uint32_t> points, std::span<const std::uint32_t> place,
                                          Passed&& passed)
{
    const std::size_t n = points.size();
    std::vector<std::uint32_t> merged(n);
    for (std::size_t width = 1; width < n; width *= 2) {
        for (std::size_t begin = 0; begin < n; begin += 2 * width) {
            const std::size_t middle = std::min(begin + width, n);
            const std::size_t end = std::min(begin + 2 * width, n);
            std::size_t left = begin, right = middle, out = begin;
            while (left < middle && right < end) {
                if (place[points[right]] < place[points[left]]) {
                    passed(std::span<const std::uint32_t>{points.data() + left, middle - left}, points[right]);
                    merged[out++] = points[right++];
                } else {
                    merged[out++] = points[left++];
                }
            }
            while (left < middle)
                merged[out++] = points[left++];
            while (right < end)
                merged[out++] = points[right++];
        }
        points.swap(merged);
    }
    return points;
}

// Along a line of slope c, a point's offset y - c·x orders the points, and
// two points change places between the orders at c = a and at c = b
// exactly when the slope between them lies between a and b. So the pairs
// with a slope below a are those that the order at a puts the other way
// round from their clip lengths, counted by merging, and those with a slope
// between a and b are those that the orders at a and b put the other way
// round from each other, listed by merging: some m log m steps and the
// pairs listed, where visiting every pair takes m² / 2. a and b lie just
// outside [low, high], by a margin far wider than what rounding can move
// an offset over clip lengths at least `close` apart, so such pairs sorted
// below a or above b surely have slopes below low or above high. The
// closer pairs (among them those without a slope) and the listed ones are
// divided as pair_slope does and told by that slope, so the tally is the
// one tally_pair_slopes gives. False for many close pairs (clip lengths on
// a coarse grid), for values beyond the moderate range and when `inside`
// has no room: tally_pair_slopes then tells every pair.
bool tally_pair_slopes_by_orders(std::span<const double> xs, std::span<const double> ys, double low, double high,
                                 std::span<double> inside, SlopeTally& tally)
{
    const std::size_t m = xs.size();
    const double steepest = std::max(std::abs(low), std::abs(high));
    const double margin = steepest * ORDER_MARGIN;
    const auto moderate = [](double value) { return std::abs(value) <= MODERATE; };
    if (!(margin > 0) || !(steepest <= MODERATE) || steepest < 1 / MODERATE || !std::ranges::all_of(xs, moderate)
        || !std::ranges::all_of(ys, moderate) || m >= std::numeric_limits<std::uint32_t>::max())
        return false;
    const double a = low - margin;
    const double b = high + margin;
    // An offset is off by a few roundings of its terms' size at most.
    double largest = 1 / MODERATE;
    for (std::size_t k = 0; k < m; ++k)
        largest = std::max(largest, std::abs(ys[k]) + 2 * steepest * std::abs(xs[k]));
    const double close = std::max(2 * SAME_LENGTH, 64 * std::numeric_limits<double>::epsilon() * largest / margin);

    std::vector<std::uint32_t> by_index(m);
    std::iota(by_index.begin(), by_index.end(), 0u);
    const std::vector<std::uint32_t> x_place = places_by(xs, by_index);
    // The points' places along a line of `slope`, ties in clip-length order.
    std::vector<double> offsets(m);
    auto places_along = [&](double slope) {
        for (std::size_t k = 0; k < m; ++k)
            offsets[k] = ys[k] - slope * xs[k];
        return places_by(offsets, x_place);
    };
    const std::vector<std::uint32_t> a_place = places_along(a);
    const std::vector<std::uint32_t> b_place = places_along(b);
    std::vector<std::uint32_t> by_x(m);
    for (std::uint32_t k = 0; k < m; ++k)
        by_x[x_place[k]] = k;

    // The pairs with clip lengths closer than `close`, told one by one; the
    // counts below leave them out again.
    std::size_t kept = 0;
    std::size_t close_pairs = 0;
    std::size_t close_below_a = 0;
    auto tell = [&](std::uint32_t p, std::uint32_t q) {
        const double slope = pair_slope(xs[p], ys[p], xs[q], ys[q]);
        tally.below += slope < low;
        inside[kept] = slope;
        kept += slope >= low && slope <= high;
    };
    for (std::size_t from = 0; from < m; ++from) {
        const std::uint32_t p = by_x[from];
        for (std::size_t to = from + 1; to < m && xs[by_x[to]] - xs[p] < close; ++to) {
            const std::uint32_t q = by_x[to];
            if (++close_pairs > MOST_CLOSE_PAIRS_PER_POINT * m + 1024 || kept >= inside.size())
                return false;
            close_below_a += a_place[q] < a_place[p];
            if (!distinct_lengths(xs[p], xs[q]))
                continue;
            ++tally.distinct;
            tell(p, q);
        }
    }

    // Below a: turned round between the clip lengths' order and a's.
    std::size_t below_a = 0;
    const std::vector<std::uint32_t> by_a = merge_by_place(by_x, a_place,
        [&below_a](std::span<const std::uint32_t> earlier, std::uint32_t) { below_a += earlier.size(); });
    // Between a and b: turned round between a's order and b's.
    bool room = true;
    merge_by_place(by_a, b_place, [&](std::span<const std::uint32_t> earlier, std::uint32_t point) {
        for (std::uint32_t other : earlier) {
            if (std::abs(xs[point] - xs[other]) < close)
                continue;   // told above
            if (kept >= inside.size()) {
                room = false;
                return;
            }
            tell(other, point);
        }
    });
    if (!room)
        return false;
    tally.distinct += m * (m - 1) / 2 - close_pairs;
    tally.below += below_a - close_below_a;
    tally.inside = kept;
    return true;
}

// Below this many pairs, storing every slope costs less than a bracket.
constexpr std::size_t BRACKET_FROM_PAIRS = 1 << 16;
constexpr std::size_t BRACKET_SAMPLE = 1 << 14;
// Ranks of the sample on either side of its middle: four standard
// deviations of where the whole list's median falls in it.
constexpr std::size_t BRACKET_REACH = 256;

// A fixed sequence of pairs: the bracket's sample needs no randomness, only
// spread, and the same points always cost the same.
std::uint64_t next_mixed(std::uint64_t& state)
{
    std::uint64_t z = (state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

// A place in [0, count) from 64 mixed bits, for a count below 2^32 (a fit
// keeps at most MAX_FIT_POINTS): a multiplication, where the remainder of a
// division took longer than the rest of a sampled pair.
std::size_t below(std::uint64_t bits, std::size_t count)
{
    return static_cast<std::size_t>(((bits >> 32) * static_cast<std::uint64_t>(count)) >> 32);
}

// The median of all pair slopes without storing them: a sample of pairs
// brackets the median, one pass counts the slopes on either side and keeps
// only the few inside, and the median is selected among those. A bracket
// that missed (rare) or held too many, few pairs with a slope, or points
// that are not finite fall back to storing every slope; either way the
// result is the one sorting would give.
std::optional<double> pair_slopes_median(std::span<const ChartPoint> kept, FitScratch& scratch)
{
    const std::size_t m = kept.size();
    const std::size_t pairs = m * (m - std::min<std::size_t>(m, 1)) / 2;
    const auto finite = [](const ChartPoint& point) { return std::isfinite(point.audio_s) && std::isfinite(point.proc_s); };
    if (pairs < BRACKET_FROM_PAIRS || !std::ranges::all_of(kept, finite))
        return pair_slopes_median_by_storing(kept, scratch);

    LargeVector<double>& sample = scratch.slopes;
    sample.clear();
    std::uint64_t state = m;
    for (std::size_t attempt = 0; attempt < 4 * BRACKET_SAMPLE && sample.size() < BRACKET_SAMPLE; ++attempt) {
        const std::size_t i = below(next_mixed(state), m);
        const std::size_t j = below(next_mixed(state), m);
        if (i != j && distinct_lengths(kept[i].audio_s, kept[j].audio_s))
            sample.push_back(pair_slope(kept[i].audio_s, kept[i].proc_s, kept[j].audio_s, kept[j].proc_s));
    }
    if (sample.size() < BRACKET_SAMPLE)
        return pair_slopes_median_by_storing(kept, scratch);
    const auto at = [&sample](std::size_t index) { return sample.begin() + static_cast<std::ptrdiff_t>(index); };
    std::nth_element(sample.begin(), at(BRACKET_SAMPLE / 2 - BRACKET_REACH), sample.end());
    const double low = *at(BRACKET_SAMPLE / 2 - BRACKET_REACH);
    std::nth_element(at(BRACKET_SAMPLE / 2 - BRACKET_REACH), at(BRACKET_SAMPLE / 2 + BRACKET_REACH), sample.end());
    const double high = *at(BRACKET_SAMPLE / 2 + BRACKET_REACH);

    std::vector<double> xs(m);
    std::vector<double> ys(m);
    for (std::size_t index = 0; index < m; ++index) {
        xs[index] = kept[index].audio_s;
        ys[index] = kept[index].proc_s;
    }
    LargeVector<double>& inside = scratch.bucket;
    inside.resize(std::max(inside.size(), pairs / 8 + m));
    SlopeTally tally;
    if (!tally_pair_slopes_by_orders(xs, ys, low, high, inside, tally)) {
        tally = {};
        if (!tally_pair_slopes(xs, ys, low, high, inside, tally))
            return pair_slopes_median_by_storing(kept, scratch);
    }

    const std::size_t upper_rank = tally.distinct / 2;
    const std::size_t lower_rank = tally.distinct % 2 == 1 ? upper_rank : upper_rank - 1;
    if (lower_rank < tally.below || upper_rank >= tally.below + tally.inside)
        return pair_slopes_median_by_storing(kept, scratch);   // the bracket missed the middle
    const std::span<double> between{inside.data(), tally.inside};
    const auto upper = between.begin() + static_cast<std::ptrdiff_t>(upper_rank - tally.below);
    std::nth_element(between.begin(), upper, between.end());
    if (lower_rank == upper_rank)
        return *upper;
    // The selection leaves the smaller ones before the upper middle.
    return (*std::max_element(between.begin(), upper) + *upper) / 2;
}

// Runs `fit` (item, scratch) on every item, half of them on the helper
// thread when there are enough pair slopes to be worth it: the fits share
// nothing.
template<typename Item, typename Fit>
void fit_in_parallel(std::vector<Item>& items, HelperThread& helper, Fit fit)
{
    std::size_t pairs = 0;
    for (const Item& item : items) {
        const std::size_t kept = std::min(item.points->size(), MAX_FIT_POINTS);
        pairs += kept * kept / 2;
    }
    FitScratch scratch;
    if (items.size() < 2 || pairs < PARALLEL_FIT_PAIRS) {
        for (Item& item : items)
            fit(item, scratch);
        return;
    }
    FitScratch helper_scratch;
    helper.run_both(
        [&] {
            for (std::size_t index = 0; index < items.size(); index += 2)
                fit(items[index], scratch);
        },
        [&] {
            for (std::size_t index = 1; index < items.size(); index += 2)
                fit(items[index], helper_scratch);
        });
}

}  // namespace

std::string_view device_display_name(std::string_view device)
{
    if (device == "cpu")
        return "CPU";
    if (device == "cuda")
        return "GPU";
    if (device == "auto")
        /* Translators: the device the service picks by itself */
        return C_("device", "Auto");
    return device;
}

std::string configuration_label(const PerfRow& row)
{
    std::string label;
    append_label(label, row);
    return label;
}

std::string model_display_name(std::string_view model)
{
    std::string_view name = model.substr(model.rfind('/') == std::string_view::npos ? 0 : model.rfind('/') + 1);
    if (name.size() > 3 && name.ends_with(".bin")) {
        name.remove_suffix(4);
        if (name.size() >= 5 && name.starts_with("ggml-"))
            name.remove_prefix(5);
    }
    if (name.find("parakeet") != std::string_view::npos) {
        if (name.find("-v2") != std::string_view::npos)
            return "Parakeet v2";
        if (name.find("rnnt") != std::string_view::npos)
            return "Parakeet RNN-T";
        if (name.find("ctc") != std::string_view::npos)
            return "Parakeet CTC";
        if (name.find("-v3") != std::string_view::npos)
            return "Parakeet v3";
        return std::string{name};
    }
    static constexpr std::string_view WHISPER_MODELS[] = {
        "tiny", "base", "small", "medium", "tiny.en", "base.en", "small.en", "medium.en",
        "large-v1", "large-v2", "large-v3", "large-v3-turbo", "distil-large-v2", "distil-large-v3",
        "distil-small.en", "distil-medium.en",
    };
    if (std::find(std::begin(WHISPER_MODELS), std::end(WHISPER_MODELS), name) != std::end(WHISPER_MODELS))
        return "Whisper " + std::string{name};
    return std::string{name};
}

double median(std::vector<double> values)
{
    if (values.size() < BUCKET_MEDIAN_FROM)
        return median_in_place(values);
    LargeVector<double> scratch;
    return median_by_buckets(values, scratch);
}

std::vector<SpeedSummary> summarise_speeds(const std::vector<PerfRow>& rows)
{
    std::vector<SpeedSummary> summaries;
    const std::vector<Configuration> configurations = group_by_configuration(rows);
    std::vector<double> ratios;
    for (std::size_t number = 0; number < configurations.size(); ++number) {
        const Configuration& configuration = configurations[number];
        const std::size_t n = configuration.points.size();
        if (n <= 1)
            continue;   // its colour stays used up
        ratios.clear();
        for (const ChartPoint& point : configuration.points)
            ratios.push_back(point.proc_s / point.audio_s);
        SpeedSummary summary;
        summary.model = configuration.first->model.value_or("?");
        summary.device = configuration.first->device.value_or("?");
        summary.median = median_in_place(ratios);
        summary.p10 = select_after_median(ratios, quantile_index(n, 0.1));
        summary.p90 = select_after_median(ratios, quantile_index(n, 0.9));
        summary.count = n;
        summary.colour = SERIES_PALETTE[number % SERIES_PALETTE.size()];
        summary.enough_data = n >= ENOUGH_DATA_COUNT;
        summaries.push_back(std::move(summary));
    }
    std::stable_sort(summaries.begin(), summaries.end(),
                     [](const SpeedSummary& a, const SpeedSummary& b) { return a.median < b.median; });
    return summaries;
}

std::size_t quantile_index(std::size_t n, double fraction)
{
    auto index = static_cast<std::size_t>(std::round(fraction * static_cast<double>(n - 1)));
    return std::min(n - 1, index);
}

std::optional<std::size_t> fastest_configuration(const std::vector<SpeedSummary>& summaries)
{
    for (std::size_t index = 0; index < summaries.size(); ++index)
        if (summaries[index].enough_data)
            return index;
    return std::nullopt;
}

LineFit fit_line(std::span<const ChartPoint> points)
{
    FitScratch scratch;
    LineFit fit = fit_sampled_line(fit_sample(points), scratch);
    fit.has_spread = has_spread(points);
    fit.enough_data = points.size() >= ENOUGH_DATA_COUNT;
    return fit;
}

bool has_spread(std::span<const ChartPoint> points)
{
    if (points.empty())
        return false;
    const auto [shortest, longest] = std::minmax_element(points.begin(), points.end(),
        [](const ChartPoint& a, const ChartPoint& b) { return a.audio_s < b.audio_s; });
    return longest->audio_s - shortest->audio_s > SAME_LENGTH;
}

std::vector<ChartPoint> fit_sample(std::span<const ChartPoint> points)
{
    const std::size_t step = std::max<std::size_t>(1, (points.size() + MAX_FIT_POINTS - 1) / MAX_FIT_POINTS);
    std::vector<ChartPoint> kept;
    kept.reserve(points.size() / step + 1);
    for (std::size_t index = 0; index < points.size(); index += step)
        kept.push_back(points[index]);
    return kept;
}

LineFit fit_sampled_line(std::span<const ChartPoint> kept, FitScratch& scratch)
{
    LineFit fit;
    const std::optional<double> slope = pair_slopes_median(kept, scratch);
    if (!slope)
        return fit;   // one clip length only: no line

    fit.slope = *slope;
    double intercept = std::numeric_limits<double>::quiet_NaN();
    // Slopes of +inf and -inf in the middle give no slope at all.
    if (!std::isnan(fit.slope)) {
        std::vector<double> residuals;
        residuals.reserve(kept.size());
        for (const ChartPoint& point : kept)
            residuals.push_back(point.proc_s - fit.slope * point.audio_s);
        intercept = median_in_place(residuals);
    }
    if (!(intercept >= 0)) {
        // A negative start-up time means nothing: fit through the origin.
        std::vector<double> ratios;
        for (const ChartPoint& point : kept)
            if (point.audio_s > SAME_LENGTH)
                ratios.push_back(point.proc_s / point.audio_s);
        if (!ratios.empty())
            fit.slope = median_in_place(ratios);
        intercept = 0;
    }
    fit.intercept_s = intercept;
    return fit;
}

ChartData build_chart_data(const std::vector<PerfRow>& rows)
{
    HelperThread helper;
    ChartData data;
    std::vector<Configuration> configurations = group_by_configuration(rows);
    std::vector<double> clip_lengths;
    for (const Configuration& configuration : configurations)
        for (const ChartPoint& point : configuration.points)
            clip_lengths.push_back(point.audio_s);
    double cap = std::numeric_limits<double>::max();
    if (clip_lengths.size() >= 100) {
        const std::size_t index = quantile_index(clip_lengths.size(), 0.99);
        std::nth_element(clip_lengths.begin(), clip_lengths.begin() + index, clip_lengths.end());
        cap = clip_lengths[index];
    }
    clip_lengths = {};

    struct Fitted {
        const std::string* label;
        const ChartPoints* points;
        Colour colour;
        LineFit fit;
    };
    std::vector<Fitted> fitted;
    // Numbered as the table numbers them: a configuration with no point
    // below the cap, or a single one, keeps its colour used up.
    for (std::size_t number = 0; number < configurations.size(); ++number) {
        Configuration& configuration = configurations[number];
        ChartPoints& points = configuration.points;
        std::erase_if(points, [cap](const ChartPoint& point) { return point.audio_s > cap; });
        if (points.empty())
            continue;
        const auto placed = data.points.emplace_hint(data.points.end(), std::move(configuration.label), std::move(points));
        if (placed->second.size() >= 2)
            fitted.push_back({&placed->first, &placed->second, SERIES_PALETTE[number % SERIES_PALETTE.size()], {}});
    }
    fit_in_parallel(fitted, helper, [](Fitted& each, FitScratch& scratch) {
        each.fit = fit_sampled_line(fit_sample(*each.points), scratch);
        each.fit.has_spread = has_spread(*each.points);
        each.fit.enough_data = each.points->size() >= ENOUGH_DATA_COUNT;
    });

    for (const Fitted& each : fitted) {
        const double intercept_ms = each.fit.intercept_s * 1000;
        data.series.push_back({
            .label = *each.label,
            .intercept_s = each.fit.intercept_s,
            .intercept_ms = intercept_ms > 0 ? intercept_ms : 0,
            .slope = each.fit.slope,
            .colour = each.colour,
            .enough_data = each.fit.enough_data,
            .has_spread = each.fit.has_spread,
        });
    }
    return data;
}

}  // namespace murmel
