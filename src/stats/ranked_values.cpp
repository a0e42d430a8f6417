#include "ranked_values.hh"

#include <algorithm>
#include <span>

namespace murmel {

namespace {

// Ranks kept on either side of an asked one, and how many ranks are kept
// track of at once (a median's two middle values share one).
constexpr std::size_t REACH = 512;
constexpr std::size_t MAX_KEPT = 4;

// How far a neighbourhood grows past the reach of its asked ranks before it
// is cut back: the cutting costs a copy, made once per this many values.
constexpr std::size_t SLACK = 2 * REACH;

std::size_t most_values(std::span<const std::size_t> asked)
{
    return std::max<std::size_t>(asked.size(), 1) * (2 * REACH + 1) + SLACK;
}

std::size_t reach_below(std::size_t rank)
{
    return rank > REACH ? rank - REACH : 0;
}

}  // namespace

void RankedValues::add(double value)
{
    values_.push_back(value);
    bool overgrown = false;
    for (Neighbourhood& kept : kept_) {
        if (value < kept.sorted.front()) {
            ++kept.below;
        } else if (value <= kept.sorted.back()) {
            kept.sorted.insert(std::upper_bound(kept.sorted.begin(), kept.sorted.end(), value), value);
            overgrown = overgrown || kept.sorted.size() > most_values(kept.asked);
        }
        // Larger values stand above it and change nothing.
    }
    if (overgrown) {
        join_overlapping();
        trim_to_reach();
    }
}

void RankedValues::make_room(std::size_t count)
{
    // At least doubling keeps one value at a time as cheap as push_back.
    const std::size_t needed = values_.size() + count;
    if (needed > values_.capacity())
        values_.reserve(std::max(needed, 2 * values_.capacity()));
}

std::size_t RankedValues::kept_values() const
{
    std::size_t count = 0;
    for (const Neighbourhood& kept : kept_)
        count += kept.sorted.size();
    return count;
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
    join_overlapping();
    remember_asked(ranks);
    trim_to_reach();
    return values;
}

void RankedValues::join_overlapping()
{
    if (kept_.size() < 2)
        return;
    // Ranks held twice hold the same values: one copy is enough.
    std::ranges::sort(kept_, {}, &Neighbourhood::below);
    std::vector<Neighbourhood> joined;
    for (Neighbourhood& kept : kept_) {
        if (!joined.empty() && kept.below <= joined.back().below + joined.back().sorted.size()) {
            Neighbourhood& before = joined.back();
            const std::size_t held = before.below + before.sorted.size() - kept.below;
            if (held < kept.sorted.size())
                before.sorted.insert(before.sorted.end(), kept.sorted.begin() + static_cast<std::ptrdiff_t>(held),
                                     kept.sorted.end());
            before.asked.insert(before.asked.end(), kept.asked.begin(), kept.asked.end());
            std::ranges::sort(before.asked);
            continue;
        }
        joined.push_back(std::move(kept));
    }
    kept_ = std::move(joined);
}

void RankedValues::remember_asked(const std::vector<std::size_t>& ranks)
{
    for (Neighbourhood& kept : kept_) {
        std::vector<std::size_t> inside;
        for (std::size_t rank : ranks)
            if (rank >= kept.below && rank - kept.below < kept.sorted.size())
                inside.push_back(rank);
        // One not asked now keeps what it was asked before.
        if (!inside.empty()) {
            std::ranges::sort(inside);
            kept.asked = std::move(inside);
        }
    }
}

void RankedValues::trim_to_reach()
{
    std::vector<Neighbourhood> trimmed;
    for (Neighbourhood& kept : kept_) {
        if (kept.sorted.size() <= most_values(kept.asked) || kept.asked.empty()) {
            trimmed.push_back(std::move(kept));
            continue;
        }
        // The reach of each asked rank, those that overlap joined: ranks
        // far apart (a small list's percentiles) fall into pieces.
        const std::size_t end = kept.below + kept.sorted.size();
        const auto at = [&kept](std::size_t rank) {
            return kept.sorted.begin() + static_cast<std::ptrdiff_t>(rank - kept.below);
        };
        for (std::size_t index = 0; index < kept.asked.size();) {
            Neighbourhood piece;
            const std::size_t first = std::max(kept.below, reach_below(kept.asked[index]));
            std::size_t last = first;   // one past the piece
            while (index < kept.asked.size() && reach_below(kept.asked[index]) <= last) {
                last = std::max(last, kept.asked[index] + REACH + 1);
                piece.asked.push_back(kept.asked[index++]);
            }
            last = std::min(last, end);
            if (first >= last)
                continue;   // the values near these ranks have all gone by
            piece.below = first;
            piece.sorted.assign(at(first), at(last));
            trimmed.push_back(std::move(piece));
        }
    }
    kept_ = std::move(trimmed);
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
    LargeVector<double>& all = scratch_;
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
