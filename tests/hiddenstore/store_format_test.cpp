// The on-device format: regions, header, slot groups, lookups, the erase and compaction.
#include <gtest/gtest.h>

#include <string>

#include "common/byte_order.h"
#include "hiddenstore/directory_walk.h"
#include "hiddenstore/store_fixture.h"
#include "ufdk/ufdk.h"

namespace ufdk::hiddenstore::testing {
namespace {

// Pins down the on-device layout by calling the store functions on a MemoryArea and then looking
// at the raw sectors and at the exact requests made. Sector 0 holds the signature and counters,
// 32-byte directory slots follow from slot 1, and the data region begins after the D directory
// sectors, so data-region sector n is hidden-area sector D + n. Several tests plant slots by hand;
// they must also write the counters back with store_counters, because the operations take them
// from sector 0.
struct RegionCase {
  uint32_t requested;
  uint32_t dirSectors;
  uint32_t dataSectors;
};

TEST(StoreFormat, RegionSizesFollowTheStoreSize) {
  // The directory gets a sixteenth of the store, rounded up: 1000 / 16 = 62.5 gives 63 and leaves
  // 937, and 2049 gives 129. Requests of 0 and 5000 both end up with the area's 4096 sectors, 256
  // + 3840.
  const RegionCase cases[] = {
      {16, 1, 15},       {1000, 63, 937}, {2048, 128, 1920},
      {2049, 129, 1920}, {0, 256, 3840},  {5000, 256, 3840},  // 0 or too large: whole area
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    // The fill of 0x5A tells sectors that were cleared from sectors that were never touched.
    MemoryArea area(4096, 0x5A);
    ASSERT_EQ(InitHiddenStore(area, c.requested), 0u);
    const auto s0 = area.sector(0);
    EXPECT_TRUE(std::equal(HiddenStoreSignature.begin(), HiddenStoreSignature.end(), s0.begin()));
    EXPECT_EQ(load_be32(s0, 8), c.dirSectors);
    EXPECT_EQ(load_be32(s0, 12), c.dataSectors);
    EXPECT_TRUE(std::all_of(s0.begin() + 16, s0.end(), [](uint8_t b) { return b == 0; }));
    // The whole directory region is cleared, and nothing of the data region.
    const auto dir = area.range(1, c.dirSectors - 1);
    // For a store of 16 sectors the directory is sector 0 alone, so this range is empty and the
    // check holds trivially.
    EXPECT_TRUE(std::all_of(dir.begin(), dir.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(area.sector(c.dirSectors)[0], 0x5A);
  }
}

// Every window is cleared, also one that starts empty (an older store's notes
// sit in the directory's last slot), and the data region's last sector; the
// clearing is on the flash before the header names the new store.
TEST(StoreFormat, CreationClearsEveryDirectorySectorAndTheNotesPlace) {
  for (const uint8_t fill : {uint8_t{0x00}, uint8_t{0xAB}}) {
    MemoryArea area(4096, fill);
    ASSERT_EQ(InitHiddenStore(area, 2049), 0u);
    EXPECT_EQ(area.requests, (std::vector<AreaRequest>{{'R', 0, 16},
                                                       {'W', 0, 128},
                                                       {'W', 128, 1},
                                                       {'W', 2048, 1},
                                                       {'S', 0, 0},
                                                       {'W', 0, 1},
                                                       {'S', 0, 0}}));
  }
  MemoryArea small(4096);
  ASSERT_EQ(InitHiddenStore(small, 1000), 0u);
  EXPECT_EQ(small.requests, (std::vector<AreaRequest>{
                                {'R', 0, 16}, {'W', 0, 63}, {'W', 999, 1}, {'S', 0, 0}, {'W', 0, 1}, {'S', 0, 0}}));
}

TEST(StoreFormat, CreationLiftsProtectionAndRefusesAMissingArea) {
  MemoryArea area(64);
  area.protectedNow = true;
  EXPECT_EQ(InitHiddenStore(area, 0), 0u);
  EXPECT_EQ(area.lifts, 1);

  MemoryArea none(0);
  // An area of no sectors is reported as a read failure, before any write.
  EXPECT_EQ(InitHiddenStore(none, 0), static_cast<uint32_t>(TARVEX_ERROR_READ_FAIL));
  EXPECT_TRUE(none.writes().empty());

  MemoryArea failing(64);
  failing.failing = [](const AreaRequest& r) { return r.kind == 'R'; };
  EXPECT_EQ(InitHiddenStore(failing, 0), static_cast<uint32_t>(TARVEX_ERROR_READ_FAIL));
  failing.failing = [](const AreaRequest& r) { return r.kind == 'W'; };
  EXPECT_EQ(InitHiddenStore(failing, 0), static_cast<uint32_t>(TARVEX_ERROR_WRITE_FAIL));
}

TEST(StoreFormat, SlotGroupsByNameLength) {
  // The head slot takes 11 name bytes and each continuation slot 30 more. So 41 = 11 + 30 still
  // fits 2 slots, 42 needs a third, and 259 needs 1 + 9, because the remaining 248 bytes fill 8
  // slots and part of a ninth.
  const std::pair<size_t, uint32_t> cases[] = {{1, 1},  {11, 1}, {12, 2}, {41, 2},
                                               {42, 3}, {71, 3}, {72, 4}, {259, 10}};
  for (const auto& [length, slots] : cases) {
    EXPECT_EQ(slots_for_name(static_cast<uint32_t>(length)), slots) << length;
    EXPECT_EQ(build_entry(std::string(length, 'n'), 0, 1).size(), slots * kSlotBytes) << length;
  }

  // 12 bytes: the head takes 11, the one continuation slot the 12th.
  const auto twelve = build_entry("abcdefghijkL", 7, 1234);
  EXPECT_EQ(std::string(twelve.begin(), twelve.begin() + 11), "abcdefghijk");
  // The head slot keeps the name length at byte 12, the first data sector at 24 and the size in
  // bytes at 28, big-endian.
  EXPECT_EQ(load_be16(twelve, 12), 12);
  EXPECT_EQ(load_be32(twelve, 24), 7u);
  EXPECT_EQ(load_be32(twelve, 28), 1234u);
  // Sequence number 2, plus 0x40 because this is also the last slot of the group.
  EXPECT_EQ(twelve[32], 0x42);
  EXPECT_EQ(twelve[33], 'L');
  // Byte 11 of a continuation slot is always 0x0F and splits its name bytes into 10 before and 20
  // after. The zero checks below therefore leave it out.
  EXPECT_EQ(twelve[32 + 11], 0x0F);
  EXPECT_TRUE(std::all_of(twelve.begin() + 34, twelve.begin() + 43, [](uint8_t b) { return !b; }));
  EXPECT_TRUE(std::all_of(twelve.begin() + 44, twelve.end(), [](uint8_t b) { return !b; }));

  // 42 bytes: sequence numbers 2 and 3, 0x40 on the last.
  std::string name42;
  for (int i = 0; i < 42; ++i) name42 += static_cast<char>('A' + i % 26);
  const auto three = build_entry(name42, 0, 1);
  EXPECT_EQ(three[32], 0x02);
  EXPECT_EQ(three[64], 0x43);
  // The second slot carries name bytes 11 to 20 and then 21 to 40, which leaves only byte 41 for
  // the third.
  EXPECT_EQ(std::string(three.begin() + 33, three.begin() + 43), name42.substr(11, 10));
  EXPECT_EQ(std::string(three.begin() + 44, three.begin() + 64), name42.substr(21, 20));
  EXPECT_EQ(three[65], name42[41]);
}

TEST(StoreFormat, NamesOfEveryLengthRoundTripAndPackBackToBack) {
  StoreOnArea store(4096);
  const std::vector<std::string> names = {std::string(11, 'a'), std::string(12, 'b'),
                                          std::string(41, 'c'), std::string(42, 'd'),
                                          std::string(259, 'e')};
  for (const auto& n : names) ASSERT_EQ(store.put(n, {1, 2, 3}), 0u);
  EXPECT_EQ(store.names(), names);
  const HiddenStoreHeader h = store.header();
  // Entries begin at slot 1, since the header takes the place of slot 0. The last name needs 10
  // slots and so fills 9 to 18, which is why SlotsInUse is 18.
  const int64_t expected[] = {1, 2, 4, 6, 9};  // after 1, 2, 2, 3 slots
  for (size_t k = 0; k < names.size(); ++k)
    EXPECT_EQ(FindHiddenEntry(store.area, h, names[k]), expected[k]);
  EXPECT_EQ(h.SlotsInUse, 18u);
  EXPECT_EQ(store.area.slot(19)[0], 0);  // the end mark after the last group
}

TEST(StoreFormat, LookupsPassOverDeletedEntriesWhichStayCounted) {
  StoreOnArea store(1000);
  EXPECT_EQ(FindHiddenEntry(store.area, store.header(), "a"), kEntryNotFound);
  // No slot is counted: the directory is not even read.
  EXPECT_EQ(store.area.requests, (std::vector<AreaRequest>{{'R', 0, 1}}));

  ASSERT_EQ(store.put_sectors("a", 3), 0u);
  ASSERT_EQ(store.put_sectors("b", 2), 0u);
  ASSERT_EQ(store.remove("a"), 0u);
  const HiddenStoreHeader h = store.header();
  EXPECT_EQ(FindHiddenEntry(store.area, h, "a"), kEntryNotFound);
  EXPECT_EQ(FindHiddenEntry(store.area, h, "b"), 2);
  EXPECT_EQ(FindHiddenEntry(store.area, h, "B"), kEntryNotFound);  // case matters
  EXPECT_EQ(store.area.slot(1)[0], kDeletedMark);
  // A delete does not give space back. Both files' 3 + 2 sectors stay allocated and the next file
  // would start at 5; only UsedSectors drops, from 5 to 2.
  EXPECT_EQ(h.AllocatedSectors, 5u);
  EXPECT_EQ(h.NextFreeSector, 5u);
  EXPECT_EQ(h.UsedSectors, 2u);
  EXPECT_EQ(h.SlotsInUse, 2u);

  store.area.failing = [](const AreaRequest& r) { return r.kind == 'R'; };
  // A failed read has its own result. If it looked like a missing name, a caller could take the
  // name as free.
  EXPECT_EQ(FindHiddenEntry(store.area, h, "b"), kEntryLookupFailed);
}

TEST(StoreFormat, AnEntryWithANameOver1024BytesIsNeverFoundNorListed) {
  StoreOnArea store(4096);
  ASSERT_EQ(store.put("first", {1}), 0u);
  // A foreign entry of 1025 bytes (35 slots) after it, then ours.
  const auto longEntry = build_entry(std::string(1025, 'x'), 1, 1);
  std::copy(longEntry.begin(), longEntry.end(), store.area.slot(2).begin());
  HiddenStoreHeader h = store.header();
  // The planted entry belongs to the store only once the count covers it. With 1 + 35 = 36 slots
  // in use, "last" goes to slot 37, so the walk has to step over the whole foreign group to reach
  // it.
  h.SlotsInUse += 35;
  h.AllocatedSectors = h.UsedSectors = h.NextFreeSector = 2;
  store_counters(store.area.sector(0), h);
  ASSERT_EQ(store.put("last", {2}), 0u);
  EXPECT_EQ(FindHiddenEntry(store.area, store.header(), std::string(1025, 'x')), kEntryNotFound);
  EXPECT_EQ(store.names(), (std::vector<std::string>{"first", "last"}));
}

TEST(StoreFormat, ReadingAnEntry) {
  StoreOnArea store(1000);
  ASSERT_EQ(store.put_sectors("a", 3), 0u);
  ASSERT_EQ(store.put("b", std::vector<uint8_t>(700, 1)), 0u);
  uint32_t size = 99, start = 99;
  EXPECT_EQ(ReadHiddenEntry(store.area, 2, &size, &start), 0u);
  EXPECT_EQ(size, 700u);
  EXPECT_EQ(start, 3u);
  // Either output may be left out by passing null.
  EXPECT_EQ(ReadHiddenEntry(store.area, 2, nullptr, &start), 0u);
  // A negative index is answered as not found instead of being used as a slot position.
  EXPECT_EQ(ReadHiddenEntry(store.area, -1, &size, &start),
            static_cast<uint32_t>(TARVEX_ERROR_NOT_FOUND));
  store.area.failing = [](const AreaRequest& r) { return r.kind == 'R'; };
  EXPECT_EQ(ReadHiddenEntry(store.area, 2, &size, &start),
            static_cast<uint32_t>(TARVEX_ERROR_READ_FAIL));
  // A failed read sets both outputs to 0, so the 700 and 3 from the earlier calls cannot be
  // mistaken for a result.
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(start, 0u);
}

// The mark is written before the lowered count, also in sector 0: a torn
// write of both at once could lower the count of a live entry.
TEST(StoreFormat, MarkingASlotGoesOutBeforeTheLoweredCount) {
  StoreOnArea store(1000);
  for (int k = 0; k < 16; ++k) ASSERT_EQ(store.put_sectors("f" + std::to_string(k), 1), 0u);
  HiddenStoreHeader h = store.header();
  store.area.requests.clear();
  ASSERT_EQ(EraseHiddenEntry(store.area, 3, h, 1, 2, nullptr, EraseMode::Deletion), 0u);
  EXPECT_EQ(store.area.writes(),
            (std::vector<AreaRequest>{{'W', 0, 1}, {'W', 0, 1}, {'W', h.DirSectors + 2, 1}}));
  EXPECT_EQ(h.UsedSectors, 15u);
  EXPECT_EQ(store.header().UsedSectors, 15u);

  store.area.requests.clear();
  ASSERT_EQ(EraseHiddenEntry(store.area, 16, h, 1, 15, nullptr, EraseMode::Deletion), 0u);
  EXPECT_EQ(store.area.writes(),
            (std::vector<AreaRequest>{{'W', 1, 1}, {'W', 0, 1}, {'W', h.DirSectors + 15, 1}}));
  EXPECT_EQ(store.area.slot(16)[0], kDeletedMark);
  EXPECT_EQ(store.header().UsedSectors, 14u);
  EXPECT_EQ(EraseHiddenEntry(store.area, -1, h, 1, 0, nullptr, EraseMode::Deletion),
            static_cast<uint32_t>(TARVEX_ERROR_NOT_FOUND));
}

TEST(StoreFormat, EraseChunksEndOn64SectorBoundariesAndPostSteps) {
  for (const auto mode : {EraseMode::Deletion, EraseMode::Replacement}) {
    StoreOnArea store(4096);  // D = 256: data-region sector 744 is hidden-area sector 1000
    ASSERT_EQ(store.put("x", {1}), 0u);
    HiddenStoreHeader h = store.header();
    store.area.requests.clear();
    RecordingSink window;
    ASSERT_EQ(EraseHiddenEntry(store.area, 1, h, 100, 744, &window, mode), 0u);
    EXPECT_EQ(
        store.area.writes(),
        (std::vector<AreaRequest>{{'W', 0, 1}, {'W', 0, 1}, {'W', 1000, 88}, {'W', 1088, 12}}));
    const auto erased = store.area.range(1000, 100);
    EXPECT_TRUE(std::all_of(erased.begin(), erased.end(), [](uint8_t b) { return b == 0xFF; }));
    // Step 8 after the second chunk (none after the first); halved when replacing.
    const std::vector<PostedMessage> expected =
        mode == EraseMode::Deletion ? std::vector<PostedMessage>{{WM_HIDDEN_ERASE_STEP + 8, 0, 0},
                                                                 {WM_HIDDEN_PROGRESS, 8, 0}}
                                    : std::vector<PostedMessage>{{WM_HIDDEN_WRITE_STEP + 4, 0, 0},
                                                                 {WM_HIDDEN_PROGRESS, 4, 0}};
    EXPECT_EQ(window.posted, expected);
  }
}

TEST(StoreFormat, CompactionMovesLaterFilesAndSlotsDown) {
  StoreOnArea store(1000);  // D = 63
  // The length of c is not a whole number of sectors, so the move must also carry a partly filled
  // last sector and keep the byte size.
  const auto x = pattern(2 * 512, 10), b = pattern(2 * 512, 20), c = pattern(4 * 512 - 100, 30);
  ASSERT_EQ(store.put("x", x), 0u);
  ASSERT_EQ(store.put_sectors("deleted-name", 3), 0u);  // 2 slots, 3 sectors
  ASSERT_EQ(store.put("b-twelve-byte", b), 0u);
  ASSERT_EQ(store.put("c", c), 0u);
  ASSERT_EQ(store.remove("deleted-name"), 0u);
  HiddenStoreHeader h = store.header();
  store.area.requests.clear();
  // Before this call x has slot 1 and sectors 0-1, the deleted entry slots 2-3 and sectors 2-4, b
  // slots 4-5 and sectors 5-6, and c slot 6 and sectors 7-10. Afterwards b begins at slot 2 and
  // sector 2, and c at slot 4 and sector 4, which leaves 8 sectors and 4 slots in use.
  ASSERT_TRUE(RearrangeHidden(store.area, h));

  // x before the deleted entry is neither moved nor rewritten.
  for (const auto& r : store.area.writes()) EXPECT_FALSE(r.first >= 63 && r.first < 65);
  EXPECT_EQ(h.AllocatedSectors, 8u);
  EXPECT_EQ(h.NextFreeSector, 8u);
  EXPECT_EQ(h.UsedSectors, 8u);
  EXPECT_EQ(h.SlotsInUse, 4u);
  EXPECT_EQ(load_be32(store.area.sector(0), kHeaderSlotsInUse), 4u);  // written with the directory
  const HiddenStoreHeader onDevice = store.header();
  EXPECT_EQ(FindHiddenEntry(store.area, onDevice, "b-twelve-byte"), 2);
  EXPECT_EQ(FindHiddenEntry(store.area, onDevice, "c"), 4);
  // The first slot after c must be zero, although an old entry used it before the move.
  EXPECT_EQ(store.area.slot(5)[0], 0);
  EXPECT_EQ(store.get("x"), x);
  EXPECT_EQ(store.get("b-twelve-byte"), b);
  EXPECT_EQ(store.get("c"), c);
  uint32_t start = 0;
  ReadHiddenEntry(store.area, 4, nullptr, &start);
  EXPECT_EQ(start, 4u);
  store.expect_sound();
}

// A long file behind a short gap moves in pieces as long as the free room
// after the last file allows, not as short as the gap.
TEST(StoreFormat, ALongFileBehindAShortGapMovesInFewRequests) {
  StoreOnArea store(4096);  // D = 256, K = 3840
  const auto big = pattern(2000 * 512, 7);
  ASSERT_EQ(store.put_sectors("a", 1), 0u);
  ASSERT_EQ(store.put("big", big), 0u);
  ASSERT_EQ(store.remove("a"), 0u);
  HiddenStoreHeader h = store.header();
  store.area.requests.clear();
  ASSERT_TRUE(RearrangeHidden(store.area, h));
  // The free room is 3840 - 2001 = 1839 sectors. Moving only as much as the one-sector gap holds
  // would take 2000 data writes.
  EXPECT_LT(store.area.writes().size(), 20u);
  EXPECT_EQ(store.get("big"), big);
  // Preset to 1, so that a read which left the value alone would not pass for a start of 0.
  uint32_t start = 1;
  ReadHiddenEntry(store.area, 2, nullptr, &start);
  EXPECT_EQ(start, 0u);
  store.expect_sound();
}

// Builds a store of S = 4096 (D = 256, windows of 2048 slots) holding `count`
// one-slot, one-sector files f0, f1, ... written straight into the directory.
void fill_directory(StoreOnArea& store, uint32_t count) {
  for (uint32_t k = 0; k < count; ++k) {
    const auto entry = build_entry("f" + std::to_string(k), k, 512);
    std::copy(entry.begin(), entry.end(), store.area.slot(1 + k).begin());
    const auto data = pattern(512, static_cast<uint8_t>(k));
    // The 256 is D of a 4096-sector store; a store of another size would get its data in the wrong
    // sectors.
    std::copy(data.begin(), data.end(), store.area.sector(256 + k).begin());
  }
  HiddenStoreHeader h = store.header();
  // One value serves all four counters because every file takes exactly one slot and one sector.
  h.AllocatedSectors = h.UsedSectors = h.NextFreeSector = h.SlotsInUse = count;
  store_counters(store.area.sector(0), h);
}

TEST(StoreFormat, AGroupStraddlingTwoWindowsIsFoundListedAndCompacted) {
  StoreOnArea store(4096);
  // Slots 1 to 2046 are taken. The first window holds slots 0 to 2047, so the next two-slot group
  // has its head in that window and its continuation in the second.
  fill_directory(store, 2046);
  const std::string straddling = "straddles-the-window";  // 2 slots: 2047 and 2048
  const auto data = pattern(3 * 512, 99);
  ASSERT_EQ(store.put(straddling, data), 0u);
  EXPECT_EQ(FindHiddenEntry(store.area, store.header(), straddling), 2047);
  EXPECT_EQ(store.names().back(), straddling);

  ASSERT_EQ(store.remove("f0"), 0u);
  HiddenStoreHeader h = store.header();
  ASSERT_TRUE(RearrangeHidden(store.area, h));
  // Removing the one-slot f0 moves the group down by one, so it now lies wholly inside the first
  // window.
  EXPECT_EQ(FindHiddenEntry(store.area, store.header(), straddling), 2046);
  EXPECT_EQ(store.get(straddling), data);
  EXPECT_EQ(store.get("f2045"), pattern(512, static_cast<uint8_t>(2045)));
  store.expect_sound();
}

TEST(StoreFormat, CompactionOfALargeDirectoryClearsUpToItsOldEnd) {
  StoreOnArea store(4096);
  fill_directory(store, 3000);
  HiddenStoreHeader h = store.header();
  // Marks the entries in the raw directory and skips 2500 separate deletes. SlotsInUse stays at
  // 3000, because deleted slots remain counted until compaction.
  for (uint32_t k = 0; k < 2500; ++k) store.area.slot(1 + k)[0] = kDeletedMark;
  h.UsedSectors = 500;
  store_counters(store.area.sector(0), h);
  ASSERT_TRUE(RearrangeHidden(store.area, h));
  EXPECT_EQ(h.SlotsInUse, 500u);
  // The 500 survivors fill slots 1 to 500, and everything from there to the old end must be
  // zeroed, across the window boundary too.
  for (uint32_t i = 501; i <= 3000; ++i) ASSERT_EQ(store.area.slot(i)[0], 0) << i;
  // The first survivor: its data moved from data-region sector 2500 to 0.
  EXPECT_EQ(store.get("f2500"), pattern(512, static_cast<uint8_t>(2500)));
  EXPECT_EQ(store.names().size(), 500u);
  store.expect_sound();
  // Later writes that fill the cleared range find no old slot behind them.
  for (int k = 0; k < 300; ++k) ASSERT_EQ(store.put("n" + std::to_string(k), {1}), 0u);
  EXPECT_EQ(store.names().size(), 800u);
  store.expect_sound();
}

TEST(StoreFormat, WithoutSignatureOrHeaderEveryOperationButCreationFails) {
  MemoryArea area(1000);
  HiddenStoreHeader h;
  EXPECT_EQ(OpenHiddenStore(area, h), static_cast<uint32_t>(TARVEX_ERROR_NO_STORE));
  std::vector<uint8_t> buffer(64);
  EXPECT_EQ(ListHiddenFiles(area, buffer), static_cast<uint32_t>(TARVEX_ERROR_NO_STORE));
  EXPECT_EQ(DeleteHiddenFile(area, "a", nullptr), static_cast<uint32_t>(TARVEX_ERROR_NO_STORE));
  uint32_t sectors = 0;
  EXPECT_EQ(GetHiddenFileSectors(area, "a", sectors), kSectorsNoStore);
  // Only reads that begin at sector 0 fail, which tells an unreadable header from a readable
  // sector without a signature. Both the open and the size call report the two cases with
  // different codes.
  area.failing = [](const AreaRequest& r) { return r.first == 0 && r.kind == 'R'; };
  EXPECT_EQ(OpenHiddenStore(area, h), static_cast<uint32_t>(TARVEX_ERROR_READ_HEADER));
  EXPECT_EQ(GetHiddenFileSectors(area, "a", sectors), kSectorsHeaderUnreadable);
}

}  // namespace
}  // namespace ufdk::hiddenstore::testing
