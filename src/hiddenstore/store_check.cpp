#include "hiddenstore/store_check.h"

#include <set>

#include "common/result_codes.h"
#include "hiddenstore/directory_walk.h"
#include "hiddenstore/store_format.h"
#include "hiddenstore/store_journal.h"

namespace ufdk::hiddenstore {
namespace {

using std::to_string;

// Sums over the counted groups, in 64 bits so that sizes from a damaged entry do not wrap them.
// Deleting lowers UsedSectors alone, so deleted groups still count toward slots and allSectors.
struct GroupTotals {
  uint64_t slots = 0;
  uint64_t allSectors = 0;
  uint64_t liveSectors = 0;
};

void check_header(const HiddenStoreHeader& h, uint32_t hiddenSectors, StoreCheck& out) {
  const uint64_t storeSectors = uint64_t{h.DirSectors} + h.DataCapacity;
  // The 64-bit sum is tested before the cast, which would otherwise cut it down to a smaller size
  // that might fit.
  if (h.DirSectors == 0 || storeSectors > UINT32_MAX ||
      h.DirSectors != directory_sectors_for(static_cast<uint32_t>(storeSectors)))
    out.problems.push_back("DirSectors " + to_string(h.DirSectors) + " does not fit DataCapacity " +
                           to_string(h.DataCapacity));
  if (hiddenSectors != 0 && storeSectors > hiddenSectors)
    out.problems.push_back("the store's " + to_string(storeSectors) +
                           " sectors run past the hidden area of " + to_string(hiddenSectors));
  if (h.NextFreeSector != h.AllocatedSectors)
    out.problems.push_back("NextFreeSector " + to_string(h.NextFreeSector) +
                           " differs from AllocatedSectors " + to_string(h.AllocatedSectors));
  if (h.AllocatedSectors > h.DataCapacity)
    out.problems.push_back("AllocatedSectors " + to_string(h.AllocatedSectors) +
                           " exceeds DataCapacity " + to_string(h.DataCapacity));
  if (h.UsedSectors > h.AllocatedSectors)
    out.problems.push_back("UsedSectors " + to_string(h.UsedSectors) +
                           " exceeds AllocatedSectors " + to_string(h.AllocatedSectors));
}

void check_continuations(DirectoryCursor& cursor, const SlotGroup& group, StoreCheck& out) {
  for (uint32_t k = 1; k < group.slots && group.index + k < cursor.slot_limit(); ++k) {
    const auto slot = cursor.slot(group.index + k);
    if (slot.empty()) return;
    uint8_t sequence = static_cast<uint8_t>(k + 1);
    if (k == group.slots - 1) sequence |= kLastContinuationFlag;
    // No reader uses a deleted group's continuations: a put that reuses the
    // group splits its spare slots off as deleted entries and rewrites the
    // rest, and a cut leaves them part old, part new.
    if (group.deleted &&
        (slot[0] == kDeletedMark || ((slot[0] & ~kLastContinuationFlag) == (k + 1) &&
                                     slot[kContinuationMarker] == kContinuationMarkerValue)))
      continue;
    if (slot[0] != sequence || slot[kContinuationMarker] != kContinuationMarkerValue) {
      out.problems.push_back("continuation slot " + to_string(group.index + k) +
                             " of the entry at slot " + to_string(group.index) + " is malformed");
      return;
    }
  }
}

// One counted group: its data range and, for a live one, its place in the order.
void check_counted_group(DirectoryCursor& cursor, const SlotGroup& group,
                         const HiddenStoreHeader& h, uint64_t& liveEnd, GroupTotals& totals,
                         std::set<std::string>& names, StoreCheck& out) {
  const uint32_t sectors = group.sectors();
  totals.slots += group.slots;
  totals.allSectors += sectors;
  const uint64_t end = uint64_t{group.start()} + sectors;
  const std::string where = "the entry at slot " + to_string(group.index);
  // Deleted data is held only to the data region and leaves liveEnd alone, so the order is checked
  // among live files.
  if (group.deleted) {
    if (end > h.DataCapacity)
      out.problems.push_back(where + " (deleted) lies outside the data region");
    return;
  }
  totals.liveSectors += sectors;
  if (end > h.NextFreeSector) out.problems.push_back(where + " has data past NextFreeSector");
  // A live file of 10 sectors at 0 sets liveEnd to 10, so the next may start at 10 but not at 8.
  // Files without sectors occupy nothing and are passed over.
  if (sectors > 0 && group.start() < liveEnd)
    out.problems.push_back(where + " overlaps the data of the file before it");
  if (sectors > 0) liveEnd = end;
  if (group.name_length() > kMaxLookupNameBytes) {
    out.notes.push_back(where + " has a name too long to be found");
    return;
  }
  auto name = rebuild_name(cursor, group);
  if (!name) return;
  if (!names.insert(*name).second)
    out.notes.push_back("\"" + *name + "\" is stored twice; the first copy is the one read");
  out.files.push_back({group.index, *name, group.start(), group.size()});
}

}  // namespace

StoreCheck CheckHiddenStore(HiddenArea& area) {
  StoreCheck out;
  if ((out.code = OpenHiddenStore(area, out.header)) != kOk) return out;
  const HiddenStoreHeader& h = out.header;
  check_header(h, area.capacity(), out);
  std::optional<JournalSector> notes;
  if (load_pending_notes(area, h, notes) && notes)
    out.problems.push_back(
        std::string("an interrupted compaction is noted in ") +
        (notes->place() == NotePlace::LastSlot      ? "the directory's last slot"
         : notes->place() == NotePlace::DeletedSlot ? "a deleted entry"
                                                    : "the data region's last sector") +
        "; entries may not point at their data until the next store operation finishes it");

  DirectoryCursor cursor(area, h.DirSectors);
  GroupTotals totals;
  std::set<std::string> names;
  uint64_t liveEnd = 0;
  bool boundarySeen = h.SlotsInUse == 0;
  const uint64_t countedEnd = uint64_t{h.SlotsInUse} + 1;  // first slot past the counted ones
  const WalkResult walk = walk_directory(cursor, [&](const SlotGroup& group) {
    if (uint64_t{group.index} + group.slots > cursor.slot_limit())
      out.problems.push_back("the slot group at slot " + to_string(group.index) +
                             " runs past the directory");
    check_continuations(cursor, group, out);
    if (group.index >= countedEnd) {
      if (group.index == countedEnd) boundarySeen = true;
      out.notes.push_back("the entry at slot " + to_string(group.index) +
                          " lies past the counted slots (a write that stopped before its "
                          "counters); the next write takes its place");
      return WalkStep::Continue;
    }
    check_counted_group(cursor, group, h, liveEnd, totals, names, out);
    if (group.index + group.slots == countedEnd) boundarySeen = true;
    return WalkStep::Continue;
  });
  if (walk.end == WalkEnd::ReadFail) {
    out.code = kReadFail;
    return out;
  }
  if (walk.endSlot == countedEnd) boundarySeen = true;
  if (!boundarySeen || totals.slots != h.SlotsInUse)
    out.problems.push_back("SlotsInUse " + to_string(h.SlotsInUse) +
                           " does not match the directory's " + to_string(totals.slots) + " slots");
  if (totals.allSectors != h.AllocatedSectors)
    out.problems.push_back("AllocatedSectors " + to_string(h.AllocatedSectors) +
                           " does not match the entries' " + to_string(totals.allSectors) +
                           " sectors");
  if (totals.liveSectors > h.UsedSectors)
    out.problems.push_back("UsedSectors " + to_string(h.UsedSectors) +
                           " is below the live files' " + to_string(totals.liveSectors) +
                           " sectors");
  else if (totals.liveSectors < h.UsedSectors)
    out.notes.push_back("UsedSectors counts " + to_string(h.UsedSectors - totals.liveSectors) +
                        " sectors more than the live files hold (a delete that stopped before "
                        "its counters)");
  return out;
}

}  // namespace ufdk::hiddenstore
