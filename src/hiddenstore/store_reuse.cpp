#include "hiddenstore/store_reuse.h"

#include <algorithm>

#include "common/byte_order.h"
#include "common/result_codes.h"
#include "hiddenstore/store_format.h"
#include "hiddenstore/write_order.h"

namespace ufdk::hiddenstore {
namespace {

// Readers skip a group by the slot count of its NameLength. The new length
// goes out while the group still reads deleted; should the two bytes ever land
// one without the other, either mix must still skip between k and n slots,
// where every slot read as a primary is the new entry's end or a deleted
// one-slot entry.
bool length_change_is_safe(uint32_t oldLength, uint32_t newLength, uint32_t k, uint32_t n) {
  if ((oldLength >> 8) == (newLength >> 8)) return true;
  for (const uint32_t mix :
       {(oldLength & 0xFF00u) | (newLength & 0xFFu), (newLength & 0xFF00u) | (oldLength & 0xFFu)}) {
    const uint32_t slots = slots_for_name(mix);
    if (slots < k || slots > n) return false;
  }
  return true;
}

bool takes(const HiddenStoreHeader& h, const SlotGroup& g, uint32_t nameLength, uint32_t k,
           uint32_t fs, uint64_t liveEnd) {
  const uint32_t m = g.sectors();
  return g.slots >= k && m >= fs && (m == fs || g.slots > k) && g.start() >= liveEnd &&
         uint64_t{g.index} + g.slots <= h.slot_limit() && data_range_ok(h, g.start(), m) &&
         length_change_is_safe(g.name_length(), nameLength, k, g.slots);
}

// A deleted one-slot entry of `sectors` sectors from `start`: NameLength 0.
void lay_deleted_slot(std::span<uint8_t> slot, uint32_t start, uint32_t sectors) {
  std::fill(slot.begin(), slot.end(), uint8_t{0});
  slot[0] = kDeletedMark;
  set_entry_start(slot, start);
  store_be32(slot, kEntryFileSize, sectors * kSectorSize);
}

// Writes the sectors of `run` (from `first` on) that differ from `before`,
// last to first, then flushes them.
bool write_changed(HiddenArea& area, uint32_t first, std::span<const uint8_t> run,
                   std::span<const uint8_t> before) {
  for (size_t k = run.size() / kSectorSize; k-- > 0;) {
    const auto now = run.subspan(k * kSectorSize, kSectorSize);
    if (std::equal(now.begin(), now.end(),
                   before.begin() + static_cast<ptrdiff_t>(k * kSectorSize)))
      continue;
    if (!area.write(first + static_cast<uint32_t>(k), 1, now)) return false;
  }
  return ordering_point(area);
}

}  // namespace

bool find_reusable_group(HiddenArea& area, const HiddenStoreHeader& h, uint32_t nameLength,
                         uint32_t fs, std::optional<SlotGroup>& found) {
  found.reset();
  const uint32_t k = slots_for_name(nameLength);
  DirectoryCursor cursor(area, h.DirSectors);
  uint64_t liveEnd = 0;
  // A group that takes the entry, until the next live file shows that its
  // extent ends before that file's data.
  std::optional<SlotGroup> candidate;
  const WalkResult walk = walk_directory(
      cursor,
      [&](const SlotGroup& g) {
        if (g.deleted) {
          if (!candidate && takes(h, g, nameLength, k, fs, liveEnd)) candidate = g;
          return WalkStep::Continue;
        }
        if (g.sectors() == 0) return WalkStep::Continue;
        if (candidate && uint64_t{candidate->start()} + candidate->sectors() <= g.start()) {
          found = candidate;
          return WalkStep::Stop;
        }
        candidate.reset();
        liveEnd = std::max<uint64_t>(liveEnd, uint64_t{g.start()} + g.sectors());
        return WalkStep::Continue;
      },
      counted_end(h));
  if (walk.end == WalkEnd::ReadFail) return false;
  if (!found && candidate &&
      uint64_t{candidate->start()} + candidate->sectors() <= h.NextFreeSector)
    found = candidate;
  return true;
}

uint32_t store_entry_in_deleted_group(HiddenArea& area, HiddenStoreHeader& h,
                                      const SlotGroup& group, std::string_view name, uint32_t size,
                                      uint32_t fs) {
  const uint32_t n = group.slots;
  const uint32_t start = group.start();
  const uint32_t m = group.sectors();
  const std::vector<uint8_t> entry = build_entry(name, start, size);
  const auto k = static_cast<uint32_t>(entry.size() / kSlotBytes);
  const uint32_t firstSector = group.index / kSlotsPerSector;
  const uint32_t count = (group.index + n - 1) / kSlotsPerSector - firstSector + 1;
  std::vector<uint8_t> run(size_t{count} * kSectorSize);
  if (!area.read(firstSector, count, run)) return kReadFail;
  auto slot = [&](uint32_t i) {
    return std::span<uint8_t>(run).subspan(size_t{i - firstSector * kSlotsPerSector} * kSlotBytes,
                                           kSlotBytes);
  };
  std::vector<uint8_t> before = run;

  // The spare slots, hidden inside the group while its primary says n; the
  // first keeps the extent's unused sectors as a deleted file's.
  if (k < n) {
    for (uint32_t j = k; j < n; ++j)
      lay_deleted_slot(slot(group.index + j), j == k ? start + fs : start + m, j == k ? m - fs : 0);
    if (!write_changed(area, firstSector, run, before)) return kWriteFail;
    before = run;
  }

  // The new entry, still marked deleted.
  const auto primary = slot(group.index);
  std::copy(entry.begin(), entry.end(), primary.begin());
  primary[0] = kDeletedMark;
  if (!write_changed(area, firstSector, run, before)) return kWriteFail;

  // UsedSectors before the mark: a cut between them counts the file ahead
  // of its entry, which no reader relies on; the other way round a live file
  // would not be counted.
  HiddenStoreHeader after = h;
  after.UsedSectors =
      static_cast<uint32_t>(std::min<uint64_t>(uint64_t{h.UsedSectors} + fs, h.AllocatedSectors));
  std::vector<uint8_t> sector0(kSectorSize);
  if (firstSector == 0) {
    store_counters(std::span<uint8_t>(run).first(kSectorSize), after);
    std::copy_n(run.begin(), kSectorSize, sector0.begin());
  } else if (!area.read(0, 1, sector0)) {
    return kReadFail;
  } else {
    store_counters(sector0, after);
  }
  if (!area.write(0, 1, sector0) || !ordering_point(area)) return kWriteFail;

  // The mark: one byte of one sector.
  primary[0] = entry[0];
  const uint32_t primarySector = group.index / kSlotsPerSector;
  const auto sector = std::span<const uint8_t>(run).subspan(
      size_t{primarySector - firstSector} * kSectorSize, kSectorSize);
  if (!area.write(primarySector, 1, sector) || !ordering_point(area)) return kWriteFail;
  h = after;
  return kOk;
}

}  // namespace ufdk::hiddenstore
