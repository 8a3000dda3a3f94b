// Compaction's notes, kept in the directory's last slot while it runs: the
// file being moved over its own start, or how far the directory rewrite has
// come. After a power cut the next store operation finishes the step from
// them. Byte 0 of the slot stays 0, so a reader that knows nothing of the
// notes sees an end mark there (or never reaches it); a store at rest has an
// all-zero slot, exactly as the format has it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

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
  enum class Kind : uint8_t { None = 0, Move = 1, Rewrite = 2 };
  Kind kind = Kind::None;
  DataMove move;
  DirectoryRewrite rewrite;
};

// Directory sector D - 1, which holds the journal slot, kept in memory: every
// write of that sector goes through here so the notes are never lost.
class JournalSector {
 public:
  JournalSector(HiddenArea& area, const HiddenStoreHeader& header);

  bool load();
  uint32_t number() const { return number_; }
  Journal journal() const;
  // Writes the sector with these notes in its last slot.
  bool write(const Journal& journal);
  // The sector's bytes other than the notes (entries that live in it).
  std::span<uint8_t> bytes() { return sector_; }
  // Lays the notes as they stand over the last slot of a copy of this sector.
  void overlay(std::span<uint8_t> copy) const;

 private:
  HiddenArea& area_;
  uint32_t number_;
  std::vector<uint8_t> sector_;
};

}  // namespace ufdk::hiddenstore
