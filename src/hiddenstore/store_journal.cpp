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

// In a deleted entry's primary slot: the kind in byte 11, the magic in 14..15,
// a move's slot and `done` in 16..23; every other byte stays as it was.
constexpr size_t kDeletedKind = 11;
constexpr size_t kDeletedMagic = 14;
constexpr size_t kDeletedMoveSlot = 16;
constexpr size_t kDeletedMoveDone = 20;

bool is_deleted_note_byte(size_t b) {
  return b == kDeletedKind || (b >= kDeletedMagic && b < kEntryStartSector);
}

// field(6) is 4 + 24 = 28 and ends at byte 32, so seven fields fill the slot exactly.
size_t field(int n) {
  return kField + size_t(n) * 4;
}

uint32_t sector_for(const HiddenStoreHeader& h, NotePlace place, uint32_t deletedSlot) {
  if (place == NotePlace::LastSlot) return h.DirSectors > 0 ? h.DirSectors - 1 : 0;
  if (place == NotePlace::DeletedSlot) return deletedSlot / kSlotsPerSector;
  return h.DirSectors + (h.DataCapacity > 0 ? h.DataCapacity - 1 : 0);
}

size_t offset_for(NotePlace place, uint32_t deletedSlot) {
  if (place == NotePlace::LastSlot) return kLastSlotOffset;
  if (place == NotePlace::DeletedSlot) return size_t{deletedSlot % kSlotsPerSector} * kSlotBytes;
  return 0;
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

bool notes_in_deleted_entry(const HiddenStoreHeader& h, uint32_t areaCapacity) {
  return h.DirSectors > 0 && counted_end(h) > journal_slot(h) &&
         h.NextFreeSector >= h.DataCapacity && h.DataCapacity >= 2 &&
         h.WritableSectors >= h.DataCapacity &&
         uint64_t{h.DirSectors} + h.DataCapacity <= areaCapacity &&
         uint64_t{h.UsedSectors} + 2 <= h.AllocatedSectors;
}

bool compaction_has_note_place(const HiddenStoreHeader& h, uint32_t areaCapacity) {
  return free_note_place(h) || notes_in_deleted_entry(h, areaCapacity);
}

bool first_deleted_group(HiddenArea& area, const HiddenStoreHeader& h,
                         std::optional<SlotGroup>& found) {
  found.reset();
  DirectoryCursor cursor(area, h.DirSectors);
  const WalkResult walk = walk_directory(
      cursor,
      [&](const SlotGroup& group) {
        if (!group.deleted) return WalkStep::Continue;
        found = group;
        return WalkStep::Stop;
      },
      counted_end(h));
  return walk.end != WalkEnd::ReadFail;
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
  if (last.blank() || uint64_t{header.DirSectors} + header.DataCapacity > area.capacity())
    return true;
  JournalSector data(area, header, NotePlace::LastDataSector);
  if (header.NextFreeSector < header.DataCapacity) {
    if (!data.load()) return false;
    if (data.journal().kind != Journal::Kind::None) notes.emplace(data);
    return true;
  }
  // Both full: only the first deleted entry tells whether there are notes.
  if (!notes_in_deleted_entry(header, area.capacity())) return true;
  std::optional<SlotGroup> deleted;
  if (!first_deleted_group(area, header, deleted)) return false;
  if (!deleted) return true;
  JournalSector marked(area, header, NotePlace::DeletedSlot, deleted->index);
  if (!marked.load()) return false;
  const Journal::Kind kind = marked.journal().kind;
  if (kind == Journal::Kind::Move) {
    notes.emplace(marked);
  } else if (kind == Journal::Kind::InDataRegion) {
    if (!data.load()) return false;
    if (data.journal().kind == Journal::Kind::Rewrite) {
      notes.emplace(data);
    } else {
      notes.emplace(marked);
    }
  }
  return true;
}

JournalSector::JournalSector(HiddenArea& area, const HiddenStoreHeader& header, NotePlace place,
                             uint32_t deletedSlot)
    : area_(area),
      place_(place),
      number_(sector_for(header, place, deletedSlot)),
      offset_(offset_for(place, deletedSlot)),
      sector_(kSectorSize, 0) {}

std::optional<uint32_t> JournalSector::directory_slot() const {
  if (place_ != NotePlace::LastSlot) return std::nullopt;
  return number_ * kSlotsPerSector + kSlotsPerSector - 1;
}

bool JournalSector::blank() const {
  const auto slot = std::span<const uint8_t>(sector_).subspan(offset_, kSlotBytes);
  for (size_t b = 0; b < kSlotBytes; ++b)
    if (slot[b] != 0 && (place_ != NotePlace::DeletedSlot || is_deleted_note_byte(b))) return false;
  return true;
}

bool JournalSector::load() {
  return area_.read(number_, 1, sector_);
}

Journal JournalSector::journal() const {
  const auto slot = std::span<const uint8_t>(sector_).subspan(offset_, kSlotBytes);
  Journal j;
  if (place_ == NotePlace::DeletedSlot) {
    if (slot[0] != kDeletedMark || load_be16(slot, kDeletedMagic) != kJournalMagic) return j;
    if (slot[kDeletedKind] == uint8_t(Journal::Kind::Move)) {
      j.kind = Journal::Kind::Move;
      j.move.slot = load_be32(slot, kDeletedMoveSlot);
      j.move.done = load_be32(slot, kDeletedMoveDone);
    } else if (slot[kDeletedKind] == uint8_t(Journal::Kind::InDataRegion)) {
      j.kind = Journal::Kind::InDataRegion;
    }
    return j;
  }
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
  if (place_ == NotePlace::DeletedSlot) return write_in_deleted_entry(j);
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

bool JournalSector::write_in_deleted_entry(const Journal& j) {
  // Only a move without a bounce copy and the pointer fit; at rest the bytes
  // are the format's zeros again.
  if (j.kind == Journal::Kind::Rewrite || (j.kind == Journal::Kind::Move && j.move.pending > 0))
    return false;
  const auto slot = std::span<uint8_t>(sector_).subspan(offset_, kSlotBytes);
  for (size_t b = 0; b < kSlotBytes; ++b)
    if (is_deleted_note_byte(b)) slot[b] = 0;
  if (j.kind != Journal::Kind::None) {
    slot[kDeletedKind] = static_cast<uint8_t>(j.kind);
    store_be16(slot, kDeletedMagic, kJournalMagic);
  }
  if (j.kind == Journal::Kind::Move) {
    store_be32(slot, kDeletedMoveSlot, j.move.slot);
    store_be32(slot, kDeletedMoveDone, j.move.done);
  }
  return area_.write(number_, 1, sector_);
}

void JournalSector::overlay(std::span<uint8_t> copy) const {
  if (place_ == NotePlace::LastDataSector) return;
  for (size_t b = 0; b < kSlotBytes; ++b)
    if (place_ == NotePlace::LastSlot || is_deleted_note_byte(b))
      copy[offset_ + b] = sector_[offset_ + b];
}

}  // namespace ufdk::hiddenstore
