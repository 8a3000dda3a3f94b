// Compaction ("rearrange"): gives the slots and sectors of deleted entries back.
//
// It runs in two passes so that a failure part-way (a bad sector, a pulled
// plug) never leaves an entry pointing at data that has been moved away:
//  1. each live file behind a deleted one is moved down and its StartSector
//     rewritten at once (one sector write), so every entry stays true;
//  2. the directory is rewritten without the deleted groups, in windows, with
//     the new counters in sector 0 in the same write as window 0.
#include <algorithm>
#include <vector>

#include "hiddenstore/directory_walk.h"
#include "hiddenstore/store_format.h"

namespace ufdk::hiddenstore {
namespace {

// Moves sectors down from `from` to `to` (< from) in ascending chunks, each read
// completely before it is written, which is safe where the two runs overlap.
bool move_sectors(HiddenArea& area, uint32_t from, uint32_t to, uint32_t sectors) {
  auto buffer = TransferBuffer::allocate(transfer_chunk_sectors(sectors));
  if (!buffer) return false;
  for (uint32_t done = 0; done < sectors;) {
    const uint32_t len = std::min(buffer->sectors(), sectors - done);
    if (!area.read(from + done, len, buffer->sectors_span(len))) return false;
    if (!area.write(to + done, len, buffer->sectors_span(len))) return false;
    done += len;
  }
  return true;
}

struct PackResult {
  bool ok = false;
  uint32_t removed = 0;    // slots of deleted entries
  uint32_t reclaimed = 0;  // their data sectors
  uint32_t endSlot = 0;    // first slot past the old directory
};

// Pass 1: live files are moved to the front of the data region in directory
// order. The target is where the previous live file ends, which for a store
// laid down by the writes equals the old start less the deleted sectors before it.
PackResult pack_data(HiddenArea& area, const HiddenStoreHeader& header, DirectoryCursor& cursor) {
  PackResult result;
  uint32_t packed = 0;
  const uint32_t limit = cursor.slot_limit();
  const WalkResult walk = walk_directory(cursor, [&](const SlotGroup& group) {
    // A group that runs past the directory or is longer than a window cannot
    // be copied through the output buffer: the directory is damaged.
    if (uint64_t{group.index} + group.slots > limit || group.slots > kSlotsPerWindow)
      return WalkStep::Fail;
    if (group.deleted) {
      result.removed += group.slots;
      result.reclaimed += group.sectors();
      return WalkStep::Continue;
    }
    const uint32_t sectors = group.sectors();
    const uint32_t start = group.start();
    if (start < packed || !data_range_ok(header, start, sectors)) return WalkStep::Fail;
    if (start > packed) {
      if (sectors > 0 &&
          !move_sectors(area, header.DirSectors + start, header.DirSectors + packed, sectors))
        return WalkStep::Fail;
      const auto slot = cursor.slot(group.index);
      if (slot.empty()) return WalkStep::Fail;
      set_entry_start(slot, packed);
      if (!cursor.write_sector_of(group.index)) return WalkStep::Fail;
    }
    packed += sectors;
    return WalkStep::Continue;
  });
  result.ok = walk.end == WalkEnd::EndMark;
  result.endSlot = walk.endSlot;
  return result;
}

// Pass 2: the kept groups are copied into an output buffer of two windows, so
// that a group straddling a window's end is completed before the window is
// written; each full window goes to its own place in the directory.
class DirectoryWriter {
 public:
  DirectoryWriter(HiddenArea& area, uint32_t dirSectors)
      : area_(area),
        dirSectors_(dirSectors),
        windowSectors_(window_sectors(dirSectors)),
        out_(size_t{2} * windowSectors_ * kSectorBytes, 0) {}

  std::span<uint8_t> slot(uint32_t i) {
    const size_t at = size_t{i - window_ * kSlotsPerWindow} * kSlotBytes;
    return std::span<uint8_t>(out_).subspan(at, kSlotBytes);
  }

  // Called after each group: writes the window once it is full.
  bool flush_full_window(uint32_t nextSlot) {
    const uint32_t windowSlots = windowSectors_ * kSlotsPerSector;
    if (nextSlot - window_ * kSlotsPerWindow < windowSlots) return true;
    if (!area_.write(window_ * kWindowSectors, windowSectors_, out_)) return false;
    const size_t windowBytes = size_t{windowSectors_} * kSectorBytes;
    std::copy(out_.begin() + static_cast<ptrdiff_t>(windowBytes), out_.end(), out_.begin());
    std::fill(out_.begin() + static_cast<ptrdiff_t>(windowBytes), out_.end(), uint8_t{0});
    ++window_;
    return true;
  }

  // Writes the last window and clears what followed it, up to the old end of
  // the directory (so no old slot stays behind the new end mark).
  bool finish(uint32_t nextSlot, uint32_t oldEndSlot) {
    if (dirSectors_ <= kWindowSectors) return area_.write(0, dirSectors_, out_);
    const uint32_t kept = nextSlot - window_ * kSlotsPerWindow;
    const uint32_t keptSectors = (kept + kSlotsPerSector - 1) / kSlotsPerSector;
    const uint32_t base = window_ * kWindowSectors;
    if (keptSectors > 0 && !area_.write(base, keptSectors, out_)) return false;
    const uint32_t clearFrom = base + keptSectors;
    const uint32_t oldEndSector = (oldEndSlot + kSlotsPerSector - 1) / kSlotsPerSector;
    const auto clearTo = static_cast<uint32_t>(std::min<uint64_t>(
        dirSectors_, std::max<uint64_t>(uint64_t{clearFrom} + kWindowSectors, oldEndSector)));
    const std::vector<uint8_t> zeros(size_t{kWindowSectors} * kSectorBytes, 0);
    for (uint32_t s = clearFrom; s < clearTo;) {
      const uint32_t len = std::min(kWindowSectors, clearTo - s);
      if (!area_.write(s, len, zeros)) return false;
      s += len;
    }
    return true;
  }

 private:
  HiddenArea& area_;
  uint32_t dirSectors_;
  uint32_t windowSectors_;
  std::vector<uint8_t> out_;
  uint32_t window_ = 0;
};

bool rewrite_directory(DirectoryCursor& cursor, HiddenArea& area, const HiddenStoreHeader& after,
                       uint32_t oldEndSlot) {
  DirectoryWriter writer(area, after.DirSectors);
  const auto header = cursor.slot(0);
  if (header.empty()) return false;
  std::copy(header.begin(), header.end(), writer.slot(0).begin());
  store_counters(writer.slot(0), after);
  uint32_t o = 1;
  const WalkResult walk = walk_directory(cursor, [&](const SlotGroup& group) {
    if (group.deleted) return WalkStep::Continue;
    for (uint32_t k = 0; k < group.slots; ++k) {
      const auto from = cursor.slot(group.index + k);
      if (from.empty()) return WalkStep::Fail;
      std::copy(from.begin(), from.end(), writer.slot(o + k).begin());
    }
    o += group.slots;
    return writer.flush_full_window(o) ? WalkStep::Continue : WalkStep::Fail;
  });
  if (walk.end != WalkEnd::EndMark) return false;
  return writer.finish(o, oldEndSlot);
}

}  // namespace

bool RearrangeHidden(HiddenArea& area, HiddenStoreHeader& header) {
  DirectoryCursor cursor(area, header.DirSectors);
  const PackResult packed = pack_data(area, header, cursor);
  if (!packed.ok) return false;
  if (packed.removed == 0) return true;
  HiddenStoreHeader after = header;
  after.AllocatedSectors -= packed.reclaimed;
  after.NextFreeSector -= packed.reclaimed;
  after.SlotsInUse -= packed.removed;
  if (!rewrite_directory(cursor, area, after, packed.endSlot)) return false;
  header = after;
  return true;
}

}  // namespace ufdk::hiddenstore
