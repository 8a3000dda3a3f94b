// Opening, creating and looking up: the read side of the store's format.
#include "hiddenstore/store_format.h"

#include <algorithm>
#include <vector>

#include "common/byte_order.h"
#include "common/result_codes.h"
#include "hiddenstore/directory_walk.h"
#include "hiddenstore/write_order.h"

namespace ufdk::hiddenstore {
namespace {

// Creation's probe read of 16 sectors from sector 0.
constexpr uint32_t kProbeSectors = 16;

// Clears every sector that can hold an entry or a note of an older store: the
// whole directory, window by window, and the data region's last sector. The
// format's shortcut (stop at a window that starts with three empty slots)
// would leave an old note in the directory's last slot for the next operation
// to apply to the new store.
bool clear_old_store(HiddenArea& area, uint32_t dirSectors, uint32_t storeSectors) {
  const std::vector<uint8_t> zeros(size_t{window_sectors(dirSectors)} * kSectorSize, 0);
  for (uint32_t s = 0; s < dirSectors; s += kWindowSectors) {
    if (!area.write(s, std::min(kWindowSectors, dirSectors - s), zeros)) return false;
  }
  return storeSectors <= dirSectors || area.write(storeSectors - 1, 1, zeros);
}

}  // namespace

uint32_t OpenHiddenStore(HiddenArea& area, HiddenStoreHeader& header, std::vector<uint8_t>* seen) {
  std::vector<uint8_t> sector0(kSectorSize);
  if (!area.read(0, 1, sector0)) return kReadHeader;
  if (!has_store_signature(sector0)) return kNoStore;
  header = decode_header(sector0);
  if (seen != nullptr) *seen = std::move(sector0);
  return kOk;
}

uint32_t OpenHiddenStoreForUpdate(HiddenArea& area, HiddenStoreHeader& header,
                                  std::vector<uint8_t>* sector0) {
  if (const uint32_t code = OpenHiddenStore(area, header, sector0)) return code;
  // A hidden area that shrank (or whose size cannot be told) bounds every
  // write, so none reaches the area behind it.
  const uint32_t hiddenSectors = area.capacity();
  header.WritableSectors =
      hiddenSectors > header.DirSectors ? hiddenSectors - header.DirSectors : 0;
  return kOk;
}

uint32_t InitHiddenStore(HiddenArea& area, uint32_t storeSectors) {
  if (area.write_protected()) area.lift_write_protection();
  const uint32_t hiddenSectors = area.capacity();
  const uint32_t s =
      (storeSectors == 0 || storeSectors > hiddenSectors) ? hiddenSectors : storeSectors;
  // No hidden area (or its size could not be read): sector 0 would lie in front
  // of the next area, so nothing is written.
  if (s == 0) return kReadFail;
  const uint32_t d = directory_sectors_for(s);

  std::vector<uint8_t> probe(size_t{kProbeSectors} * kSectorSize);
  if (!area.read(0, kProbeSectors, probe)) return kReadFail;
  // The old store is gone from the flash before a header names the new one.
  if (!clear_old_store(area, d, s) || !ordering_point(area)) return kWriteFail;

  std::vector<uint8_t> sector0(kSectorSize, 0);
  std::copy(HiddenStoreSignature.begin(), HiddenStoreSignature.end(), sector0.begin());
  store_be32(sector0, kHeaderDirSectors, d);
  store_be32(sector0, kHeaderDataCapacity, s - d);
  return area.write(0, 1, sector0) && ordering_point(area) ? kOk : kWriteFail;
}

int64_t FindHiddenEntry(HiddenArea& area, const HiddenStoreHeader& header, std::string_view name) {
  DirectoryCursor cursor(area, header.DirSectors);
  int64_t found = kEntryNotFound;
  const WalkResult walk = walk_directory(
      cursor,
      [&](const SlotGroup& group) {
        if (group.deleted) return WalkStep::Continue;
        const auto same = name_matches(cursor, group, name);
        if (!same) return WalkStep::Fail;
        if (!*same) return WalkStep::Continue;
        found = group.index;
        return WalkStep::Stop;
      },
      counted_end(header));
  if (walk.end == WalkEnd::ReadFail || walk.end == WalkEnd::VisitFail) return kEntryLookupFailed;
  return found;
}

NameCopies FindEveryHiddenEntry(HiddenArea& area, const HiddenStoreHeader& header,
                                std::string_view name) {
  DirectoryCursor cursor(area, header.DirSectors);
  NameCopies out;
  const WalkResult walk = walk_directory(
      cursor,
      [&](const SlotGroup& group) {
        if (group.deleted) {
          out.deletedSlots += group.slots;
          return WalkStep::Continue;
        }
        const auto same = name_matches(cursor, group, name);
        if (!same) return WalkStep::Fail;
        if (*same) out.copies.push_back(group);
        return WalkStep::Continue;
      },
      counted_end(header));
  out.readFailed = walk.end == WalkEnd::ReadFail || walk.end == WalkEnd::VisitFail;
  return out;
}

uint32_t ReadHiddenEntry(HiddenArea& area, int64_t i, uint32_t* size, uint32_t* start) {
  if (i < 0) return kNotFound;
  const auto slot = static_cast<uint32_t>(i);
  std::vector<uint8_t> sector(kSectorSize);
  if (!area.read(slot / kSlotsPerSector, 1, sector)) {
    if (size != nullptr) *size = 0;
    if (start != nullptr) *start = 0;
    return kReadFail;
  }
  const auto bytes =
      std::span<const uint8_t>(sector).subspan((slot % kSlotsPerSector) * kSlotBytes, kSlotBytes);
  if (size != nullptr) *size = entry_size(bytes);
  if (start != nullptr) *start = entry_start(bytes);
  return kOk;
}

}  // namespace ufdk::hiddenstore
