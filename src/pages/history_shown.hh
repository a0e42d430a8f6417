// The History's items as two list models: all of them, and those the
// search lets through. Items are made when asked for, so a long history
// holds one key per item and no object. The shown list tells a search's
// changes as one change; as an item keeps its object while anything holds
// it, a list view finds the rows it has within the change and keeps them
// as they were. Each list hands out objects of its own.
#pragma once

#include "glib_glue.hh"
#include "list_changes.hh"

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

G_DECLARE_FINAL_TYPE(MurmelHistoryAll, murmel_history_all, MURMEL, HISTORY_ALL, GObject)
G_DECLARE_FINAL_TYPE(MurmelHistoryShown, murmel_history_shown, MURMEL, HISTORY_SHOWN, GObject)

namespace murmel {

// What the shown list knows of an item of all: a day header, or the
// dictation of that number.
struct HistoryKey {
    static constexpr std::uint32_t DAY_HEADER = 0x8000'0000u;
    std::uint32_t value = 0;

    static HistoryKey day_header(std::uint32_t number) { return {number | DAY_HEADER}; }
    static HistoryKey dictation(std::uint32_t number) { return {number}; }
    bool is_day_header() const { return (value & DAY_HEADER) != 0; }
    std::uint32_t number() const { return value & ~DAY_HEADER; }
};

// Whether the search lets a dictation through, by its number.
using DictationShown = std::function<bool(std::uint32_t number)>;

// Which of the two lists asks for an item.
enum class HistoryList { All, Shown };

// Makes the item of a key for one of the lists, as a new reference to an
// object of the lists' item type.
using HistoryItemMaker = std::function<gpointer(HistoryKey key, HistoryList list)>;

struct HistoryLists {
    RefPtr<MurmelHistoryAll> all;
    RefPtr<MurmelHistoryShown> shown;
};

// Two empty lists of items of `item_type`, made by `make_item` once there
// are some.
HistoryLists make_history_lists(GType item_type, HistoryItemMaker make_item);

// Both lists now hold the items of `keys`, top to bottom, every one shown.
void reset_history_lists(MurmelHistoryAll* all_items, MurmelHistoryShown* shown, std::vector<HistoryKey> keys,
                         HistoryItemMaker make_item);

// Inserts an item at `position` of all; `visible` says whether it shows.
void insert_history_item(MurmelHistoryAll* all_items, MurmelHistoryShown* shown, std::uint32_t position,
                         HistoryKey key, bool visible);

// Which items a new search may change.
enum class RefilterScope {
    Shown,      // it only hides: asks about the items shown, no other
    All,
};

// Where a list view of the shown list stands: the positions it has rows
// for, and the first of those on screen.
struct ShownRows {
    std::uint32_t first_bound = 0;
    std::uint32_t last_bound = 0;
    std::uint32_t first_on_screen = 0;
};

// The keys of items at positions that have rows which a change takes from
// the list view: those it hides, and those it moves so far from the screen
// that no row will show them.
using HandOn = std::function<void(const std::vector<HistoryKey>& keys)>;

// Asks `dictation_shown` again and reports what changed as one change.
// Given where a list view stands, tells `hand_on` first what the change
// takes from it.
void refilter_history_shown(MurmelHistoryShown* shown, const DictationShown& dictation_shown, RefilterScope scope,
                            std::optional<ShownRows> rows = std::nullopt, const HandOn& hand_on = {});

// How many dictations (not day headers) are shown.
std::uint32_t history_shown_dictations(MurmelHistoryShown* shown);

}  // namespace murmel
