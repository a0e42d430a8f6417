#include "history_shown.hh"

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <utility>

namespace {

// What both lists share: every item's key, and how to make its item.
struct AllState {
    GType item_type = G_TYPE_OBJECT;
    std::vector<murmel::HistoryKey> keys;
    murmel::HistoryItemMaker make_item;
};

struct ShownState {
    std::shared_ptr<AllState> all;
    std::vector<std::uint32_t> shown;       // positions in all, ascending
    std::uint32_t dictations = 0;           // shown ones
};

}  // namespace

struct _MurmelHistoryAll {
    GObject parent_instance;
    std::shared_ptr<AllState> state;   // constructed in init, destroyed in finalize
};

struct _MurmelHistoryShown {
    GObject parent_instance;
    ShownState state;   // constructed in init, destroyed in finalize
};

static void murmel_history_all_list_model_init(GListModelInterface* iface);
static void murmel_history_shown_list_model_init(GListModelInterface* iface);

G_DEFINE_FINAL_TYPE_WITH_CODE(MurmelHistoryAll, murmel_history_all, G_TYPE_OBJECT,
                              G_IMPLEMENT_INTERFACE(G_TYPE_LIST_MODEL, murmel_history_all_list_model_init))

static GType murmel_history_all_get_item_type(GListModel* model) noexcept
{
    return MURMEL_HISTORY_ALL(model)->state->item_type;
}

static guint murmel_history_all_get_n_items(GListModel* model) noexcept
{
    return static_cast<guint>(MURMEL_HISTORY_ALL(model)->state->keys.size());
}

static gpointer murmel_history_all_get_item(GListModel* model, guint position) noexcept
{
    const AllState& state = *MURMEL_HISTORY_ALL(model)->state;
    if (position >= state.keys.size())
        return nullptr;
    return state.make_item(state.keys[position], murmel::HistoryList::All);
}

static void murmel_history_all_list_model_init(GListModelInterface* iface)
{
    iface->get_item_type = &murmel_history_all_get_item_type;
    iface->get_n_items = &murmel_history_all_get_n_items;
    iface->get_item = &murmel_history_all_get_item;
}

static void murmel_history_all_finalize(GObject* object) noexcept
{
    using State = std::shared_ptr<AllState>;
    MURMEL_HISTORY_ALL(object)->state.~State();
    G_OBJECT_CLASS(murmel_history_all_parent_class)->finalize(object);
}

static void murmel_history_all_class_init(MurmelHistoryAllClass* all_class)
{
    G_OBJECT_CLASS(all_class)->finalize = &murmel_history_all_finalize;
}

static void murmel_history_all_init(MurmelHistoryAll* all)
{
    new (&all->state) std::shared_ptr<AllState>{std::make_shared<AllState>()};
}

G_DEFINE_FINAL_TYPE_WITH_CODE(MurmelHistoryShown, murmel_history_shown, G_TYPE_OBJECT,
                              G_IMPLEMENT_INTERFACE(G_TYPE_LIST_MODEL, murmel_history_shown_list_model_init))

static GType murmel_history_shown_get_item_type(GListModel* model) noexcept
{
    return MURMEL_HISTORY_SHOWN(model)->state.all->item_type;
}

static guint murmel_history_shown_get_n_items(GListModel* model) noexcept
{
    return static_cast<guint>(MURMEL_HISTORY_SHOWN(model)->state.shown.size());
}

static gpointer murmel_history_shown_get_item(GListModel* model, guint position) noexcept
{
    const ShownState& state = MURMEL_HISTORY_SHOWN(model)->state;
    if (position >= state.shown.size())
        return nullptr;
    return state.all->make_item(state.all->keys[state.shown[position]], murmel::HistoryList::Shown);
}

static void murmel_history_shown_list_model_init(GListModelInterface* iface)
{
    iface->get_item_type = &murmel_history_shown_get_item_type;
    iface->get_n_items = &murmel_history_shown_get_n_items;
    iface->get_item = &murmel_history_shown_get_item;
}

static void murmel_history_shown_finalize(GObject* object) noexcept
{
    MURMEL_HISTORY_SHOWN(object)->state.~ShownState();
    G_OBJECT_CLASS(murmel_history_shown_parent_class)->finalize(object);
}

static void murmel_history_shown_class_init(MurmelHistoryShownClass* shown_class)
{
    G_OBJECT_CLASS(shown_class)->finalize = &murmel_history_shown_finalize;
}

static void murmel_history_shown_init(MurmelHistoryShown* shown)
{
    new (&shown->state) ShownState{};
}

namespace murmel {

namespace {

std::uint32_t count_dictations(const ShownState& state)
{
    const std::vector<HistoryKey>& keys = state.all->keys;
    return static_cast<std::uint32_t>(
        std::ranges::count_if(state.shown, [&keys](std::uint32_t position) { return !keys[position].is_day_header(); }));
}

}  // namespace

HistoryLists make_history_lists(GType item_type, HistoryItemMaker make_item)
{
    HistoryLists lists{
        .all = take_ref(MURMEL_HISTORY_ALL(g_object_new(murmel_history_all_get_type(), nullptr))),
        .shown = take_ref(MURMEL_HISTORY_SHOWN(g_object_new(murmel_history_shown_get_type(), nullptr))),
    };
    lists.all->state->item_type = item_type;
    lists.all->state->make_item = std::move(make_item);
    lists.shown->state.all = lists.all->state;
    return lists;
}

void reset_history_lists(MurmelHistoryAll* all_items, MurmelHistoryShown* shown, std::vector<HistoryKey> keys,
                         HistoryItemMaker make_item)
{
    g_return_if_fail(MURMEL_IS_HISTORY_ALL(all_items) && MURMEL_IS_HISTORY_SHOWN(shown));
    g_return_if_fail(shown->state.all == all_items->state);
    AllState& all = *all_items->state;
    ShownState& state = shown->state;
    const auto all_removed = static_cast<guint>(all.keys.size());
    const auto shown_removed = static_cast<guint>(state.shown.size());
    all.keys = std::move(keys);
    all.make_item = std::move(make_item);
    // A list view keeps its place by position through a change that
    // replaces what it shows, a place in a list that is gone: told as
    // emptied first, the new list is shown from its top.
    state.shown.clear();
    state.dictations = 0;
    if (shown_removed > 0)
        g_list_model_items_changed(G_LIST_MODEL(shown), 0, shown_removed, 0);
    state.shown.resize(all.keys.size());
    for (std::uint32_t position = 0; position < state.shown.size(); ++position)
        state.shown[position] = position;
    state.dictations = count_dictations(state);
    g_list_model_items_changed(G_LIST_MODEL(all_items), 0, all_removed, static_cast<guint>(all.keys.size()));
    g_list_model_items_changed(G_LIST_MODEL(shown), 0, 0, static_cast<guint>(state.shown.size()));
}

void insert_history_item(MurmelHistoryAll* all_items, MurmelHistoryShown* shown, std::uint32_t position,
                         HistoryKey key, bool visible)
{
    g_return_if_fail(MURMEL_IS_HISTORY_ALL(all_items) && MURMEL_IS_HISTORY_SHOWN(shown));
    g_return_if_fail(shown->state.all == all_items->state);
    AllState& all = *all_items->state;
    ShownState& state = shown->state;
    g_return_if_fail(position <= all.keys.size());
    all.keys.insert(all.keys.begin() + position, key);
    const auto at = std::ranges::lower_bound(state.shown, position);
    for (auto later = at; later != state.shown.end(); ++later)
        ++*later;
    std::optional<guint> shown_position;
    if (visible) {
        shown_position = static_cast<guint>(at - state.shown.begin());
        state.shown.insert(at, position);
        if (!key.is_day_header())
            ++state.dictations;
    }
    g_list_model_items_changed(G_LIST_MODEL(all_items), position, 0, 1);
    if (shown_position)
        g_list_model_items_changed(G_LIST_MODEL(shown), *shown_position, 0, 1);
}

namespace {

// What `change` takes from a list view standing at `rows`, as it turns the
// list `before` into `after` (positions in all, ascending).
std::vector<HistoryKey> taken_from_rows(std::span<const std::uint32_t> before, std::span<const std::uint32_t> after,
                                        const ListChange& change, const ShownRows& rows,
                                        const std::vector<HistoryKey>& keys)
{
    // A list view keeps its rows bound as far above and below the first row
    // on screen as they reach now: an item moved out of that reach from where
    // the screen will be has no row afterwards, and its row would be dropped
    // while another is built for an item that comes.
    const std::uint32_t reach_above = rows.first_on_screen - std::min(rows.first_bound, rows.first_on_screen);
    const std::uint32_t reach_below = rows.last_bound - std::min(rows.last_bound, rows.first_on_screen);
    const std::uint32_t from = std::max(change.position, rows.first_bound);
    const std::uint32_t to = std::min<std::uint64_t>(std::uint64_t{change.position} + change.removed,
                                                      std::uint64_t{rows.last_bound} + 1);
    auto position_after = [after](std::uint32_t place) -> std::optional<std::uint32_t> {
        const auto found = std::ranges::lower_bound(after, place);
        if (found == after.end() || *found != place)
            return std::nullopt;
        return static_cast<std::uint32_t>(found - after.begin());
    };
    // Where the screen will be: at the first row shown now that stays.
    std::uint32_t screen = change.position;
    for (std::uint32_t position = rows.first_on_screen; position <= rows.last_bound && position < before.size();
         ++position)
        if (std::optional<std::uint32_t> kept = position_after(before[position])) {
            screen = *kept;
            break;
        }
    std::vector<HistoryKey> taken;
    for (std::uint32_t position = from; position < to; ++position) {
        const std::optional<std::uint32_t> kept = position_after(before[position]);
        if (!kept || std::uint64_t{*kept} + reach_above < screen || *kept > std::uint64_t{screen} + reach_below)
            taken.push_back(keys[before[position]]);
    }
    return taken;
}

}  // namespace

void refilter_history_shown(MurmelHistoryShown* shown, const DictationShown& dictation_shown, RefilterScope scope,
                            std::optional<ShownRows> rows, const HandOn& hand_on)
{
    g_return_if_fail(MURMEL_IS_HISTORY_SHOWN(shown));
    ShownState& state = shown->state;
    const std::vector<HistoryKey>& keys = state.all->keys;
    std::vector<std::uint32_t> now;
    now.reserve(scope == RefilterScope::Shown ? state.shown.size() : keys.size());
    auto consider = [&](std::uint32_t position) {
        const HistoryKey key = keys[position];
        if (key.is_day_header() || dictation_shown(key.number()))
            now.push_back(position);
    };
    if (scope == RefilterScope::Shown) {
        for (std::uint32_t position : state.shown)
            consider(position);
    } else {
        for (std::uint32_t position = 0; position < keys.size(); ++position)
            consider(position);
    }
    // One change from the first item that comes or goes to the last: a
    // list view keeps about 200 rows bound around the screen and does work
    // for each of them at every change, so that ranges told one by one cost
    // it more than they save. The rows whose items stay are found again
    // within the change, as the items keep their objects, and stay as they
    // were.
    const std::vector<ListChange> changes = list_changes(state.shown, now, ExactSpan{.first = 1, .last = 0});
    if (rows && hand_on && !changes.empty())
        hand_on(taken_from_rows(state.shown, now, changes.front(), *rows, keys));
    state.shown = std::move(now);
    state.dictations = count_dictations(state);
    for (const ListChange& change : changes)   // one at the most
        g_list_model_items_changed(G_LIST_MODEL(shown), change.position, change.removed, change.added);
}

std::uint32_t history_shown_dictations(MurmelHistoryShown* shown)
{
    g_return_val_if_fail(MURMEL_IS_HISTORY_SHOWN(shown), 0);
    return shown->state.dictations;
}

}  // namespace murmel
