// A growing list of numbers that tells the value at any rank (its place
// were the list sorted) without sorting it. Each answer keeps the sorted
// neighbourhood of its rank; a number added later updates the
// neighbourhoods it falls into, so asking for the same few ranks (a median,
// percentiles) after each addition costs little, and the whole list is
// searched again only once a rank has wandered out of what is kept. A
// neighbourhood that numbers fall into grows, and is cut back to the reach
// of the ranks last asked of it.
#pragma once

#include "huge_pages.hh"

#include <cstddef>
#include <vector>

namespace murmel {

class RankedValues {
public:
    void add(double value);
    // Room for `count` more values, so that adding many grows the list once.
    void make_room(std::size_t count);
    std::size_t size() const { return values_.size(); }
    bool empty() const { return values_.empty(); }

    // The values that sorting would put at each of `ranks` (each < size());
    // no NaN may have been added. Ranks asked together are looked for in
    // one pass over the values.
    std::vector<double> at_ranks(std::vector<std::size_t> ranks);
    double at_rank(std::size_t rank) { return at_ranks({rank}).front(); }

    // How many values the answers keep beside the list itself.
    std::size_t kept_values() const;

private:
    // Sorted values that stand at ranks [below, below + sorted.size()), and
    // the ranks last asked of them, in order.
    struct Neighbourhood {
        std::size_t below = 0;
        std::vector<double> sorted;
        std::vector<std::size_t> asked;
    };

    const Neighbourhood* neighbourhood_of(std::size_t rank) const;
    void keep_neighbourhoods(std::vector<std::size_t> ranks, const std::vector<std::size_t>& asked);
    void join_overlapping();
    void remember_asked(const std::vector<std::size_t>& ranks);
    void trim_to_reach();

    // In the order added. A log's million values in small pages took
    // longer to touch first than to add.
    LargeVector<double> values_;
    std::vector<Neighbourhood> kept_;
    LargeVector<double> scratch_;   // a copy to select from, kept for its capacity
};

}  // namespace murmel
