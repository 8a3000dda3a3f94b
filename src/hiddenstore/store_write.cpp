// Writing a host file into the store.
//
// Order on the device: room is made (an old copy erased, the store compacted)
// only where the new copy needs it; then the data, then the entry, then the
// counters. When the new copy fits beside an old one of the same name, the old
// copy is erased only after the new one is complete, so a failed write keeps it.
// A store compaction cannot take (no place for its notes) is written into a
// deleted entry's slots and data instead (store_reuse.h).
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/call_cancel.h"
#include "common/result_codes.h"
#include "common/trace.h"
#include "hiddenstore/directory_walk.h"
#include "hiddenstore/store_cache.h"
#include "hiddenstore/store_format.h"
#include "hiddenstore/store_journal.h"
#include "hiddenstore/store_operations.h"
#include "hiddenstore/store_progress.h"
#include "hiddenstore/store_reuse.h"
#include "hiddenstore/write_order.h"
#include "ufdk/ufdk.h"

namespace ufdk::hiddenstore {
namespace {

// The counted live copies of the name that the write replaces.
struct OldCopies {
  std::vector<SlotGroup> groups;
  uint64_t sectors = 0;
  uint64_t slots = 0;
  bool found() const { return !groups.empty(); }
};

OldCopies old_copies(std::vector<SlotGroup> groups) {
  OldCopies old;
  old.groups = std::move(groups);
  for (const SlotGroup& g : old.groups) {
    old.sectors += g.sectors();
    old.slots += g.slots;
  }
  return old;
}

enum class Room {
  AfterLastFile,        // fits after NextFreeSector
  CompactKeepingOld,    // fits after compaction, the old copies still in place
  EraseOldThenCompact,  // needs the old copies' sectors or slots
  Full,
};

// Whether fs sectors and `slots` slots fit when `usedSlots` slots and
// `usedSectors` sectors are taken.
bool fits(const HiddenStoreHeader& h, uint64_t usedSectors, uint64_t usedSlots, uint32_t fs,
          uint32_t slots) {
  return usedSectors + fs <= h.writable_capacity() && usedSlots + slots < uint64_t{h.slot_limit()};
}

bool fits_after_last_file(const HiddenStoreHeader& h, uint32_t fs, uint32_t slots) {
  return data_range_ok(h, h.NextFreeSector, fs) &&
         fits(h, h.NextFreeSector, h.SlotsInUse, fs, slots);
}

// The design's space test, with the slots counted too: a replacement needs no
// slot beyond those its old copy gives back.
Room find_room(const HiddenStoreHeader& h, uint32_t fs, uint32_t slots, uint32_t deletedSlots,
               const OldCopies& old) {
  if (fits_after_last_file(h, fs, slots)) return Room::AfterLastFile;
  const uint64_t slotsAfter = h.SlotsInUse - std::min(h.SlotsInUse, deletedSlots);
  const bool reclaims = deletedSlots > 0 || h.AllocatedSectors != h.UsedSectors;
  if (reclaims && fits(h, h.UsedSectors, slotsAfter, fs, slots)) return Room::CompactKeepingOld;
  if (old.found() && fits(h, h.UsedSectors - std::min<uint64_t>(h.UsedSectors, old.sectors),
                          slotsAfter - std::min(slotsAfter, old.slots), fs, slots))
    return Room::EraseOldThenCompact;
  return Room::Full;
}

uint32_t disk_is_full() {
  DbgTrace("WriteDatatoHidden: Disk is full\n");
  return kNoSpace;
}

// Copies the source to data-region sector `start` on. Every device write after
// the first starts on a multiple of the chunk size in hidden-area numbers.
// A put asked to end stops between chunks while the store still holds every
// file it held (`mayStop`): what it wrote lies past the counters.
uint32_t copy_data(HiddenArea& area, const HiddenStoreHeader& h, uint32_t start,
                   platform::ByteSource& source, uint32_t size, uint32_t fs, bool replacing,
                   bool mayStop, MessageSink* window) {
  auto buffer = TransferBuffer::allocate(transfer_chunk_sectors(fs));
  if (!buffer) return kInsufficientResource;
  const uint32_t chunk = buffer->sectors();
  uint32_t pos = start;
  uint32_t remaining = fs;
  uint64_t bytesLeft = size;
  while (remaining > 0) {
    if (mayStop && call_cancel_asked()) return kCallCancelled;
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
              want.begin() + static_cast<ptrdiff_t>(size_t{sectors} * kSectorSize), uint8_t{0});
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

// Directory sectors as the put knows them: sector 0 and a run of sectors
// from `first` on (either may be empty: not read yet). What store_entry
// writes is left in them.
struct KnownSectors {
  std::vector<uint8_t> sector0;
  uint32_t first = 0;
  std::vector<uint8_t> run;
  bool covers(uint32_t sector, uint32_t count) const {
    return sector >= first && uint64_t{sector - first} + count <= run.size() / kSectorSize;
  }
};

// Stores the entry in slots SlotsInUse + 1 .. SlotsInUse + n with an end mark
// after it, and the new counters. The sectors are written from the last to the
// first, each on the flash before the next, so the entry becomes visible only
// with the write of its primary slot; then the counters, also when the entry
// lies in sector 0 beside them: one write of both, torn, would count slots that
// never landed. The counters are on the flash before the call returns.
uint32_t store_entry(HiddenArea& area, HiddenStoreHeader& h, std::string_view name, uint32_t start,
                     uint32_t size, uint32_t fs, uint32_t& index, KnownSectors& known) {
  const std::vector<uint8_t> entry = build_entry(name, start, size);
  const auto slots = static_cast<uint32_t>(entry.size() / kSlotBytes);
  index = h.SlotsInUse + 1;
  const uint32_t lastSlot = std::min(index + slots, h.slot_limit() - 1);  // end mark included
  const uint32_t firstSector = index / kSlotsPerSector;
  const uint32_t count = lastSlot / kSlotsPerSector - firstSector + 1;
  if (!known.covers(firstSector, count)) {
    known.first = firstSector;
    known.run.assign(size_t{count} * kSectorSize, 0);
    if (!area.read(firstSector, count, known.run)) return kReadFail;
  }
  const auto sectors = std::span<uint8_t>(known.run).subspan(
      size_t{firstSector - known.first} * kSectorSize, size_t{count} * kSectorSize);
  const std::vector<uint8_t> before(sectors.begin(), sectors.end());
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
  for (uint32_t k = count; k-- > 0;) {
    const auto sector = sectors.subspan(size_t{k} * kSectorSize, kSectorSize);
    const auto old = std::span<const uint8_t>(before).subspan(size_t{k} * kSectorSize, kSectorSize);
    if (std::equal(sector.begin(), sector.end(), old.begin())) continue;
    if (!area.write(firstSector + k, 1, sector) || !ordering_point(area)) return kWriteFail;
  }
  // Sector 0 as this put read it is the drive's while the store lock is held;
  // an entry in it was laid in above.
  if (firstSector == 0 && known.first == 0) {
    known.sector0.assign(sectors.begin(), sectors.begin() + kSectorSize);
  } else if (known.sector0.size() != kSectorSize) {
    known.sector0.assign(kSectorSize, 0);
    if (!area.read(0, 1, known.sector0)) return kReadFail;
  }
  store_counters(known.sector0, after);
  if (!area.write(0, 1, known.sector0) || !ordering_point(area)) return kWriteFail;
  if (known.first == 0 && !known.run.empty())
    std::copy_n(known.sector0.begin(), kSectorSize, known.run.begin());
  h = after;
  return kOk;
}

// The directory as a put needs it, from one walk: every counted live copy by
// name (a name that can be looked up: its pieces give NameLength bytes) and
// the slots of the deleted entries.
std::optional<CachedDirectory> walk_for_put(HiddenArea& area, const HiddenStoreHeader& h) {
  DirectoryCursor cursor(area, h.DirSectors);
  CachedDirectory dir;
  const WalkResult walk = walk_directory(
      cursor,
      [&](const SlotGroup& group) {
        if (group.deleted) {
          dir.deletedSlots += group.slots;
          return WalkStep::Continue;
        }
        if (group.name_length() > kMaxLookupNameBytes) return WalkStep::Continue;
        auto name = rebuild_name(cursor, group);
        if (!name) return WalkStep::Fail;
        if (name->size() == group.name_length()) dir.live[std::move(*name)].push_back(group);
        return WalkStep::Continue;
      },
      counted_end(h));
  if (walk.end == WalkEnd::ReadFail || walk.end == WalkEnd::VisitFail) return std::nullopt;
  return dir;
}

// Reads the directory's tail for a put of `slots` slots: from the sector of
// the last counted slot to that of the new end mark. false: unreadable.
bool read_tail(HiddenArea& area, const HiddenStoreHeader& h, uint32_t slots, KnownSectors& known) {
  const uint32_t first = tail_first_sector(h.SlotsInUse);
  const uint32_t lastSlot = static_cast<uint32_t>(
      std::min<uint64_t>(uint64_t{h.SlotsInUse} + 1 + slots, h.slot_limit() - 1));
  const uint32_t count = lastSlot / kSlotsPerSector - first + 1;
  known.first = first;
  known.run.assign(size_t{count} * kSectorSize, 0);
  return area.read(first, count, known.run);
}

// Whether the kept state still describes the drive: sector 0 and the tail
// read as this process left them.
bool still_true(const CachedDirectory& kept, const KnownSectors& known) {
  return kept.sector0 == known.sector0 && kept.tailFirst == known.first &&
         kept.tail.size() <= known.run.size() &&
         std::equal(kept.tail.begin(), kept.tail.end(), known.run.begin());
}

// After a put whose entry went to `index`: the state as the drive now holds it.
bool learn_put(CachedDirectory& dir, const HiddenStoreHeader& h, const KnownSectors& known,
               std::string_view name, uint32_t index) {
  const uint32_t endMark = h.SlotsInUse + 1;
  if (endMark >= h.slot_limit()) return false;
  const uint32_t first = tail_first_sector(h.SlotsInUse);
  const uint32_t count = endMark / kSlotsPerSector - first + 1;
  if (!known.covers(first, count)) return false;
  const auto from =
      known.run.begin() + static_cast<ptrdiff_t>(size_t{first - known.first} * kSectorSize);
  dir.sector0 = known.sector0;
  dir.tailFirst = first;
  dir.tail.assign(from, from + static_cast<ptrdiff_t>(size_t{count} * kSectorSize));
  SlotGroup group;
  group.index = index;
  const size_t at = size_t{index - known.first * kSlotsPerSector} * kSlotBytes;
  std::copy_n(known.run.begin() + static_cast<ptrdiff_t>(at), kSlotBytes, group.primary.begin());
  group.slots = slots_for_name(group.name_length());
  dir.live[std::string(name)].push_back(group);
  return true;
}

// Erases the replaced copies, each in replacement mode.
uint32_t retire(HiddenArea& area, HiddenStoreHeader& h, const OldCopies& old, MessageSink* window) {
  for (const SlotGroup& g : old.groups) {
    if (const uint32_t code = EraseHiddenEntry(area, g.index, h, g.sectors(), g.start(), window,
                                               EraseMode::Replacement))
      return code;
  }
  return kOk;
}

uint32_t compaction_refused() {
  DbgTrace("WriteDatatoHidden: REarrange fail\n");
  return kRearrange;
}

// Where compaction finds no place for its notes: the new copy goes into a
// deleted entry's slots and data, and is live before an old copy is retired.
// No deleted entry that takes it: refused with nothing written.
uint32_t put_in_deleted_group(HiddenArea& area, HiddenStoreHeader& h, platform::ByteSource& source,
                              std::string_view name, uint32_t size, uint32_t fs,
                              const OldCopies& old, MessageSink* window) {
  std::optional<SlotGroup> group;
  if (!find_reusable_group(area, h, static_cast<uint32_t>(name.size()), fs, group))
    return kReadFail;
  if (!group) return compaction_refused();
  // The data goes over a deleted file's sectors: nothing live is touched yet.
  if (const uint32_t code =
          copy_data(area, h, group->start(), source, size, fs, old.found(), true, window))
    return code;
  if (!ordering_point(area)) return kWriteFail;
  if (const uint32_t code = store_entry_in_deleted_group(area, h, *group, name, size, fs))
    return code;
  return retire(area, h, old, window);
}

}  // namespace

uint32_t WriteDatatoHidden(HiddenArea& area, const char* sourcePath, std::string_view name,
                           MessageSink* window) {
  return WriteDatatoHidden(
      area, [sourcePath] { return platform::open_source_file(sourcePath); }, name, window);
}

uint32_t WriteDatatoHidden(HiddenArea& area, const SourceOpener& openSource, std::string_view name,
                           MessageSink* window) {
  if (!valid_store_name(name)) {
    DbgTrace("WriteDatatoHidden: invalid name\n");
    return kNoSpace;
  }
  if (area.write_protected()) area.lift_write_protection();
  // Taken out while this put runs, so no other can use it half updated.
  std::optional<CachedDirectory> kept = take_directory(area.drive_key());
  HiddenStoreHeader h;
  std::vector<uint8_t> sector0;
  bool recovered = false;
  if (const uint32_t code = PrepareHiddenStore(area, h, &sector0, &recovered)) return code;
  const auto source = openSource();
  if (!source) return kOpenFile;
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
  // The copies to replace and what compaction would give back: from what this
  // process kept of the directory while sector 0 and the tail read as it left
  // them, else from one walk.
  KnownSectors known;
  // After a finished compaction the sector read first is stale.
  if (!recovered) known.sector0 = std::move(sector0);
  const bool roomForEntry = uint64_t{h.SlotsInUse} + 1 < h.slot_limit();
  if (roomForEntry && !read_tail(area, h, slots, known)) return kReadFail;
  if (!kept || recovered || !roomForEntry || !still_true(*kept, known)) {
    kept = walk_for_put(area, h);
    if (!kept) return kReadFail;
  }
  const auto named = kept->live.find(std::string(name));
  OldCopies old = old_copies(named == kept->live.end() ? std::vector<SlotGroup>{} : named->second);

  const Room room = find_room(h, fs, slots, kept->deletedSlots, old);
  if (room == Room::Full) return disk_is_full();
  const bool replacing = old.found();
  if (room != Room::AfterLastFile) {
    // The directory changes under the kept state: it is learnt afresh next time.
    kept.reset();
    known = {};
  }
  // The last safe point before the store changes; once an old copy is erased
  // for room, the put runs to its end, or the name would be lost.
  if (call_cancel_asked()) return kCallCancelled;
  if (room != Room::AfterLastFile) {
    // Decided before the old copies go: where compaction would find no
    // place for its notes, a deleted entry is reused instead.
    HiddenStoreHeader compacted = h;
    if (room == Room::EraseOldThenCompact)
      compacted.UsedSectors -=
          static_cast<uint32_t>(std::min<uint64_t>(h.UsedSectors, old.sectors));
    if (!compaction_has_note_place(compacted, area.capacity()))
      return put_in_deleted_group(area, h, *source, name, static_cast<uint32_t>(size), fs, old,
                                  window);
  }
  if (room == Room::EraseOldThenCompact) {
    if (const uint32_t code = retire(area, h, old, window)) return code;
    old = {};
  }
  if (room != Room::AfterLastFile) {
    if (!RearrangeHidden(area, h)) return compaction_refused();
    if (!fits_after_last_file(h, fs, slots)) return disk_is_full();
    // Compaction moved the copies still to be retired.
    if (old.found()) {
      NameCopies moved = FindEveryHiddenEntry(area, h, name);
      if (moved.readFailed) return kReadFail;
      old = old_copies(std::move(moved.copies));
    }
  }

  const uint32_t start = h.NextFreeSector;
  if (const uint32_t code = copy_data(area, h, start, *source, static_cast<uint32_t>(size), fs,
                                      replacing, room != Room::EraseOldThenCompact, window))
    return code;
  if (!ordering_point(area)) return kWriteFail;  // the data before its entry
  uint32_t index = 0;
  if (const uint32_t code =
          store_entry(area, h, name, start, static_cast<uint32_t>(size), fs, index, known))
    return code;
  // Retiring an old copy changes sector 0 and entries anywhere: the state is
  // then learnt afresh by the next put.
  if (kept && !old.found() && learn_put(*kept, h, known, name, index))
    keep_directory(area.drive_key(), std::move(*kept));
  return retire(area, h, old, window);
}

}  // namespace ufdk::hiddenstore
