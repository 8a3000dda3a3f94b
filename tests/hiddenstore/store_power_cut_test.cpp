// Power cuts in the store, in memory: every store operation below is cut after
// every number n of sector writes, in each way a drive's write cache may take
// the cut (the writes after it lost in order, the sector in flight torn, or
// writes held since the last flush lost in a subset seeded by n). Then:
//  - a store the checker calls sound has every entry's data where it says;
//  - after the next operation opened the store (finishing what a compaction
//    noted), the store is sound, every file but the one being written reads
//    back byte for byte, and that one reads as its old copy, its new copy, or
//    (only where its old copy had to go first, or for a delete) not at all;
//  - a further write keeps all of that.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "common/byte_order.h"
#include "hiddenstore/store_fixture.h"
#include "hiddenstore/store_journal.h"
#include "support/design_store.h"
#include "ufdk/ufdk.h"

namespace ufdk::hiddenstore::testing {
namespace {

using Files = std::map<std::string, std::vector<uint8_t>>;

constexpr const char* kWrittenAfter = "written-after-the-cut";

struct CutCase {
  const char* what;
  uint32_t storeSectors;
  std::function<void(StoreOnArea&, Files&)> setup;
  enum { Write, Delete } op;
  std::string target;
  uint32_t newSectors = 0;
  bool oldCopyKept = true;  // a write that has room for both copies
  // The store reads sound by the format's rules alone after the next write
  // (a cut delete may leave UsedSectors above the live files, as the
  // format's own delete does between its two writes).
  bool judgedByDesign = false;
  // A full store that compaction cannot take: a write after a cut may find
  // no deleted entry that takes it either (65, nothing written).
  bool nextMayBeRefused = false;
};

void PrintTo(const CutCase& c, std::ostream* os) {
  *os << c.what;
}

void put(StoreOnArea& store, Files& files, const std::string& name, uint32_t sectors,
         uint32_t tailBytes = 0) {
  auto bytes = pattern(size_t{sectors} * kSectorSize + tailBytes,
                       static_cast<uint8_t>(files.size() * 29 + name.size()));
  ASSERT_EQ(store.put(name, bytes), 0u) << name;
  files[name] = std::move(bytes);
}

void remove(StoreOnArea& store, Files& files, const std::string& name) {
  ASSERT_EQ(store.remove(name), 0u) << name;
  files.erase(name);
}

// A name of `length` bytes that differs from the others in its first piece.
std::string long_name(uint32_t k, size_t length) {
  char number[16];
  std::snprintf(number, sizeof number, "%07u", k);
  return number + std::string(length - 7, 'n');
}

// `count` one-sector files, straight into the directory after the entries
// there: a directory of more than one window without hundreds of writes.
void fill_files(StoreOnArea& store, Files& files, uint32_t count, size_t nameLength) {
  HiddenStoreHeader h = store.header();
  const uint32_t slots = slots_for_name(static_cast<uint32_t>(nameLength));
  for (uint32_t k = 0; k < count; ++k) {
    const std::string name = long_name(h.SlotsInUse, nameLength);
    const auto entry = build_entry(name, h.NextFreeSector, 512);
    std::copy(entry.begin(), entry.end(), store.area.slot(h.SlotsInUse + 1).begin());
    auto data = pattern(512, static_cast<uint8_t>(h.SlotsInUse * 3));
    std::copy(data.begin(), data.end(), store.area.sector(h.DirSectors + h.NextFreeSector).begin());
    files[name] = std::move(data);
    h.SlotsInUse += slots;
    h.AllocatedSectors = h.UsedSectors = ++h.NextFreeSector;
  }
  store_counters(store.area.sector(0), h);
}

// D = 2, K = 30: 15 one-sector files of two slots and a 15-sector one of one
// slot take every entry slot and every data sector.
void fill_full_store(StoreOnArea& store, Files& files) {
  for (int k = 0; k < 15; ++k) put(store, files, "two-slot-name-" + std::to_string(k), 1);
  put(store, files, "z", 15);
}

// Every live entry the checker lists has the bytes of one of its versions.
void expect_data_where_entries_say(StoreOnArea& store, const StoreCheck& check, const Files& files,
                                   const CutCase& c, const std::vector<uint8_t>& fresh) {
  for (const StoredFile& f : check.files) {
    const auto bytes =
        store.area.range(check.header.DirSectors + f.start, sectors_for_bytes(f.size));
    const std::vector<uint8_t> content(bytes.begin(), bytes.begin() + f.size);
    const auto known = files.find(f.name);
    const bool old = known != files.end() && content == known->second;
    const bool isNew = f.name == c.target && c.op == CutCase::Write && content == fresh;
    const bool later = f.name == kWrittenAfter && content == std::vector<uint8_t>{0x5A};
    EXPECT_TRUE(old || isNew || later) << f.name << " does not hold its data at " << f.start;
  }
}

// The checker's list gives every file's place in one walk; a few files are
// also read back through the operations, the target always.
void expect_files(StoreOnArea& store, const Files& files, const CutCase& c,
                  const std::vector<uint8_t>& fresh, bool mayBeGone) {
  const StoreCheck check = CheckHiddenStore(store.area);
  ASSERT_EQ(check.code, 0u);
  for (const auto& p : check.problems) ADD_FAILURE() << p;
  expect_data_where_entries_say(store, check, files, c, fresh);
  std::map<std::string, int> listed;
  for (const StoredFile& f : check.files) ++listed[f.name];
  size_t k = 0;
  for (const auto& [name, bytes] : files) {
    if (name == c.target) continue;
    EXPECT_EQ(listed[name], 1) << name;
    if (k++ % 97 == 0) {
      EXPECT_EQ(store.get(name), bytes) << name;
    }
  }
  const auto target = store.get(c.target);
  const auto old = files.find(c.target);
  if (!target) {
    EXPECT_TRUE(mayBeGone || old == files.end()) << c.target << " is lost";
  } else {
    // A replacement cut before it retired the old copy leaves both; reads
    // find the old one, and a delete or the next write takes both away.
    EXPECT_TRUE(listed[c.target] == 1 || (c.op == CutCase::Write && listed[c.target] == 2));
    EXPECT_TRUE((c.op == CutCase::Write && *target == fresh) ||
                (old != files.end() && *target == old->second))
        << c.target << " reads as neither copy";
  }
}

void expect_read_by_design(StoreOnArea& store, const CutCase& c) {
  const auto view = ::ufdk::testing::design::read_design_store(store.area.range(0, c.storeSectors));
  for (const auto& p : view.problems) ADD_FAILURE() << "design reader: " << p;
}

enum class CutMode { InOrder, Torn, Reordered };

const char* mode_name(CutMode mode) {
  switch (mode) {
    case CutMode::InOrder:
      return "in_order";
    case CutMode::Torn:
      return "torn";
    case CutMode::Reordered:
      return "reordered";
  }
  return "";
}

// What the drive does with the writes under way when the power goes.
void arm_cut(MemoryArea& area, CutMode mode, uint32_t n) {
  area.writesLeft = n;
  area.torn = mode == CutMode::Torn;
  // More than the largest piece the store writes between two flushes.
  area.reorder = mode == CutMode::Reordered ? 4096 : 0;
  area.seed = n;
}

class StoreCutSweep : public ::testing::TestWithParam<std::tuple<CutCase, CutMode>> {};

TEST_P(StoreCutSweep, EveryCutPointKeepsTheOtherFilesAndASoundStore) {
  const CutCase& c = std::get<0>(GetParam());
  const CutMode mode = std::get<1>(GetParam());
  StoreOnArea base(c.storeSectors);
  Files files;
  c.setup(base, files);
  ASSERT_FALSE(::testing::Test::HasFailure());
  base.expect_sound();
  const auto fresh = pattern(size_t{c.newSectors} * kSectorSize, 0xA7);
  uint32_t cuts = 0;
  for (uint32_t n = 0;; ++n) {
    SCOPED_TRACE("cut after " + std::to_string(n) + " sector writes");
    StoreOnArea store = base;
    store.area.requests.clear();
    arm_cut(store.area, mode, n);
    const uint32_t result =
        c.op == CutCase::Write ? store.put(c.target, fresh) : store.remove(c.target);
    const bool cut = store.area.writesLeft == 0u && result != 0;
    store.area.writesLeft.reset();
    arm_cut(store.area, CutMode::InOrder, 0);
    store.area.writesLeft.reset();
    if (!cut) {
      ASSERT_EQ(result, 0u);
      expect_files(store, files, c, fresh, c.op == CutCase::Delete);
      if (c.op == CutCase::Write) {
        EXPECT_EQ(store.get(c.target), fresh);
      } else {
        EXPECT_FALSE(store.get(c.target));
      }
      if (c.judgedByDesign) expect_read_by_design(store, c);
      break;
    }
    ++cuts;
    const StoreCheck before = CheckHiddenStore(store.area);
    ASSERT_EQ(before.code, 0u);
    if (before.sound()) expect_data_where_entries_say(store, before, files, c, fresh);

    HiddenStoreHeader h;
    ASSERT_EQ(PrepareHiddenStore(store.area, h), 0u);
    const bool mayBeGone = c.op == CutCase::Delete || !c.oldCopyKept;
    expect_files(store, files, c, fresh, mayBeGone);
    const uint32_t next = store.put(kWrittenAfter, {0x5A});
    EXPECT_TRUE(next == 0 || next == TARVEX_ERROR_NO_SPACE ||
                (c.nextMayBeRefused && next == TARVEX_ERROR_REARRANGE))
        << next;
    if (next == 0) {
      EXPECT_EQ(store.get(kWrittenAfter), std::vector<uint8_t>{0x5A}) << "the next file is found";
    }
    if (next == 0 && c.judgedByDesign) expect_read_by_design(store, c);
    expect_files(store, files, c, fresh, mayBeGone);
    if (::testing::Test::HasFailure()) break;
  }
  std::printf("[ %s, %s: %u cut points ]\n", c.what, mode_name(mode), cuts);
}

const CutCase kCutCases[] = {
    // D = 63: the 21st entry lies in directory sector 1.
    CutCase{"new_file_in_a_later_directory_sector", 1000,
            [](StoreOnArea& s, Files& f) {
              for (int k = 0; k < 20; ++k) put(s, f, "f" + std::to_string(k), 1);
            },
            CutCase::Write, "later", 3},
    // Slots 1..9 taken: the new entry and the header share sector 0, the
    // entry in its second half, where a torn write does not reach.
    CutCase{"new_file_beside_the_header", 1000,
            [](StoreOnArea& s, Files& f) {
              for (int k = 0; k < 9; ++k) put(s, f, "f" + std::to_string(k), 1);
            },
            CutCase::Write, "beside", 2},
    CutCase{"delete_beside_the_header", 1000,
            [](StoreOnArea& s, Files& f) {
              for (int k = 0; k < 9; ++k) put(s, f, "f" + std::to_string(k), 1);
              put(s, f, "doc", 3);
            },
            CutCase::Delete, "doc"},
    CutCase{"replace_with_room_for_both", 1000,
            [](StoreOnArea& s, Files& f) {
              put(s, f, "x", 2);
              put(s, f, "doc", 3, 100);
              put(s, f, "y", 1);
            },
            CutCase::Write, "doc", 4},
    // D = 4, K = 60: 50 taken; 15 more fit only once the old 10 are gone,
    // and "b" then moves down by less than its length.
    CutCase{"replace_without_room_for_both", 64,
            [](StoreOnArea& s, Files& f) {
              put(s, f, "a", 10);
              put(s, f, "doc", 10);
              put(s, f, "b", 30);
            },
            CutCase::Write, "doc", 15, false},
    CutCase{"delete_in_a_later_directory_sector", 1000,
            [](StoreOnArea& s, Files& f) {
              for (int k = 0; k < 20; ++k) put(s, f, "f" + std::to_string(k), 1);
              put(s, f, "doc", 5);
              put(s, f, "z", 1);
            },
            CutCase::Delete, "doc"},
    // D = 10, K = 150: A's 2 sectors come back; B and C move by 2.
    CutCase{"compaction_with_overlapping_moves", 160,
            [](StoreOnArea& s, Files& f) {
              put(s, f, "A", 2);
              put(s, f, "B", 100);
              put(s, f, "C", 5, 300);
              remove(s, f, "A");
            },
            CutCase::Write, "D", 44, true, true},
    // D = 1: the header, the entries and the notes share sector 0.
    CutCase{"compaction_of_a_one_sector_directory", 16,
            [](StoreOnArea& s, Files& f) {
              put(s, f, "a", 2);
              put(s, f, "b", 10, 5);
              remove(s, f, "a");
            },
            CutCase::Write, "c", 4, true, true},
    // D = 2: the moved file's entry shares sector 1 with the notes.
    CutCase{"compaction_of_an_entry_beside_the_notes", 32,
            [](StoreOnArea& s, Files& f) {
              for (int k = 0; k < 15; ++k) put(s, f, "f" + std::to_string(k), 1);
              put(s, f, "d", 1);
              put(s, f, "big", 10);
              remove(s, f, "d");
            },
            CutCase::Write, "new", 5, true, true},
    // D = 30: 80 two-slot entries over six directory sectors, three deleted.
    CutCase{"compaction_of_a_directory_of_several_sectors", 480,
            [](StoreOnArea& s, Files& f) {
              for (int k = 0; k < 40; ++k)
                put(s, f, "file-number-" + std::to_string(k), 1 + k % 3 * 4);
              for (int k : {3, 17, 30}) remove(s, f, "file-number-" + std::to_string(k));
            },
            CutCase::Write, "new", 260, true, true},
    // D = 2, K = 30: every one of the 31 entry slots taken, the data
    // region not full: the notes go to its last sector; the 6-sector file
    // moves by one through the bounce run.
    CutCase{"compaction_of_a_directory_filled_to_its_last_slot", 32,
            [](StoreOnArea& s, Files& f) {
              for (int k = 0; k < 15; ++k)
                put(s, f, "two-slot-name-" + std::to_string(k), k == 4 ? 6 : 1);
              put(s, f, "z", 1);
              remove(s, f, "two-slot-name-3");
            },
            CutCase::Write, "new-two-slot-name", 5, true, true},
    // D = 2, K = 30: every entry slot taken and every data sector too, so
    // compaction notes its moves in the deleted entry (slot 7, sector 0) and
    // the rewrite in the last data sector; the 6- and 9-sector files move by
    // 2, piece by piece.
    CutCase{"compaction_of_a_full_directory_over_a_full_data_region", 32,
            [](StoreOnArea& s, Files& f) {
              for (int k = 0; k < 15; ++k)
                put(s, f, "two-slot-name-" + std::to_string(k), k == 3 ? 2 : k == 4 ? 6 : 1);
              put(s, f, "z", 9);
              remove(s, f, "two-slot-name-3");
            },
            CutCase::Write, "new-two-slot-name", 2, true, true},
    // As above with the deleted entry at slot 17, early in sector 1, and the
    // moved 6-sector file's entry at slot 25, in that sector's second half.
    CutCase{"compaction_of_a_full_store_beside_the_deleted_entry", 32,
            [](StoreOnArea& s, Files& f) {
              for (int k = 0; k < 15; ++k)
                put(s, f, "two-slot-name-" + std::to_string(k), k == 8 ? 2 : k == 12 ? 6 : 1);
              put(s, f, "z", 9);
              remove(s, f, "two-slot-name-8");
            },
            CutCase::Write, "new-two-slot-name", 2, true, true},
    // D = 2, K = 30, every slot and sector taken, one one-sector file of two
    // slots deleted: compaction has no place for its notes and the put goes
    // into the deleted entry. Its group in sector 0 beside the header, split
    // for a one-slot name.
    CutCase{"reuse_of_a_deleted_entry_beside_the_header", 32,
            [](StoreOnArea& s, Files& f) {
              fill_full_store(s, f);
              remove(s, f, "two-slot-name-3");  // slots 7 and 8
            },
            CutCase::Write, "n", 1, true, true, true},
    // Slots 15 and 16: the primary in sector 0, the split-off slot in sector 1.
    CutCase{"reuse_of_a_group_across_two_sectors", 32,
            [](StoreOnArea& s, Files& f) {
              fill_full_store(s, f);
              remove(s, f, "two-slot-name-7");
            },
            CutCase::Write, "n", 1, true, true, true},
    // Slots 19 and 20, taken whole by a two-slot name.
    CutCase{"reuse_of_a_deleted_entry_in_a_later_sector", 32,
            [](StoreOnArea& s, Files& f) {
              fill_full_store(s, f);
              remove(s, f, "two-slot-name-9");
            },
            CutCase::Write, "new-two-slot-name", 1, true, true, true},
    // The new copy is live before the old one (slots 5 and 6) is retired.
    CutCase{"reuse_for_a_replacement", 32,
            [](StoreOnArea& s, Files& f) {
              fill_full_store(s, f);
              remove(s, f, "two-slot-name-9");
            },
            CutCase::Write, "two-slot-name-2", 1, true, true, true},
    // D = 129: two windows. 60 entries of 34 slots (1000-byte names),
    // then 10 of two slots reaching into the second window (one straddles
    // it); a new entry of 34 slots needs the slots of two deleted ones.
    CutCase{"compaction_of_a_directory_of_two_windows", 2049,
            [](StoreOnArea& s, Files& f) {
              fill_files(s, f, 60, 1000);
              fill_files(s, f, 10, 12);  // the fourth takes slots 2047 and 2048
              remove(s, f, long_name(34 * 10, 1000));
              remove(s, f, long_name(34 * 50, 1000));
            },
            CutCase::Write, long_name(9999, 1000), 3, true, true},
};

INSTANTIATE_TEST_SUITE_P(Operations, StoreCutSweep,
                         ::testing::Combine(::testing::ValuesIn(kCutCases),
                                            ::testing::Values(CutMode::InOrder, CutMode::Torn,
                                                              CutMode::Reordered)),
                         [](const auto& param) {
                           return std::string(std::get<0>(param.param).what) + "_" +
                                  mode_name(std::get<1>(param.param));
                         });

// The notes are read back from the drive: whatever their numbers, no buffer is
// overrun and nothing outside the run they name is written.
TEST(StoreNotes, AMoveWaitingInTheBounceRunLongerThanOneChunkIsFinished) {
  StoreOnArea store(8000);  // D = 500
  const auto big = pattern(3000 * 512, 9);
  ASSERT_EQ(store.put_sectors("a", 1), 0u);
  ASSERT_EQ(store.put("big", big), 0u);
  ASSERT_EQ(store.remove("a"), 0u);
  HiddenStoreHeader h = store.header();
  // Cut just after noting that big's first 2500 sectors, more than one
  // transfer chunk, wait in the bounce run.
  const DataMove move{2, 1, 0, 3000, 0, h.NextFreeSector, 2500};
  for (uint32_t s = 0; s < move.pending; ++s) {
    const auto from = store.area.sector(h.DirSectors + move.from + s);
    std::copy(from.begin(), from.end(), store.area.sector(h.DirSectors + move.bounce + s).begin());
  }
  JournalSector journal(store.area, h);
  ASSERT_TRUE(journal.load());
  ASSERT_TRUE(journal.write({Journal::Kind::Move, move, {}}));

  ASSERT_EQ(PrepareHiddenStore(store.area, h), 0u);
  EXPECT_EQ(store.get("big"), big);
  uint32_t start = 1;
  ReadHiddenEntry(store.area, 2, nullptr, &start);
  EXPECT_EQ(start, 0u);
  store.expect_sound();
}

TEST(StoreNotes, ARewriteBatchRunningPastTheDirectoryIsRefused) {
  StoreOnArea store(1000);  // D = 63
  const auto f = pattern(2 * 512, 5);
  ASSERT_EQ(store.put("f", f), 0u);
  HiddenStoreHeader h = store.header();
  DirectoryRewrite rewrite;
  rewrite.nextSector = 62;
  rewrite.clearTo = 63;
  rewrite.pending = 3;  // the last directory sector and f's two
  rewrite.scratch = 10;
  JournalSector journal(store.area, h);
  ASSERT_TRUE(journal.load());
  ASSERT_TRUE(journal.write({Journal::Kind::Rewrite, {}, rewrite}));

  EXPECT_EQ(PrepareHiddenStore(store.area, h), TARVEX_ERROR_READ_FAIL);
  EXPECT_EQ(store.area.range(63, 2), f);
}

}  // namespace
}  // namespace ufdk::hiddenstore::testing
