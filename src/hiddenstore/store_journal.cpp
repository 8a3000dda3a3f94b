#include "hiddenstore/store_journal.h"

#include <algorithm>

#include "common/byte_order.h"
#include "hiddenstore/directory_walk.h"

namespace ufdk::hiddenstore {
namespace {

// Byte offsets inside the journal slot; byte 0 is the end mark and stays 0.
constexpr size_t kMagic = 1;
constexpr size_t kKind = 3;
constexpr size_t kField = 4;  // then up to seven 4-byte fields back to back
constexpr uint16_t kJournalMagic = 0x4A4E;

constexpr size_t kLastSlotOffset = (kSlotsPerSector - 1) * kSlotBytes;

size_t field(int n) {
  return kField + size_t(n) * 4;
}

uint32_t sector_for(const HiddenStoreHeader& h, NotePlace place) {
  if (place == NotePlace::LastSlot) return h.DirSectors > 0 ? h.DirSectors - 1 : 0;
  return h.DirSectors + (h.DataCapacity > 0 ? h.DataCapacity - 1 : 0);
}

}  // namespace

std::optional<NotePlace> free_note_place(const HiddenStoreHeader& h) {
  if (h.DirSectors == 0) return std::nullopt;
  if (counted_end(h) <= journal_slot(h)) return NotePlace::LastSlot;
  // The last data sector lies past every file, and inside the hidden area.
  if (h.NextFreeSector < h.DataCapacity && h.WritableSectors >= h.DataCapacity)
    return NotePlace::LastDataSector;
  return std::nullopt;
}

HiddenStoreHeader leaving_room_for(const HiddenStoreHeader& header, NotePlace place) {
  HiddenStoreHeader h = header;
  if (place == NotePlace::LastDataSector && h.DataCapacity > 0)
    h.WritableSectors = std::min(h.WritableSectors, h.DataCapacity - 1);
  return h;
}

bool load_pending_notes(HiddenArea& area, const HiddenStoreHeader& header,
                        std::optional<JournalSector>& notes) {
  notes.reset();
  if (header.DirSectors == 0) return true;
  JournalSector last(area, header, NotePlace::LastSlot);
  if (!last.load()) return false;
  if (last.journal().kind != Journal::Kind::None) {
    notes.emplace(last);
    return true;
  }
  // At rest the last slot is blank; an entry there, or the old slot a rewrite
  // keeps there until its notes are cleared, sends the search on to the data
  // region's last sector, which then lies past every file.
  if (last.blank() || header.NextFreeSector >= header.DataCapacity ||
      uint64_t{header.DirSectors} + header.DataCapacity > area.capacity())
    return true;
  JournalSector data(area, header, NotePlace::LastDataSector);
  if (!data.load()) return false;
  if (data.journal().kind != Journal::Kind::None) notes.emplace(data);
  return true;
}

JournalSector::JournalSector(HiddenArea& area, const HiddenStoreHeader& header, NotePlace place)
    : area_(area),
      place_(place),
      number_(sector_for(header, place)),
      offset_(place == NotePlace::LastSlot ? kLastSlotOffset : 0),
      sector_(kSectorSize, 0) {}

std::optional<uint32_t> JournalSector::directory_slot() const {
  if (place_ != NotePlace::LastSlot) return std::nullopt;
  return number_ * kSlotsPerSector + kSlotsPerSector - 1;
}

bool JournalSector::blank() const {
  const auto slot = std::span<const uint8_t>(sector_).subspan(offset_, kSlotBytes);
  return std::all_of(slot.begin(), slot.end(), [](uint8_t b) { return b == 0; });
}

bool JournalSector::load() {
  return area_.read(number_, 1, sector_);
}

Journal JournalSector::journal() const {
  const auto slot = std::span<const uint8_t>(sector_).subspan(offset_, kSlotBytes);
  Journal j;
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
  // In the data region the sector holds nothing but the notes.
  if (place_ == NotePlace::LastDataSector) std::fill(sector_.begin(), sector_.end(), uint8_t{0});
  const auto slot = std::span<uint8_t>(sector_).subspan(offset_, kSlotBytes);
  std::fill(slot.begin(), slot.end(), uint8_t{0});
  if (j.kind != Journal::Kind::None) {
    store_be16(slot, kMagic, kJournalMagic);
    slot[kKind] = static_cast<uint8_t>(j.kind);
  }
  if (j.kind == Journal::Kind::Move) {
    const DataMove& m = j.move;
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
  if (place_ != NotePlace::LastSlot) return;
  std::copy_n(sector_.begin() + kLastSlotOffset, kSlotBytes, copy.begin() + kLastSlotOffset);
}

}  // namespace ufdk::hiddenstore
