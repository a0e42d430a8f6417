// How a list shown through a filter changes when the filter does: the
// "items-changed" a list model reports, worked out with no widget in sight.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace murmel {

// One "items-changed": at `position` of the list as the changes before it
// left it, `removed` items go and `added` take their place.
struct ListChange {
    std::uint32_t position = 0;
    std::uint32_t removed = 0;
    std::uint32_t added = 0;
    bool operator==(const ListChange&) const = default;
};

// Positions of the list before the changes, [first, last], where each
// change is told exactly: a list view has built rows there. A first past
// the last names none.
struct ExactSpan {
    std::uint32_t first = 0;
    std::uint32_t last = UINT32_MAX;
};

// The changes, top to bottom, that turn the list `before` into `after`:
// both name items of one longer list by their place in it, ascending. Each
// run of items that go or come between two that stay is one change where it
// meets `exact`; the runs above it are folded into one change, and so are
// those below, since a list view that has no rows there loses nothing by
// it, and each change costs it work of its own.
std::vector<ListChange> list_changes(std::span<const std::uint32_t> before, std::span<const std::uint32_t> after,
                                     ExactSpan exact = {});

}  // namespace murmel
