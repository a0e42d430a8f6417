#include "list_changes.hh"

#include <algorithm>
#include <optional>

namespace murmel {

namespace {

// A run of changes in both lists' positions.
struct Run {
    std::uint32_t before_start = 0;
    std::uint32_t removed = 0;
    std::uint32_t after_start = 0;
    std::uint32_t added = 0;
};

// Whether the run reaches into positions of the list before the changes
// that `exact` covers; an insertion reaches the item it goes above.
bool meets(const Run& run, ExactSpan exact)
{
    if (exact.first > exact.last)
        return false;
    const std::uint64_t first = run.before_start;
    const std::uint64_t last = std::uint64_t{run.before_start} + (run.removed == 0 ? 0 : run.removed - 1);
    return last >= exact.first && first <= exact.last;
}

// One run that covers `from` and everything up to the end of `to`.
Run joined(const Run& from, const Run& to)
{
    return {.before_start = from.before_start,
            .removed = to.before_start + to.removed - from.before_start,
            .after_start = from.after_start,
            .added = to.after_start + to.added - from.after_start};
}

}  // namespace

std::vector<ListChange> list_changes(std::span<const std::uint32_t> before, std::span<const std::uint32_t> after,
                                     ExactSpan exact)
{
    std::vector<ListChange> changes;
    std::optional<Run> folded;   // runs outside `exact`, not yet told
    auto tell = [&changes](const Run& run) {
        changes.push_back({.position = run.after_start, .removed = run.removed, .added = run.added});
    };
    auto note = [&](const Run& run) {
        // A fold never reaches over the rows: it ends above them.
        const bool below = exact.first <= exact.last && run.before_start > exact.last;
        if (folded && (meets(run, exact) || (below && folded->before_start <= exact.last))) {
            tell(*folded);
            folded.reset();
        }
        if (meets(run, exact))
            tell(run);
        else
            folded = folded ? joined(*folded, run) : run;
    };

    // A merge of the two ascending lists: an item in both stays, and ends
    // the run of changes before it.
    std::size_t old_index = 0, new_index = 0;
    std::optional<Run> run;
    while (old_index < before.size() || new_index < after.size()) {
        const bool has_old = old_index < before.size(), has_new = new_index < after.size();
        if (has_old && has_new && before[old_index] == after[new_index]) {
            if (run) {
                note(*run);
                run.reset();
            }
            ++old_index;
            ++new_index;
            continue;
        }
        if (!run)
            run = Run{.before_start = static_cast<std::uint32_t>(old_index),
                      .after_start = static_cast<std::uint32_t>(new_index)};
        if (has_old && (!has_new || before[old_index] < after[new_index])) {
            ++run->removed;
            ++old_index;
        } else {
            ++run->added;
            ++new_index;
        }
    }
    if (run)
        note(*run);
    if (folded)
        tell(*folded);
    return changes;
}

}  // namespace murmel
