#include "ranked_values.hh"

#include <algorithm>

namespace murmel {

namespace {

// Ranks kept on either side of an asked one, and how many ranks are kept
// track of at once (a median's two middle values share one).
constexpr std::size_t REACH = 512;
constexpr std::size_t MAX_KEPT = 4;

}  // namespace

void RankedValues::add(double value)
{
    values_.push_back(value);
    for (Neighbourhood& kept : kept_) {
        if (value < kept.sorted.front())
            ++kept.below;
        else if (value <= kept.sorted.back())
            kept.sorted.insert(std::upper_bound(kept.sorted.begin(), kept.sorted.end(), value), value);
        // Larger values stand above it and change nothing.
    }
}

std::vector<double> RankedValues::at_ranks(std::vector<std::size_t> ranks)
{
    std::vector<std::size_t> missing;
    for (std::size_t rank : ranks)
        if (!neighbourhood_of(rank))
            missing.push_back(rank);
    if (!missing.empty())
        keep_neighbourhoods(std::move(missing), ranks);
    std::vector<double> values;
    for (std::size_t rank : ranks) {
        const Neighbourhood* kept = neighbourhood_of(rank);
        values.push_back(kept->sorted[rank - kept->below]);
    }
    return values;
}

const RankedValues::Neighbourhood* RankedValues::neighbourhood_of(std::size_t rank) const
{
    for (const Neighbourhood& kept : kept_)
        if (rank >= kept.below && rank - kept.below < kept.sorted.size())
            return &kept;
    return nullptr;
}

void RankedValues::keep_neighbourhoods(std::vector<std::size_t> ranks, const std::vector<std::size_t>& asked)
{
    // One copy of the values, partitioned from the lowest rank up: each
    // neighbourhood is selected from what lies above the one before, and
    // sorted.
    std::sort(ranks.begin(), ranks.end());
    std::vector<double>& all = scratch_;
    all.assign(values_.begin(), values_.end());
    const auto at = [&all](std::size_t index) { return all.begin() + static_cast<std::ptrdiff_t>(index); };
    std::size_t selected = 0;   // all[0, selected) is partitioned off already
    for (std::size_t rank : ranks) {
        if (neighbourhood_of(rank))
            continue;   // close to a rank asked with it
        const std::size_t first = std::max(selected, rank > REACH ? rank - REACH : 0);
        const std::size_t last = std::min(values_.size() - 1, rank + REACH);
        std::nth_element(at(selected), at(first), all.end());
        if (last > first)
            std::nth_element(at(first + 1), at(last), all.end());
        Neighbourhood fresh{first, std::vector<double>(at(first), at(last + 1))};
        std::sort(fresh.sorted.begin(), fresh.sorted.end());
        selected = last + 1;
        // A neighbourhood no asked rank needs makes room.
        auto unneeded = std::ranges::find_if(kept_, [&asked](const Neighbourhood& kept) {
            return std::ranges::none_of(asked, [&kept](std::size_t each) {
                return each >= kept.below && each - kept.below < kept.sorted.size();
            });
        });
        if (kept_.size() < MAX_KEPT || unneeded == kept_.end())
            kept_.push_back(std::move(fresh));
        else
            *unneeded = std::move(fresh);
    }
    all.clear();
}

}  // namespace murmel
