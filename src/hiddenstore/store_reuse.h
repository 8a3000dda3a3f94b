// A put into the slots and the data extent of a deleted entry, for the one
// store compaction cannot take: a directory filled to its last slot over a
// full data region whose deleted files give back a single sector, too few for
// compaction's notes. Reusing both the slot place and the data place keeps the
// directory in the order of the data.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "hiddenstore/directory_walk.h"
#include "hiddenstore/hidden_area.h"
#include "hiddenstore/store_layout.h"

namespace ufdk::hiddenstore {

// The first counted deleted group that takes an entry of `slots` slots and a
// file of `fs` sectors: at least as many slots, an extent of at least fs
// sectors between the live files around it, and, where the extent is larger,
// a spare slot to keep the rest as a deleted file. nullopt in `found` when
// there is none; false when the directory could not be read.
bool find_reusable_group(HiddenArea& area, const HiddenStoreHeader& h, uint32_t nameLength,
                         uint32_t fs, std::optional<SlotGroup>& found);

// Stores the entry in the deleted group whose extent already holds the file's
// data (flushed), each step flushed before the next: the group's spare
// trailing slots become deleted one-slot entries while its primary still
// names its old length; then the new entry with the deleted mark kept; then
// UsedSectors; then the mark. A cut before the mark leaves a deleted group of
// either length and at most UsedSectors counting the file ahead of its entry,
// as a delete cut between its two writes does.
uint32_t store_entry_in_deleted_group(HiddenArea& area, HiddenStoreHeader& h,
                                      const SlotGroup& group, std::string_view name, uint32_t size,
                                      uint32_t fs);

}  // namespace ufdk::hiddenstore
