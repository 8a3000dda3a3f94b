// Walking the store's directory window by window: the directory is never held
// whole, only the window of at most 128 sectors that holds the slot asked for.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hiddenstore/hidden_area.h"
#include "hiddenstore/store_layout.h"

namespace ufdk::hiddenstore {

using Slot = std::array<uint8_t, kSlotBytes>;

class DirectoryCursor {
 public:
  DirectoryCursor(HiddenArea& area, uint32_t dirSectors);

  uint32_t slot_limit() const { return slot_limit_for(dirSectors_); }

  // The bytes of slot i, loading its window when it is not the loaded one.
  // Slots past the directory read as zero. Empty span: the window read failed.
  std::span<uint8_t> slot(uint32_t i);
  // Writes the directory sector that holds slot i from the loaded window.
  bool write_sector_of(uint32_t i);

 private:
  bool load_window(uint32_t window);

  HiddenArea& area_;
  uint32_t dirSectors_;
  std::vector<uint8_t> window_;
  std::optional<uint32_t> loaded_;
  Slot zero_{};
};

// One slot group as the walk meets it.
struct SlotGroup {
  uint32_t index = 0;  // primary slot
  uint32_t slots = 0;  // n, from NameLength
  bool deleted = false;
  Slot primary{};
  uint32_t name_length() const { return entry_name_length(primary); }
  uint32_t start() const { return entry_start(primary); }
  uint32_t size() const { return entry_size(primary); }
  uint32_t sectors() const { return sectors_for_bytes(size()); }
};

enum class WalkStep { Continue, Stop, Fail };
enum class WalkEnd {
  EndMark,    // an end mark, or the slot limit
  Stopped,    // the visitor stopped the walk
  ReadFail,   // a window could not be read
  VisitFail,  // the visitor failed
};

struct WalkResult {
  WalkEnd end = WalkEnd::EndMark;
  uint32_t endSlot = 0;  // where the walk stopped: the end mark's slot or the slot limit
};

// Visits every group from slot 1 on, deleted ones included, in directory order,
// up to the end mark, the slot limit or `endSlot`, whichever comes first.
WalkResult walk_directory(DirectoryCursor& cursor,
                          const std::function<WalkStep(const SlotGroup&)>& visit,
                          uint32_t endSlot = UINT32_MAX);

// The first slot past the counted ones: an entry from there on belongs to a
// write that stopped before its counters and is not part of the store.
uint32_t counted_end(const HiddenStoreHeader& header);

// Rebuilds a group's name: the head up to its first zero byte, then each
// continuation slot's two pieces up to theirs. nullopt when a window read failed.
std::optional<std::string> rebuild_name(DirectoryCursor& cursor, const SlotGroup& group);

// Whether the group's name is `name`, compared in place: the length first, then
// piece by piece (each up to its first zero byte), stopping at the first
// difference. nullopt when a window read failed.
std::optional<bool> name_matches(DirectoryCursor& cursor, const SlotGroup& group,
                                 std::string_view name);

}  // namespace ufdk::hiddenstore
