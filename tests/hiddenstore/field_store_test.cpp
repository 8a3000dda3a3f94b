// Stores laid down by the format's own writer, as drives in the field carry
// them, worked on by every store export and judged by a reader of the format
// (tests/support/design_store.h) and by UFDK_CheckHiddenStore.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>

#include "hiddenstore/memory_area.h"
#include "hiddenstore/store_fixture.h"
#include "support/design_store.h"
#include "support/virtual_drive_fixture.h"
#include "ufdk/ufdk.h"

namespace ufdk {
namespace {

using hiddenstore::testing::pattern;
using testing::design::DesignStore;
using testing::design::DesignView;
using Files = std::map<std::string, std::vector<uint8_t>>;

struct FieldStore {
  const char* what;
  uint32_t storeSectors;
  std::function<void(DesignStore&, Files&)> lay;
};

void PrintTo(const FieldStore& s, std::ostream* os) {
  *os << s.what;
}

void put(DesignStore& store, Files& files, const std::string& name, uint32_t bytes) {
  auto data = pattern(bytes, static_cast<uint8_t>(files.size() * 11 + name.size()));
  ASSERT_TRUE(store.put(name, data)) << name;
  files[name] = std::move(data);
}

void remove(DesignStore& store, Files& files, const std::string& name) {
  ASSERT_TRUE(store.remove(name)) << name;
  files.erase(name);
}

// A name of 12..41 bytes (two slots) or of up to 11 (one slot).
std::string two_slot_name(int k) {
  return "field-file-" + std::to_string(100000 + k);
}

// Two-slot entries from slot 1 on until `slotsLeft` are left, then one-slot ones.
void fill_directory(DesignStore& s, Files& f, uint32_t slotsLeft, uint32_t bytes, int k = 0) {
  while (s.slot_limit() - 1 - s.slots_in_use() > slotsLeft + 1) {
    put(s, f, two_slot_name(k), bytes + k % 2 * 512);
    ++k;
  }
  while (s.slot_limit() - 1 - s.slots_in_use() > slotsLeft)
    put(s, f, "o" + std::to_string(k++), 40);
}

const FieldStore kFieldStores[] = {
    // D = 4: all 63 entry slots taken, one file deleted in the middle.
    {"full_directory_with_a_deleted_entry", 64,
     [](DesignStore& s, Files& f) {
       fill_directory(s, f, 0, 100);
       remove(s, f, two_slot_name(7));
     }},
    // D = 4: all 63 slots taken, nothing deleted: only replacements have room.
    {"full_directory", 64, [](DesignStore& s, Files& f) { fill_directory(s, f, 0, 100); }},
    // D = 4: the last free slot is the directory's last one.
    {"one_slot_left", 64, [](DesignStore& s, Files& f) { fill_directory(s, f, 1, 100); }},
    // D = 4: all 63 entry slots and all 60 data sectors taken; a 14-sector
    // file deleted in sector 1 and a 2-sector one in sector 3.
    {"full_directory_over_a_full_data_region", 64,
     [](DesignStore& s, Files& f) {
       for (int k = 0; k < 10; ++k) put(s, f, two_slot_name(k), 100 + k % 2 * 512);
       put(s, f, "big-file-in-the-middle", 14 * 512);
       fill_directory(s, f, 0, 100, 10);
       ASSERT_EQ(s.next_free(), s.data_capacity());
       remove(s, f, "big-file-in-the-middle");
       remove(s, f, two_slot_name(25));
     }},
    // D = 129: two windows; a group across slots 2047/2048; every slot taken;
    // deleted entries in both windows.
    {"two_windows_full_with_a_group_across_2047", 2049,
     [](DesignStore& s, Files& f) {
       for (int k = 0; k < 1023; ++k) put(s, f, two_slot_name(k), 20);
       ASSERT_EQ(s.slots_in_use(), 2046u);
       put(s, f, "straddles-the-window-end", 700);  // slots 2047 and 2048
       fill_directory(s, f, 0, 20, 5000);
       remove(s, f, two_slot_name(5));
       remove(s, f, two_slot_name(1020));
     }},
};

enum class Op {
  PutNew,
  PutNewOneSlot,
  ReplaceSameSize,
  ReplaceOtherSize,
  Delete,
  Get,
  List,
  Size,
  Init,
  Check
};

struct OpCase {
  const char* what;
  Op op;
};

void PrintTo(const OpCase& c, std::ostream* os) {
  *os << c.what;
}

const OpCase kOps[] = {
    {"put_new", Op::PutNew},
    {"put_new_one_slot", Op::PutNewOneSlot},
    {"replace_same_size", Op::ReplaceSameSize},
    {"replace_other_size", Op::ReplaceOtherSize},
    {"delete", Op::Delete},
    {"get", Op::Get},
    {"list", Op::List},
    {"size", Op::Size},
    {"init", Op::Init},
    {"check", Op::Check},
};

class FieldStoreExports : public testing::VirtualDriveTest,
                          public ::testing::WithParamInterface<std::tuple<FieldStore, OpCase>> {
 protected:
  void SetUp() override {
    auto o = options_for(emu::Family::TV7122);
    o.hiddenSectors = 4096;
    drive = attach('E', o);
    ASSERT_TRUE(drive);
  }
  std::string host_file(const std::string& name, const std::vector<uint8_t>& bytes) {
    const auto path = temp_.file(name);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }
  bool put(const std::string& name, const std::vector<uint8_t>& bytes) {
    return UFDK_WriteDataToHidden(host_file("src", bytes).c_str(), name.c_str(), 1, 'E', nullptr) ==
           1;
  }
  std::optional<std::vector<uint8_t>> get(const std::string& name) {
    const auto path = temp_.file("out").string();
    if (UFDK_ReadDataFromHidden(path.c_str(), name.c_str(), 1, 'E', nullptr) != 1)
      return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>{std::istreambuf_iterator<char>(in), {}};
  }
  DesignView read_back(uint32_t sectors) {
    std::vector<uint8_t> image(size_t{sectors} * 512);
    EXPECT_EQ(UFDK_ReadHiddenAreaSectors(image.data(), 0, sectors, 'E'), 1);
    return testing::design::read_design_store(image);
  }
  // Both judges: the format's reader and the library's checker.
  void expect_store_holds(uint32_t sectors, const Files& files) {
    const DesignView view = read_back(sectors);
    for (const auto& p : view.problems) ADD_FAILURE() << "design reader: " << p;
    EXPECT_TRUE(view.hasStore);
    Files seen;
    for (const auto& name : view.names()) {
      EXPECT_EQ(seen.count(name), 0u) << name << " listed twice";
      seen[name] = view.file(name).value_or(std::vector<uint8_t>{});
    }
    EXPECT_EQ(seen.size(), files.size());
    for (const auto& [name, bytes] : files) EXPECT_EQ(seen[name], bytes) << name;
    UFDK_StoreCheck check{};
    std::vector<char> report(4096);
    ASSERT_EQ(UFDK_CheckHiddenStore('E', &check, report.data(), 4096), 1);
    EXPECT_EQ(check.Sound, 1u) << report.data();
    EXPECT_EQ(check.Files, files.size());
  }

  std::shared_ptr<emu::VirtualDrive> drive;
};

TEST_P(FieldStoreExports, EveryExportTheFormatAllowsWorksAndReadsBackByItsRules) {
  const auto& [field, op] = GetParam();
  DesignStore store(field.storeSectors);
  Files files;
  field.lay(store, files);
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_EQ(UFDK_WriteHiddenAreaSectors(store.image().data(), 0, field.storeSectors, 'E'), 1);
  uint32_t freeSlots = store.slot_limit() - 1 - store.slots_in_use();
  for (const auto& e : testing::design::read_design_store(store.image()).entries)
    if (e.deleted) freeSlots += e.slots;
  const std::string some = files.rbegin()->first;  // the last name written
  const std::string first = files.begin()->first;

  switch (op.op) {
    case Op::PutNew:
    case Op::PutNewOneSlot: {
      // Two slots where a deletion left them; one where one slot is left.
      const std::string name = op.op == Op::PutNew ? "a-new-file-after-all" : "newone";
      const uint32_t slots = op.op == Op::PutNew ? 2 : 1;
      const auto data = pattern(900, 0x3C);
      const bool room = freeSlots >= slots;
      EXPECT_EQ(put(name, data), room);
      if (room) files[name] = data;
      break;
    }
    case Op::ReplaceSameSize:
    case Op::ReplaceOtherSize: {
      for (const std::string& name : {first, some}) {
        const size_t size =
            op.op == Op::ReplaceSameSize ? files[name].size() : files[name].size() + 1500;
        const auto data = pattern(size, static_cast<uint8_t>(0x50 + name.size()));
        ASSERT_TRUE(put(name, data)) << name;
        files[name] = data;
      }
      break;
    }
    case Op::Delete:
      for (const std::string& name : {first, some}) {
        ASSERT_EQ(UFDK_DeleteDataInHidden(name.c_str(), 1, 'E', nullptr), 1u) << name;
        files.erase(name);
      }
      // The slots and sectors the deletes gave up take a new file.
      ASSERT_TRUE(put("after-the-deletes", pattern(2000, 9)));
      files["after-the-deletes"] = pattern(2000, 9);
      break;
    case Op::Get: {
      size_t k = 0;
      for (const auto& [name, bytes] : files)
        if (k++ % 61 == 0 || name == some) {
          EXPECT_EQ(get(name), bytes) << name;
        }
      break;
    }
    case Op::List: {
      std::vector<uint8_t> list(64 * 1024, 0xAA);
      ASSERT_EQ(UFDK_GetDataList(list.data(), static_cast<uint32_t>(list.size()), 'E'), 1);
      size_t at = 0;
      const auto live = read_back(field.storeSectors).live();
      for (const auto& e : live) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&list[at])), e.name);
        at += e.name.size() + 1;
      }
      // With sizes, from the same walk: all of them, then only as many as
      // the sizes array takes.
      for (const uint32_t room : {uint32_t(live.size()), uint32_t(3)}) {
        std::vector<uint8_t> names(64 * 1024, 0xAA);
        std::vector<uint32_t> sizes(room);
        uint32_t listed = 0, stored = 0;
        ASSERT_EQ(UFDK_GetDataListWithSizes(names.data(), static_cast<uint32_t>(names.size()),
                                            sizes.data(), room, &listed, &stored, 'E'),
                  1);
        EXPECT_EQ(listed, std::min<uint32_t>(room, uint32_t(live.size())));
        EXPECT_EQ(stored, live.size());
        at = 0;
        for (uint32_t i = 0; i < listed; ++i) {
          EXPECT_EQ(std::string(reinterpret_cast<const char*>(&names[at])), live[i].name);
          EXPECT_EQ(sizes[i], live[i].size) << live[i].name;
          at += live[i].name.size() + 1;
        }
        EXPECT_EQ(names[at], 0) << "the list ends with an empty name";
      }
      break;
    }
    case Op::Size:
      for (const auto& [name, bytes] : files)
        EXPECT_EQ(UFDK_GetFileSize(name.c_str(), 0, 'E'), (bytes.size() + 511) / 512) << name;
      break;
    case Op::Init:
      ASSERT_EQ(UFDK_InitHidden(field.storeSectors, 'E'), 1);
      files.clear();
      ASSERT_TRUE(put("first-of-the-new-store", pattern(600, 4)));
      files["first-of-the-new-store"] = pattern(600, 4);
      break;
    case Op::Check:
      break;
  }
  expect_store_holds(field.storeSectors, files);
}

INSTANTIATE_TEST_SUITE_P(Field, FieldStoreExports,
                         ::testing::Combine(::testing::ValuesIn(kFieldStores),
                                            ::testing::ValuesIn(kOps)),
                         [](const auto& p) {
                           return std::string(std::get<0>(p.param).what) + "__" +
                                  std::get<1>(p.param).what;
                         });

// D = 4: all 63 entry slots and all 60 data sectors taken, a 14-sector file
// at the front; `deleted` (when given) removed afterwards.
void lay_full_store(DesignStore& design, Files& files, std::optional<std::string> deleted) {
  put(design, files, "big-file-at-the-front", 14 * 512);
  fill_directory(design, files, 0, 100);
  ASSERT_EQ(design.next_free(), design.data_capacity());
  if (deleted) remove(design, files, *deleted);
}

hiddenstore::testing::StoreOnArea on_area(DesignStore& design) {
  const uint32_t sectors = static_cast<uint32_t>(design.image().size() / 512);
  hiddenstore::testing::StoreOnArea store(sectors);
  std::copy(design.image().begin(), design.image().end(), store.area.sector(0).begin());
  return store;
}

// A delete the power cut between its two writes (an entry past sector 0):
// marked, UsedSectors not yet lowered.
void mark_deleted_only(DesignStore& design, Files& files, const std::string& name) {
  for (const auto& e : testing::design::read_design_store(design.image()).entries)
    if (!e.deleted && e.name == name) {
      ASSERT_GE(e.slot, 16u);
      design.image()[size_t{e.slot} * 32] = 0xE5;
      files.erase(name);
      return;
    }
  FAIL() << name;
}

// The first one-slot file of the full store.
std::string one_slot_file(const Files& files) {
  for (const auto& [name, bytes] : files)
    if (name.size() <= 11) return name;
  return {};
}

// A directory filled to its last slot over a full data region that a put
// cannot compact and where no deleted entry takes the new file. Refused, and
// not one byte of the hidden area changes. Beside a one-sector deleted
// one-slot entry, a cut delete of a two-sector, two-slot file: the slots are
// there, but no group has the three a 42-byte name needs, and its extent is
// larger than a one-sector file with no spare slot to keep the rest in.
TEST(FieldStoreRefusals, AFullStoreThatCannotBeCompactedIsLeftAsItWas) {
  struct Case {
    const char* what;
    bool deleted;
    std::string name;
    uint32_t expected;
  };
  const Case cases[] = {
      {"nothing_deleted", false, "n", TARVEX_ERROR_NO_SPACE},
      {"replacing_a_one_sector_file", false, two_slot_name(2), TARVEX_ERROR_REARRANGE},
      {"no_deleted_entry_with_the_slots", true, std::string(42, 'w'), TARVEX_ERROR_REARRANGE},
      {"no_spare_slot_for_the_extent_left_over", true, "two-slot-name", TARVEX_ERROR_REARRANGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DesignStore design(64);
    Files files;
    lay_full_store(design, files, std::nullopt);
    if (c.deleted) {
      remove(design, files, one_slot_file(files));
      mark_deleted_only(design, files, two_slot_name(7));
    }
    auto store = on_area(design);
    const auto before = store.area.range(0, 64);
    EXPECT_EQ(store.put(c.name, pattern(300, 7)), c.expected);
    EXPECT_EQ(store.area.range(0, 64), before);
  }
}

// The same store with deleted files that give back one sector: compaction has
// no place for its notes, so the put takes the deleted entry's slots and its
// sector. The store then reads back by the format's rules (the directory in
// the order of the data, every counter exact), the checker calls it sound, and
// a later compaction packs the split-off slot away.
TEST(FieldStoreReuse, APutThatCompactionCannotTakeGoesIntoTheDeletedEntry) {
  struct Case {
    const char* what;
    std::string deleted;  // two slots, one sector
    std::string name;
    uint32_t slotOfNewCopy;
  };
  const Case cases[] = {
      // k = 1 < n = 2: the spare slot becomes a deleted one-slot entry.
      {"one_slot_file_splits_the_group", two_slot_name(0), "n", 3},
      {"two_slot_file_takes_the_group", two_slot_name(0), "a-new-file-16b", 3},
      // The new copy lies before the old one, then after it.
      {"replacement_before_the_old_copy", two_slot_name(0), two_slot_name(2), 3},
      {"replacement_after_the_old_copy", two_slot_name(4), two_slot_name(2), 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DesignStore design(64);
    Files files;
    lay_full_store(design, files, c.deleted);
    auto store = on_area(design);
    const auto data = pattern(300, 0x77);
    ASSERT_EQ(store.put(c.name, data), 0u);
    files[c.name] = data;

    const DesignView view = testing::design::read_design_store(store.area.range(0, 64));
    for (const auto& p : view.problems) ADD_FAILURE() << "design reader: " << p;
    EXPECT_EQ(view.slotsInUse, 63u);
    Files seen;
    for (const auto& e : view.live())
      seen[e.name] = view.file(e.name).value_or(std::vector<uint8_t>{});
    EXPECT_EQ(seen, files);
    EXPECT_EQ(view.names().size(), files.size()) << "a name listed twice";
    const auto placed = std::find_if(view.entries.begin(), view.entries.end(),
                                     [&](const auto& e) { return !e.deleted && e.name == c.name; });
    ASSERT_NE(placed, view.entries.end());
    EXPECT_EQ(placed->slot, c.slotOfNewCopy);
    store.expect_sound();

    // A delete gives back two more sectors: compaction works again and takes
    // the split-off slot with the other deleted entries.
    ASSERT_EQ(store.remove(two_slot_name(1)), 0u);
    files.erase(two_slot_name(1));
    const auto later = pattern(1000, 0x31);
    ASSERT_EQ(store.put("after-the-reuse", later), 0u);
    files["after-the-reuse"] = later;
    const DesignView compacted = testing::design::read_design_store(store.area.range(0, 64));
    for (const auto& p : compacted.problems) ADD_FAILURE() << "design reader: " << p;
    for (const auto& e : compacted.entries) EXPECT_FALSE(e.deleted) << "slot " << e.slot;
    for (const auto& [name, bytes] : files) EXPECT_EQ(store.get(name), bytes) << name;
    store.expect_sound();
  }
}

// Readers skip a group by the slot count of its NameLength, which the put
// changes while the group still reads deleted. From a name of 256..259 bytes
// (ten slots, high byte 1) to a shorter one both bytes change; the group is
// taken only where either byte landing alone still skips between the new and
// the old slot count: a one-slot name (1 or 10 slots), not a two-slot one
// (a mix of 3 bytes would skip 1 slot and read a continuation as an entry).
TEST(FieldStoreReuse, AGroupIsTakenOnlyWhereAHalfWrittenLengthSkipsItsOwnSlots) {
  DesignStore design(32);  // D = 2: 31 slots, 30 sectors
  Files files;
  put(design, files, std::string(259, 'L'), 100);
  for (int k = 0; k < 10; ++k) put(design, files, two_slot_name(k), 100);
  put(design, files, "z", 19 * 512);
  ASSERT_EQ(design.next_free(), design.data_capacity());
  ASSERT_EQ(design.slots_in_use(), 31u);
  remove(design, files, std::string(259, 'L'));
  auto store = on_area(design);
  const auto before = store.area.range(0, 32);
  EXPECT_EQ(store.put("twelve-bytes", pattern(300, 3)), TARVEX_ERROR_REARRANGE);
  EXPECT_EQ(store.area.range(0, 32), before);

  ASSERT_EQ(store.put("n", pattern(300, 3)), 0u);
  files["n"] = pattern(300, 3);
  const DesignView view = testing::design::read_design_store(store.area.range(0, 32));
  for (const auto& p : view.problems) ADD_FAILURE() << "design reader: " << p;
  EXPECT_EQ(view.entries.size(), 1u + 9u + 11u) << "nine split-off slots";
  for (const auto& [name, bytes] : files) EXPECT_EQ(store.get(name), bytes) << name;
  store.expect_sound();
}

}  // namespace
}  // namespace ufdk
