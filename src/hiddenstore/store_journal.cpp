/*
 * Packs compaction's notes into the last slot of the directory's last sector and unpacks them
 * again, working on a copy of the whole sector in memory. load() comes first: journal() decodes
 * that copy, and write() puts all of it back, entries included, so an unloaded copy would wipe the
 * entries sharing the sector.
 */
#include "hiddenstore/store_journal.h"

#include <algorithm>

#include "common/byte_order.h"

namespace ufdk::hiddenstore {
namespace {

// Byte offsets inside the journal slot; byte 0 is the end mark and stays 0.
constexpr size_t kMagic = 1;
constexpr size_t kKind = 3;
constexpr size_t kField = 4;  // then up to seven 4-byte fields back to back
constexpr uint16_t kJournalMagic = 0x4A4E;

// Slot 15 of 16, so the notes begin at byte 480 of the sector.
constexpr size_t kSlotOffset = (kSlotsPerSector - 1) * kSlotBytes;

// field(6) is 4 + 24 = 28 and ends at byte 32, so seven fields fill the slot exactly.
size_t field(int n) {
  return kField + size_t(n) * 4;
}

}  // namespace

// With DirSectors 0 the subtraction would wrap to 0xFFFFFFFF, so the number stays 0.
JournalSector::JournalSector(HiddenArea& area, const HiddenStoreHeader& header)
    : area_(area),
      number_(header.DirSectors > 0 ? header.DirSectors - 1 : 0),
      sector_(kSectorSize, 0) {}

bool JournalSector::load() {
  return area_.read(number_, 1, sector_);
}

Journal JournalSector::journal() const {
  const auto slot = std::span<const uint8_t>(sector_).subspan(kSlotOffset, kSlotBytes);
  Journal j;
  // An all-zero slot fails the magic test and yields Kind::None, as does a kind byte matching
  // neither branch below.
  if (slot[0] != kEndMark || load_be16(slot, kMagic) != kJournalMagic) return j;
  if (slot[kKind] == uint8_t(Journal::Kind::Move)) {
    j.kind = Journal::Kind::Move;
    j.move = {load_be32(slot, field(0)), load_be32(slot, field(1)), load_be32(slot, field(2)),
              load_be32(slot, field(3)), load_be32(slot, field(4)), load_be32(slot, field(5)),
              load_be32(slot, field(6))};
  } else if (slot[kKind] == uint8_t(Journal::Kind::Rewrite)) {
    j.kind = Journal::Kind::Rewrite;
    j.rewrite = {load_be32(slot, field(0)), load_be32(slot, field(1)), load_be32(slot, field(2)),
                 load_be32(slot, field(3)), load_be32(slot, field(4)), load_be32(slot, field(5)),
                 load_be32(slot, field(6))};
  }
  return j;
}

bool JournalSector::write(const Journal& j) {
  const auto slot = std::span<uint8_t>(sector_).subspan(kSlotOffset, kSlotBytes);
  // Clearing first drops the fields of earlier notes; for Kind::None it leaves the all-zero slot
  // of a store at rest.
  std::fill(slot.begin(), slot.end(), uint8_t{0});
  if (j.kind != Journal::Kind::None) {
    store_be16(slot, kMagic, kJournalMagic);
    slot[kKind] = static_cast<uint8_t>(j.kind);
  }
  if (j.kind == Journal::Kind::Move) {
    const DataMove& m = j.move;
    // The order must match the member order of DataMove, which journal() fills by position.
    const uint32_t values[] = {m.slot, m.from, m.to, m.sectors, m.done, m.bounce, m.pending};
    for (int n = 0; n < 7; ++n) store_be32(slot, field(n), values[n]);
  } else if (j.kind == Journal::Kind::Rewrite) {
    const DirectoryRewrite& r = j.rewrite;
    const uint32_t values[] = {r.nextSector, r.pending,  r.scratch, r.inputSlot,
                               r.groupLeft,  r.inputEnd, r.clearTo};
    for (int n = 0; n < 7; ++n) store_be32(slot, field(n), values[n]);
  }
  return area_.write(number_, 1, sector_);
}

void JournalSector::overlay(std::span<uint8_t> copy) const {
  std::copy_n(sector_.begin() + kSlotOffset, kSlotBytes, copy.begin() + kSlotOffset);
}

}  // namespace ufdk::hiddenstore
