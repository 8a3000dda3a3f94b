// Compaction ("rearrange"): gives the slots and sectors of deleted entries back.
//
// Every step is safe against a power cut at any sector:
//  1. each live file behind a deleted one is moved down and its StartSector
//     rewritten (one sector write), so every entry stays true. A file moved by
//     less than its length overwrites its own start; it moves in pieces, each
//     no longer than the gap or first copied to the free sectors after the
//     last file, with notes in the journal slot after each piece, so the move
//     can be finished from the notes;
//  2. the directory, with the new counters in sector 0, is rewritten in
//     batches: each batch is first written to a scratch run of the data region
//     behind the last file, then noted, then copied into the directory, so a
//     torn batch is copied again from the scratch run.
// A drive's write cache is flushed between every write and the note that
// relies on it (write_order.h), so a cut loses at most what follows a note.
// After a cut in step 2 the store is whole only once the rewrite is finished:
// RecoverHiddenStore does that before any operation uses the store.
// A directory filled to its last slot over a full data region has no free
// place for the notes until step 1 is done: step 1 notes its moves in the
// first deleted entry's zero bytes; then the data region's last sector, past
// the packed files, takes the notes of step 2, the deleted entry pointing
// there until sector 0, rewritten alone first, counts that sector free.
#include <algorithm>
#include <optional>
#include <vector>

#include "common/result_codes.h"
#include "hiddenstore/directory_walk.h"
#include "hiddenstore/store_format.h"
#include "hiddenstore/store_journal.h"
#include "hiddenstore/write_order.h"

namespace ufdk::hiddenstore {
namespace {

// The most slots an entry written here can have (a name of 1024 bytes).
const uint32_t kMaxEntrySlots = slots_for_name(kMaxLookupNameBytes);

// Notes go out between ordering points: what they describe is on the flash
// before them, and they are before what follows them.
bool note(HiddenArea& area, JournalSector& journal, const Journal& notes) {
  return ordering_point(area) && journal.write(notes) && ordering_point(area);
}

// Copies sectors from `from` to `to` (hidden-area numbers) in ascending chunks,
// each read completely before it is written.
bool copy_sectors(HiddenArea& area, uint32_t from, uint32_t to, uint32_t sectors) {
  auto buffer = TransferBuffer::allocate(transfer_chunk_sectors(sectors));
  if (!buffer) return false;
  const uint32_t chunk = buffer->sectors();
  for (uint32_t done = 0; done < sectors;) {
    const uint32_t len = std::min(chunk, sectors - done);
    if (!area.read(from + done, len, buffer->sectors_span(len))) return false;
    if (!area.write(to + done, len, buffer->sectors_span(len))) return false;
    done += len;
  }
  return true;
}

// Sets the StartSector of the entry at `slot` and clears the notes, once the
// data is on the flash at `to`; the entry is there before anything moves into
// the file's old place. An entry in the journal's own sector goes out in the
// same write as the cleared notes.
// `cached` is the walk's copy of the slot, kept in step (empty: none).
bool commit_start(HiddenArea& area, JournalSector& journal, DirectoryCursor* cursor, uint32_t slot,
                  uint32_t to, bool noted) {
  if (!ordering_point(area)) return false;
  const uint32_t sector = slot / kSlotsPerSector;
  const size_t at = size_t{slot % kSlotsPerSector} * kSlotBytes;
  if (cursor != nullptr) {
    const auto cached = cursor->slot(slot);
    if (cached.empty()) return false;
    set_entry_start(cached, to);
  }
  if (sector == journal.number()) {
    set_entry_start(journal.bytes().subspan(at, kSlotBytes), to);
    // In a deleted entry the notes may lie before the entry in the sector,
    // where a torn write would clear them without the entry landing.
    if (noted && journal.place() == NotePlace::DeletedSlot &&
        !(journal.write(journal.journal()) && ordering_point(area)))
      return false;
    return note(area, journal, {});
  }
  if (cursor != nullptr) {
    if (!cursor->write_sector_of(slot)) return false;
  } else {
    std::vector<uint8_t> bytes(kSectorSize);
    if (!area.read(sector, 1, bytes)) return false;
    set_entry_start(std::span<uint8_t>(bytes).subspan(at, kSlotBytes), to);
    if (!area.write(sector, 1, bytes)) return false;
  }
  return noted ? note(area, journal, {}) : ordering_point(area);
}

// Moves the rest of a noted move. A piece no longer than the gap never
// overwrites its own source, so one that ran past the notes can be run again;
// a longer piece (where free sectors for a bounce copy allow one) is noted as
// waiting in the bounce run before it is written over its source. The notes
// move on after every piece but the last.
bool continue_move(HiddenArea& area, const HiddenStoreHeader& header, JournalSector& journal,
                   DataMove move) {
  const uint32_t d = header.DirSectors;
  const uint32_t gap = move.from - move.to;
  const uint32_t bounceRoom =
      header.writable_capacity() > move.bounce ? header.writable_capacity() - move.bounce : 0;
  const bool bouncing = bounceRoom > gap;
  const uint32_t want = std::min({bouncing ? bounceRoom : gap, move.sectors, kMaxChunkSectors});
  auto buffer = TransferBuffer::allocate(transfer_chunk_sectors(want));
  if (!buffer) return false;
  const uint32_t piece = std::max<uint32_t>(1, std::min(want, buffer->sectors()));
  auto noted = [&] { return note(area, journal, {Journal::Kind::Move, move, {}}); };
  if (move.pending > 0) {
    // A piece that waited in the bounce run when the power went; the notes
    // come from the drive, so it is copied in chunks whatever its length.
    if (!copy_sectors(area, d + move.bounce, d + move.to + move.done, move.pending)) return false;
    move.done += move.pending;
    move.pending = 0;
    if (move.done < move.sectors && !noted()) return false;
  }
  while (move.done < move.sectors) {
    const uint32_t len = std::min(piece, move.sectors - move.done);
    const auto bytes = buffer->sectors_span(len);
    if (!area.read(d + move.from + move.done, len, bytes)) return false;
    if (len > gap) {
      if (!area.write(d + move.bounce, len, bytes)) return false;
      move.pending = len;
      if (!noted()) return false;
    }
    if (!area.write(d + move.to + move.done, len, bytes)) return false;
    move.done += len;
    move.pending = 0;
    if (move.done < move.sectors && !noted()) return false;
  }
  return true;
}

// Moves one live file down to `to`, then points its entry there.
bool move_file(HiddenArea& area, const HiddenStoreHeader& header, JournalSector& journal,
               DirectoryCursor& cursor, const SlotGroup& group, uint32_t to) {
  const uint32_t sectors = group.sectors();
  const uint32_t from = group.start();
  if (from - to >= sectors) {
    // Apart: the old copy stays whole until the entry points at the new one.
    if (!copy_sectors(area, header.DirSectors + from, header.DirSectors + to, sectors))
      return false;
    return commit_start(area, journal, &cursor, group.index, to, false);
  }
  // The bounce run: the free sectors after the last file.
  const DataMove move{group.index, from, to, sectors, 0, header.NextFreeSector, 0};
  if (!note(area, journal, {Journal::Kind::Move, move, {}})) return false;
  if (!continue_move(area, header, journal, move)) return false;
  return commit_start(area, journal, &cursor, group.index, to, true);
}

struct PackResult {
  bool ok = false;
  uint32_t removed = 0;    // slots of deleted entries
  uint32_t packed = 0;     // sectors of the live files, now at the front
  uint32_t liveSlots = 0;  // slots of the live entries
};

// Step 1: live files are moved to the front of the data region in directory order.
PackResult pack_data(HiddenArea& area, const HiddenStoreHeader& header, JournalSector& journal,
                     DirectoryCursor& cursor) {
  PackResult result;
  const uint32_t end = counted_end(header);
  const WalkResult walk = walk_directory(
      cursor,
      [&](const SlotGroup& group) {
        // A group that runs past the counted slots: the directory is damaged.
        if (uint64_t{group.index} + group.slots > end) return WalkStep::Fail;
        if (group.deleted) {
          result.removed += group.slots;
          return WalkStep::Continue;
        }
        const uint32_t sectors = group.sectors();
        const uint32_t start = group.start();
        if (start < result.packed || !data_range_ok(header, start, sectors)) return WalkStep::Fail;
        if (start > result.packed && sectors > 0 &&
            !move_file(area, header, journal, cursor, group, result.packed))
          return WalkStep::Fail;
        result.packed += sectors;
        result.liveSlots += group.slots;
        return WalkStep::Continue;
      },
      end);
  result.ok = walk.end == WalkEnd::EndMark;
  return result;
}

// The slots of the compacted directory one after another: the live groups of
// the old directory from a resume point on, then zeros.
class KeptSlots {
 public:
  KeptSlots(DirectoryCursor& cursor, uint32_t inputSlot, uint32_t groupLeft, uint32_t inputEnd)
      : cursor_(cursor), i_(inputSlot), left_(groupLeft), end_(inputEnd) {}

  // False when a window could not be read or the directory is damaged.
  bool next(std::span<uint8_t> out) {
    while (left_ == 0 && !ended_) {
      if (i_ >= end_) {
        ended_ = true;
        break;
      }
      const auto primary = cursor_.slot(i_);
      if (primary.empty()) return false;
      if (primary[0] == kEndMark) {
        ended_ = true;
        break;
      }
      const uint32_t n = slots_for_name(entry_name_length(primary));
      if (uint64_t{i_} + n > end_) return false;
      if (primary[0] == kDeletedMark) {
        i_ += n;
      } else {
        left_ = n;
      }
    }
    if (ended_) {
      std::fill(out.begin(), out.end(), uint8_t{0});
      return true;
    }
    const auto slot = cursor_.slot(i_);
    if (slot.empty()) return false;
    std::copy(slot.begin(), slot.end(), out.begin());
    ++i_;
    --left_;
    return true;
  }
  uint32_t input_slot() const { return ended_ ? end_ : i_; }
  uint32_t group_left() const { return ended_ ? 0 : left_; }

 private:
  DirectoryCursor& cursor_;
  uint32_t i_;
  uint32_t left_;
  uint32_t end_;
  bool ended_ = false;
};

// Step 2, from the notes on: batch after batch through the scratch run.
class DirectoryRewriter {
 public:
  // `sector0Alone`: sector 0 is a batch of its own (the notes' pointer may
  // lie in the sectors after it, see rearrange_full_store).
  DirectoryRewriter(HiddenArea& area, const HiddenStoreHeader& header, JournalSector& journal,
                    DirectoryRewrite state, uint32_t batchLimit, bool sector0Alone = false)
      : area_(area),
        header_(header),
        journal_(journal),
        cursor_(area, header.DirSectors),
        state_(state),
        batchLimit_(std::max<uint32_t>(1, std::min(batchLimit, kWindowSectors))),
        sector0Alone_(sector0Alone) {}

  // `newHeader`: slot 0 of the rewritten sector 0 (only the first batch has it).
  bool run(const std::optional<HiddenStoreHeader>& newHeader) {
    if (!journal_.directory_slot() && !keep_last_slot()) return false;
    if (state_.pending > 0 && !copy_pending_from_scratch()) return false;
    while (state_.nextSector < state_.clearTo) {
      const uint32_t count = sector0Alone_ && state_.nextSector == 0
                                 ? 1
                                 : std::min(batchLimit_, state_.clearTo - state_.nextSector);
      std::vector<uint8_t> batch(size_t{count} * kSectorSize, 0);
      if (!build(batch, count, newHeader)) return false;
      if (!area_.write(header_.DirSectors + state_.scratch, count, batch)) return false;
      state_.pending = count;
      if (!note(area_, journal_, {Journal::Kind::Rewrite, {}, state_})) return false;
      if (!copy_back(batch)) return false;
    }
    if (!note(area_, journal_, {})) return false;
    return journal_.directory_slot() || (clear_last_slot() && ordering_point(area_));
  }

 private:
  uint32_t lastSlot() const { return header_.slot_limit() - 1; }

  // The old last slot, as the device holds it until the rewrite is done.
  bool keep_last_slot() {
    std::vector<uint8_t> sector(kSectorSize);
    if (!area_.read(header_.DirSectors - 1, 1, sector)) return false;
    lastSlotBefore_.emplace();
    std::copy_n(sector.begin() + (kSlotsPerSector - 1) * kSlotBytes, kSlotBytes,
                lastSlotBefore_->begin());
    return true;
  }

  // Once the notes are gone the rewritten directory ends there too.
  bool clear_last_slot() {
    if (state_.clearTo < header_.DirSectors) return true;
    std::vector<uint8_t> sector(kSectorSize);
    if (!area_.read(header_.DirSectors - 1, 1, sector)) return false;
    std::fill_n(sector.begin() + (kSlotsPerSector - 1) * kSlotBytes, kSlotBytes, uint8_t{0});
    return area_.write(header_.DirSectors - 1, 1, sector);
  }

  bool build(std::vector<uint8_t>& batch, uint32_t count,
             const std::optional<HiddenStoreHeader>& newHeader) {
    KeptSlots kept(cursor_, state_.inputSlot, state_.groupLeft, state_.inputEnd);
    const uint32_t first = state_.nextSector * kSlotsPerSector;
    const auto journalSlot = journal_.directory_slot();
    for (uint32_t k = 0; k < count * kSlotsPerSector; ++k) {
      const auto out = std::span<uint8_t>(batch).subspan(size_t{k} * kSlotBytes, kSlotBytes);
      const uint32_t o = first + k;
      if (o == 0) {
        if (!newHeader) return false;
        const auto old = cursor_.slot(0);
        if (old.empty()) return false;
        std::copy(old.begin(), old.end(), out.begin());
        store_counters(out, *newHeader);
      } else if (o == journalSlot) {
        continue;
      } else if (o == lastSlot() && !journalSlot) {
        // With the notes in the data region the old last slot stays until they
        // are cleared: a blank one would end the search for them.
        if (!lastSlotBefore_) return false;
        std::copy(lastSlotBefore_->begin(), lastSlotBefore_->end(), out.begin());
      } else if (!kept.next(out)) {
        return false;
      }
    }
    state_.inputSlot = kept.input_slot();
    state_.groupLeft = kept.group_left();
    return true;
  }

  bool copy_pending_from_scratch() {
    std::vector<uint8_t> batch(size_t{state_.pending} * kSectorSize);
    if (!area_.read(header_.DirSectors + state_.scratch, state_.pending, batch)) return false;
    return copy_back(batch);
  }

  // Writes a batch at its place; the journal's sector keeps the notes as
  // they stand, and its copy in memory takes the batch's entries.
  bool copy_back(std::vector<uint8_t>& batch) {
    const uint32_t count = state_.pending;
    const uint32_t j = journal_.number();
    if (j >= state_.nextSector && j < state_.nextSector + count) {
      const auto sector = std::span<uint8_t>(batch).subspan(
          size_t{j - state_.nextSector} * kSectorSize, kSectorSize);
      journal_.overlay(sector);
      std::copy(sector.begin(), sector.end(), journal_.bytes().begin());
    }
    if (!area_.write(state_.nextSector, count, batch)) return false;
    state_.nextSector += count;
    state_.pending = 0;
    // The notes move on before the scratch run is used again.
    if (state_.nextSector < state_.clearTo)
      return note(area_, journal_, {Journal::Kind::Rewrite, {}, state_});
    return true;
  }

  HiddenArea& area_;
  const HiddenStoreHeader& header_;
  JournalSector& journal_;
  DirectoryCursor cursor_;
  DirectoryRewrite state_;
  uint32_t batchLimit_;
  bool sector0Alone_;
  std::optional<Slot> lastSlotBefore_;
};

// Directory sectors the rewrite covers: up to past the old counted slots, an
// entry that a stopped write left behind them and its end mark.
uint32_t rewrite_end(const HiddenStoreHeader& header, const JournalSector& journal) {
  const uint64_t lastSlot =
      std::min<uint64_t>(uint64_t{counted_end(header)} + kMaxEntrySlots,
                         journal.directory_slot().value_or(header.slot_limit() - 1));
  return std::min<uint32_t>(header.DirSectors,
                            static_cast<uint32_t>(lastSlot / kSlotsPerSector) + 1);
}

// Step 2 after the files are packed: the directory and sector 0 rewritten,
// and `stored` takes the new counters.
bool rewrite_directory(HiddenArea& area, const HiddenStoreHeader& header, JournalSector& journal,
                       const PackResult& packed, HiddenStoreHeader& stored,
                       bool sector0Alone = false) {
  HiddenStoreHeader after = header;
  after.AllocatedSectors = after.NextFreeSector = packed.packed;
  after.UsedSectors = packed.packed;
  after.SlotsInUse = packed.liveSlots;
  // The scratch run lies behind the last file, inside the hidden area.
  const uint32_t writable = header.writable_capacity();
  if (packed.packed >= writable) return false;
  DirectoryRewrite state;
  state.scratch = packed.packed;
  state.inputSlot = 1;
  state.inputEnd = counted_end(header);
  state.clearTo = rewrite_end(header, journal);
  DirectoryRewriter rewriter(area, header, journal, state, writable - packed.packed, sector0Alone);
  if (!rewriter.run(after)) return false;
  after.WritableSectors = stored.WritableSectors;
  stored = after;
  return true;
}

// A directory filled to its last slot over a full data region. Step 1 keeps
// its notes in the first deleted entry, which no step-1 write changes but for
// those notes. Then the last data sector, past the packed files, is cleared
// of the old copy it holds, the deleted entry points at it, and step 2 keeps
// its notes there: sector 0 goes first and alone, and once it counts the
// sector free the search finds the notes without the entry, which the
// rewrite then overwrites.
bool rearrange_full_store(HiddenArea& area, HiddenStoreHeader& stored) {
  if (!notes_in_deleted_entry(stored, area.capacity())) return false;
  std::optional<SlotGroup> deleted;
  if (!first_deleted_group(area, stored, deleted) || !deleted) return false;
  const HiddenStoreHeader header = stored;
  JournalSector marked(area, header, NotePlace::DeletedSlot, deleted->index);
  if (!marked.load()) return false;
  DirectoryCursor cursor(area, header.DirSectors);
  const PackResult packed = pack_data(area, header, marked, cursor);
  if (!packed.ok) return false;
  if (packed.removed == 0) return true;
  const HiddenStoreHeader room = leaving_room_for(header, NotePlace::LastDataSector);
  if (packed.packed >= room.writable_capacity()) return false;
  JournalSector notes(area, room, NotePlace::LastDataSector);
  if (!note(area, notes, {}) || !note(area, marked, {Journal::Kind::InDataRegion, {}, {}}))
    return false;
  return rewrite_directory(area, room, notes, packed, stored, true);
}

// The move a deleted entry notes: its file is the live one at `slot`, still
// at its old start or, once committed, at the end of the files packed before it.
bool noted_move(HiddenArea& area, const HiddenStoreHeader& h, const Journal& notes, DataMove& move,
                uint32_t& start) {
  DirectoryCursor cursor(area, h.DirSectors);
  uint64_t packed = 0;
  std::optional<SlotGroup> moving;
  walk_directory(
      cursor,
      [&](const SlotGroup& g) {
        if (g.index >= notes.move.slot) {
          if (g.index == notes.move.slot && !g.deleted) moving = g;
          return WalkStep::Stop;
        }
        if (g.deleted || g.sectors() == 0) return WalkStep::Continue;
        if (g.start() != packed) return WalkStep::Fail;
        packed += g.sectors();
        return WalkStep::Continue;
      },
      counted_end(h));
  if (!moving || packed > UINT32_MAX) return false;
  start = moving->start();
  move = {moving->index,
          start,
          static_cast<uint32_t>(packed),
          moving->sectors(),
          notes.move.done,
          h.writable_capacity(),
          0};
  return true;
}

// Finishes what a deleted entry notes: a move, or nothing but the pointer
// (the cut came before step 2 noted anything).
uint32_t finish_in_deleted_entry(HiddenArea& area, const HiddenStoreHeader& header,
                                 JournalSector& journal) {
  const Journal notes = journal.journal();
  if (notes.kind == Journal::Kind::Move) {
    DataMove move;
    uint32_t start = 0;
    if (!noted_move(area, header, notes, move, start)) return kReadFail;
    if (start != move.to) {
      if (move.from <= move.to || !data_range_ok(header, move.from, move.sectors) ||
          move.done > move.sectors)
        return kReadFail;
      if (!continue_move(area, header, journal, move)) return kWriteFail;
    }
    if (!commit_start(area, journal, nullptr, move.slot, move.to, true)) return kWriteFail;
    return kOk;
  }
  return note(area, journal, {}) ? kOk : kWriteFail;
}

}  // namespace

bool RearrangeHidden(HiddenArea& area, HiddenStoreHeader& stored) {
  const auto place = free_note_place(stored);
  if (!place) return rearrange_full_store(area, stored);
  HiddenStoreHeader header = leaving_room_for(stored, *place);
  JournalSector journal(area, header, *place);
  if (!journal.load()) return false;
  DirectoryCursor cursor(area, header.DirSectors);
  const PackResult packed = pack_data(area, header, journal, cursor);
  if (!packed.ok) return false;
  if (packed.removed == 0) return true;
  return rewrite_directory(area, header, journal, packed, stored);
}

uint32_t RecoverHiddenStore(HiddenArea& area, HiddenStoreHeader& stored, bool* recovered) {
  std::optional<JournalSector> found;
  if (!load_pending_notes(area, stored, found)) return kReadFail;
  if (recovered != nullptr) *recovered = found.has_value();
  if (!found) return kOk;
  JournalSector& journal = *found;
  const HiddenStoreHeader header = leaving_room_for(stored, journal.place());
  const Journal notes = journal.journal();
  if (journal.place() == NotePlace::DeletedSlot) {
    if (const uint32_t code = finish_in_deleted_entry(area, header, journal)) return code;
  } else if (notes.kind == Journal::Kind::Move) {
    const DataMove& move = notes.move;
    uint32_t start = 0;
    if (move.from <= move.to || move.slot == 0 || move.slot >= header.slot_limit() ||
        move.slot == journal.directory_slot() || !data_range_ok(header, move.from, move.sectors) ||
        move.done > move.sectors || move.pending > move.sectors - move.done ||
        (move.pending > 0 && !data_range_ok(header, move.bounce, move.pending)))
      return kReadFail;
    if (ReadHiddenEntry(area, move.slot, nullptr, &start) != kOk) return kReadFail;
    // The entry already points at the new place: only the notes were left.
    if (start != move.to && !continue_move(area, header, journal, move)) return kWriteFail;
    if (!commit_start(area, journal, nullptr, move.slot, move.to, true)) return kWriteFail;
  } else {
    const DirectoryRewrite& r = notes.rewrite;
    // A waiting batch is one the rewriter wrote: at most a window, and inside
    // the sectors still to be rewritten.
    if (r.clearTo > header.DirSectors || r.nextSector > r.clearTo ||
        r.pending > std::min(kWindowSectors, r.clearTo - r.nextSector) ||
        !data_range_ok(header, r.scratch, std::max<uint32_t>(r.pending, 1)))
      return kReadFail;
    // The scratch run ends where the hidden area does (checked above).
    DirectoryRewriter rewriter(area, header, journal, r, header.writable_capacity() - r.scratch);
    if (!rewriter.run(std::nullopt)) return kWriteFail;
  }
  return OpenHiddenStoreForUpdate(area, stored);
}

uint32_t PrepareHiddenStore(HiddenArea& area, HiddenStoreHeader& header,
                            std::vector<uint8_t>* sector0, bool* recovered) {
  if (const uint32_t code = OpenHiddenStoreForUpdate(area, header, sector0)) return code;
  return RecoverHiddenStore(area, header, recovered);
}

}  // namespace ufdk::hiddenstore
