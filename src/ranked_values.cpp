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

double RankedValues::at_rank(std::size_t rank)
{
    Neighbourhood& kept = neighbourhood_of(rank);
    return kept.sorted[rank - kept.below];
}

RankedValues::Neighbourhood& RankedValues::neighbourhood_of(std::size_t rank)
{
    for (Neighbourhood& kept : kept_)
        if (rank >= kept.below && rank - kept.below < kept.sorted.size())
            return kept;

    // Select the ranks around `rank` from all values: two partial
    // selections and a sort of what lies between them.
    const std::size_t first = rank > REACH ? rank - REACH : 0;
    const std::size_t last = std::min(values_.size() - 1, rank + REACH);
    std::vector<double>& all = scratch_;
    all.assign(values_.begin(), values_.end());
    const auto at = [&all](std::size_t index) { return all.begin() + static_cast<std::ptrdiff_t>(index); };
    std::nth_element(all.begin(), at(first), all.end());
    if (last > first)
        std::nth_element(at(first + 1), at(last), all.end());
    Neighbourhood fresh{first, std::vector<double>(at(first), at(last + 1))};
    std::sort(fresh.sorted.begin(), fresh.sorted.end());

    if (kept_.size() < MAX_KEPT) {
        kept_.push_back(std::move(fresh));
        all.clear();
        return kept_.back();
    }
    Neighbourhood& replaced = kept_[next_replaced_];
    next_replaced_ = (next_replaced_ + 1) % MAX_KEPT;
    replaced = std::move(fresh);
    all.clear();
    return replaced;
}

}  // namespace murmel
