// Writing a host file into the store.
//
// Order on the device: room is made (an old copy erased, the store compacted)
// only where the new copy needs it; then the data, then the entry, then the
// counters. When the new copy fits beside an old one of the same name, the old
// copy is erased only after the new one is complete, so a failed write keeps it.
#include <algorithm>
#include <vector>

#include "common/trace.h"
#include "common/result_codes.h"
#include "hiddenstore/directory_walk.h"
#include "hiddenstore/store_format.h"
#include "hiddenstore/store_operations.h"
#include "hiddenstore/store_progress.h"
#include "ufdk/ufdk.h"

namespace ufdk::hiddenstore {
namespace {

struct OldCopy {
  bool found = false;
  uint32_t sectors = 0;
  uint32_t start = 0;
};

enum class Room {
  AfterLastFile,        // fits after NextFreeSector
  CompactKeepingOld,    // fits after compaction, an old copy still in place
  EraseOldThenCompact,  // needs the old copy's space
  Full,
};

bool fits_after_last_file(const HiddenStoreHeader& h, uint32_t fs, uint32_t slots) {
  return data_range_ok(h, h.NextFreeSector, fs) &&
         uint64_t{h.SlotsInUse} + slots < uint64_t{h.slot_limit()};
}

Room find_room(const HiddenStoreHeader& h, uint32_t fs, uint32_t slots, const OldCopy& old) {
  if (fits_after_last_file(h, fs, slots)) return Room::AfterLastFile;
  if (uint64_t{h.UsedSectors} + fs > uint64_t{h.DataCapacity} + old.sectors) return Room::Full;
  // Only deleted entries or the old copy give slots back.
  if (h.AllocatedSectors == h.UsedSectors && !old.found) return Room::Full;
  if (!old.found || uint64_t{h.UsedSectors} + fs <= h.DataCapacity) return Room::CompactKeepingOld;
  return Room::EraseOldThenCompact;
}

uint32_t disk_is_full() {
  DbgTrace("WriteDatatoHidden: Disk is full\n");
  return kNoSpace;
}

// Copies the source to data-region sector NextFreeSector on. Every device write
// after the first starts on a multiple of the chunk size in hidden-area numbers.
uint32_t copy_data(HiddenArea& area, const HiddenStoreHeader& h, ByteSource& source, uint32_t size,
                   uint32_t fs, bool replacing, MessageSink* window) {
  auto buffer = TransferBuffer::allocate(transfer_chunk_sectors(fs));
  if (!buffer) return kInsufficientResource;
  const uint32_t chunk = buffer->sectors();
  const uint32_t start = h.NextFreeSector;
  uint32_t pos = start;
  uint32_t remaining = fs;
  uint64_t bytesLeft = size;
  while (remaining > 0) {
    const uint32_t n = chunk - (h.DirSectors + pos) % chunk;
    const auto want = buffer->sectors_span(n);
    const auto got = source.read(want);
    if (!got) return kReadFail;
    // A file that grew since its size was taken gives only the bytes counted;
    // one that delivers fewer bytes than its size ends the write.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(*got, bytesLeft));
    if (take < want.size() && take < bytesLeft) return kReadFail;
    const uint32_t sectors = sectors_for_bytes(take);
    // The last sector's tail is cleared rather than carrying stale buffer bytes.
    std::fill(want.begin() + static_cast<ptrdiff_t>(take),
              want.begin() + static_cast<ptrdiff_t>(size_t{sectors} * kSectorBytes), uint8_t{0});
    if (!area.write(h.DirSectors + pos, sectors, buffer->sectors_span(sectors))) return kWriteFail;
    remaining -= sectors;
    pos += sectors;
    bytesLeft -= take;
    uint32_t step = progress_step(pos - start, fs);
    if (replacing) step /= 2;
    post_step(window, WM_HIDDEN_WRITE_STEP, step);
  }
  return kOk;
}

// Stores the entry in slots SlotsInUse + 1 .. SlotsInUse + n with an end mark
// after it, and the new counters. The sectors are written from the last to the
// first, so the entry becomes visible only with the write of its primary slot;
// when that is sector 0 the counters go in the same write.
uint32_t store_entry(HiddenArea& area, HiddenStoreHeader& h, std::string_view name, uint32_t start,
                     uint32_t size, uint32_t fs, uint32_t& index) {
  const std::vector<uint8_t> entry = build_entry(name, start, size);
  const auto slots = static_cast<uint32_t>(entry.size() / kSlotBytes);
  index = h.SlotsInUse + 1;
  const uint32_t lastSlot = std::min(index + slots, h.slot_limit() - 1);  // end mark included
  const uint32_t firstSector = index / kSlotsPerSector;
  const uint32_t count = lastSlot / kSlotsPerSector - firstSector + 1;
  std::vector<uint8_t> sectors(size_t{count} * kSectorBytes);
  if (!area.read(firstSector, count, sectors)) return kReadFail;
  const std::vector<uint8_t> before = sectors;
  const size_t at = size_t{index % kSlotsPerSector} * kSlotBytes;
  std::copy(entry.begin(), entry.end(), sectors.begin() + static_cast<ptrdiff_t>(at));
  if (index + slots <= lastSlot) {
    std::fill_n(sectors.begin() + static_cast<ptrdiff_t>(at + entry.size()), kSlotBytes,
                uint8_t{0});
  }
  HiddenStoreHeader after = h;
  after.AllocatedSectors += fs;
  after.UsedSectors += fs;
  after.NextFreeSector += fs;
  after.SlotsInUse += slots;
  const bool withHeader = firstSector == 0;
  if (withHeader) store_counters(sectors, after);
  for (uint32_t k = count; k-- > 0;) {
    const auto sector =
        std::span<const uint8_t>(sectors).subspan(size_t{k} * kSectorBytes, kSectorBytes);
    const auto old =
        std::span<const uint8_t>(before).subspan(size_t{k} * kSectorBytes, kSectorBytes);
    if (std::equal(sector.begin(), sector.end(), old.begin())) continue;
    if (!area.write(firstSector + k, 1, sector)) return kWriteFail;
  }
  if (!withHeader) {
    std::vector<uint8_t> sector0(kSectorBytes);
    if (!area.read(0, 1, sector0)) return kReadFail;
    store_counters(sector0, after);
    if (!area.write(0, 1, sector0)) return kWriteFail;
  }
  h = after;
  return kOk;
}

// Erases every live entry of the name in front of the new one: the replaced
// copy, and any left by a write that stopped between its entry and the erase.
uint32_t retire_older_copies(HiddenArea& area, HiddenStoreHeader& h, std::string_view name,
                             uint32_t newIndex, MessageSink* window) {
  for (;;) {
    const int64_t i = FindHiddenEntry(area, h, name);
    if (i == kEntryLookupFailed) return kReadFail;
    if (i < 0 || i == newIndex) return kOk;
    uint32_t size = 0;
    uint32_t start = 0;
    if (const uint32_t code = ReadHiddenEntry(area, i, &size, &start)) return code;
    if (const uint32_t code = EraseHiddenEntry(area, i, h, sectors_for_bytes(size), start, window,
                                               EraseMode::Replacement))
      return code;
  }
}

OldCopy read_old_copy(HiddenArea& area, int64_t found) {
  OldCopy old;
  if (found < 0) return old;
  old.found = true;
  uint32_t size = 0;
  ReadHiddenEntry(area, found, &size, &old.start);  // both 0 when unreadable
  old.sectors = sectors_for_bytes(size);
  return old;
}

}  // namespace

uint32_t WriteDatatoHidden(HiddenArea& area, const char* sourcePath, std::string_view name,
                           MessageSink* window) {
  return WriteDatatoHidden(
      area, [sourcePath] { return open_source_file(sourcePath); }, name, window);
}

uint32_t WriteDatatoHidden(HiddenArea& area, const SourceOpener& openSource, std::string_view name,
                           MessageSink* window) {
  if (!valid_store_name(name)) {
    DbgTrace("WriteDatatoHidden: invalid name\n");
    return kNoSpace;
  }
  if (area.write_protected()) area.lift_write_protection();
  HiddenStoreHeader h;
  if (const uint32_t code = OpenHiddenStore(area, h)) return code;
  const auto source = openSource();
  if (!source) return kOpenFile;
  const int64_t found = FindHiddenEntry(area, h, name);  // a failed lookup: not stored
  const uint64_t size = source->size();
  if (size == 0) {
    DbgTrace("WriteDatatoHidden: FileSize is zero\n");
    return kNoSpace;
  }
  if (size > UINT32_MAX) {
    DbgTrace("WriteDatatoHidden: FileSize is too large\n");
    return kNoSpace;
  }
  const uint32_t fs = sectors_for_bytes(size);
  const uint32_t slots = slots_for_name(static_cast<uint32_t>(name.size()));
  const OldCopy old = read_old_copy(area, found);

  const Room room = find_room(h, fs, slots, old);
  if (room == Room::Full) return disk_is_full();
  if (room == Room::EraseOldThenCompact) {
    if (const uint32_t code = EraseHiddenEntry(area, found, h, old.sectors, old.start, window,
                                               EraseMode::Replacement))
      return code;
  }
  if (room != Room::AfterLastFile) {
    if (!RearrangeHidden(area, h)) {
      DbgTrace("WriteDatatoHidden: REarrange fail\n");
      return kRearrange;
    }
    if (!fits_after_last_file(h, fs, slots)) return disk_is_full();
  }

  const uint32_t start = h.NextFreeSector;
  if (const uint32_t code =
          copy_data(area, h, *source, static_cast<uint32_t>(size), fs, old.found, window))
    return code;
  uint32_t index = 0;
  if (const uint32_t code =
          store_entry(area, h, name, start, static_cast<uint32_t>(size), fs, index))
    return code;
  if (!old.found) return kOk;
  return retire_older_copies(area, h, name, index, window);
}

}  // namespace ufdk::hiddenstore
