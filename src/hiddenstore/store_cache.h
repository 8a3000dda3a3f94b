// What a put needs to know of a drive's directory, kept from one store
// operation to the next so that a small put costs no walk of the directory:
// every counted live copy by name, the slots of deleted entries, and the
// sectors it was learnt from (sector 0 and the directory's tail, as this
// process last wrote or read them). An operation takes the state out for its
// drive while it holds the store lock and gives it back when done; the state
// is trusted only while those sectors still read the same (any other writer,
// in this process or another, changes the counters in sector 0 or the tail)
// and no interrupted compaction had to be finished.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "hiddenstore/directory_walk.h"

namespace ufdk::hiddenstore {

struct CachedDirectory {
  std::vector<uint8_t> sector0;
  // Directory sectors from the one that holds slot SlotsInUse to the one
  // that holds the end mark after it.
  uint32_t tailFirst = 0;
  std::vector<uint8_t> tail;
  std::unordered_map<std::string, std::vector<SlotGroup>> live;
  uint32_t deletedSlots = 0;
};

// The first directory sector of the tail for `slotsInUse` counted slots.
uint32_t tail_first_sector(uint32_t slotsInUse);

// Takes the drive's state out (nullopt: none kept); give it back with
// keep_directory, or not at all to forget it.
std::optional<CachedDirectory> take_directory(const std::string& drive);
void keep_directory(const std::string& drive, CachedDirectory state);

}  // namespace ufdk::hiddenstore
