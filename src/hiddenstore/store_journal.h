// Compaction's notes, kept while it runs: the file being moved over its own
// start, or how far the directory rewrite has come. After a power cut the next
// store operation finishes the step from them. They live in the directory's
// last slot while no entry takes it (byte 0 stays 0, so a reader that knows
// nothing of the notes sees an end mark there or never reaches it; at rest the
// slot is all zero, as the format has it). A directory filled to its last slot,
// as the format allows, keeps them in the data region's last sector instead,
// which lies past every file while the region is not full. When the data
// region is full too, the first deleted entry carries them in bytes the format
// keeps zero (11 and 14..23 of its primary slot: its mark, NameLength, start
// and size stay, so every reader still sees a deleted entry), until the files
// are packed and the data region's last sector is free.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "hiddenstore/directory_walk.h"
#include "hiddenstore/hidden_area.h"
#include "hiddenstore/store_layout.h"

namespace ufdk::hiddenstore {

// A file moved down by less than its length, piece by piece: the first `done`
// sectors are at `to`, the rest still at `from` + done. Pieces longer than the
// gap go through a bounce run of free sectors at `bounce` first; with
// `pending` > 0 the next `pending` sectors wait there.
struct DataMove {
  uint32_t slot = 0;
  uint32_t from = 0;
  uint32_t to = 0;
  uint32_t sectors = 0;
  uint32_t done = 0;
  uint32_t bounce = 0;
  uint32_t pending = 0;
};

// The directory rewritten in batches of sectors, each first put in a scratch
// run of the data region. Sectors before `nextSector` are rewritten; with
// `pending` > 0 the next `pending` sectors wait in the scratch run. The walk of
// the old directory resumes at `inputSlot`, `groupLeft` slots into a group.
struct DirectoryRewrite {
  uint32_t nextSector = 0;
  uint32_t pending = 0;
  uint32_t scratch = 0;
  uint32_t inputSlot = 0;
  uint32_t groupLeft = 0;
  uint32_t inputEnd = 0;  // first slot past the old directory's counted ones
  uint32_t clearTo = 0;   // directory sectors rewritten in all (the rest as cleared)
};

struct Journal {
  // InDataRegion: only in a deleted entry; the notes are in the data region's
  // last sector, while sector 0 still counts that sector as taken.
  enum class Kind : uint8_t { None = 0, Move = 1, Rewrite = 2, InDataRegion = 3 };
  Kind kind = Kind::None;
  DataMove move;
  DirectoryRewrite rewrite;
};

enum class NotePlace {
  LastSlot,        // the directory's last slot, in sector D - 1
  LastDataSector,  // the first bytes of sector D + K - 1
  DeletedSlot,     // the zero bytes of the first deleted entry's primary slot
};

// Where compaction can keep its notes in this store as it stands; nullopt when
// the directory's last slot is taken and the data region is full.
std::optional<NotePlace> free_note_place(const HiddenStoreHeader& header);

// Whether sector 0 counts a directory filled to its last slot over a full data
// region with at least two sectors of deleted files: the only stores whose
// notes lie in a deleted entry (two sectors: the packed files leave room for
// the rewrite's scratch run beside the notes in the last data sector).
bool notes_in_deleted_entry(const HiddenStoreHeader& header, uint32_t areaCapacity);

// Whether compaction of this store finds a place for its notes, decided from
// the counters alone (as they will stand once the copies a put retires are
// marked deleted).
bool compaction_has_note_place(const HiddenStoreHeader& header, uint32_t areaCapacity);

// The first deleted group among the counted slots; nullopt when there is none.
// false when a window could not be read.
bool first_deleted_group(HiddenArea& area, const HiddenStoreHeader& header,
                         std::optional<SlotGroup>& found);

// The header a compaction works with: with the notes in the data region's last
// sector, no move or scratch run reaches that sector.
HiddenStoreHeader leaving_room_for(const HiddenStoreHeader& header, NotePlace place);

// The sector that holds the notes, kept in memory: every write of it goes
// through here so the notes are never lost. In the directory's last sector the
// rest of the sector holds entries.
class JournalSector {
 public:
  // `deletedSlot`: the primary slot of the entry that carries them
  // (DeletedSlot only).
  JournalSector(HiddenArea& area, const HiddenStoreHeader& header,
                NotePlace place = NotePlace::LastSlot, uint32_t deletedSlot = 0);

  bool load();
  uint32_t number() const { return number_; }
  NotePlace place() const { return place_; }
  // The directory slot the notes take whole, if they take one (a deleted
  // entry keeps its slot: the notes use only its zero bytes).
  std::optional<uint32_t> directory_slot() const;
  // True when the loaded sector's note bytes are all zero.
  bool blank() const;
  // In a deleted entry a move carries only its slot and `done`: the rest is
  // read from the entry and the files packed before it.
  Journal journal() const;
  // Writes the sector with these notes at their place.
  bool write(const Journal& journal);
  // The sector's bytes other than the notes (entries that live in it).
  std::span<uint8_t> bytes() { return sector_; }
  // Lays the notes as they stand over the last slot of a copy of this sector.
  void overlay(std::span<uint8_t> copy) const;

 private:
  bool write_in_deleted_entry(const Journal& journal);

  HiddenArea& area_;
  NotePlace place_;
  uint32_t number_;
  size_t offset_;
  std::vector<uint8_t> sector_;
};

// The notes an interrupted compaction left, wherever it kept them: the
// directory's last slot, or, while that slot is not blank, the data region's
// last sector, or (while sector 0 counts both full) the first deleted entry or
// the data sector that entry points at. A deleted entry's pointer with no notes
// behind it comes back as that entry's place with Kind::InDataRegion.
// nullopt when there are none; false when a read failed.
bool load_pending_notes(HiddenArea& area, const HiddenStoreHeader& header,
                        std::optional<JournalSector>& notes);

}  // namespace ufdk::hiddenstore
