// Writing, replacing, reading out, deleting, listing and sizing stored files.
#include <gtest/gtest.h>

#include <string>

#include "hiddenstore/store_fixture.h"
#include "support/trace_capture.h"
#include "ufdk/ufdk.h"

namespace ufdk::hiddenstore::testing {
namespace {

using Messages = std::vector<PostedMessage>;
// Runs the store's write, read, delete, list and size calls on an in-memory area and checks
// results, contents, requests and posted progress. A write appends after the last file and
// compacts first when the room there is too short. An existing copy of the name is retired after
// the new one is written, or before it when the space or slots are needed. In the notes below, D
// is the size of the directory region and K that of the data region, both in sectors.
constexpr uint32_t kNoSpace = TARVEX_ERROR_NO_SPACE;

// One progress step is always two messages: the first carries the step in its message number, the
// second in wParam.
Messages write_step(uint32_t step) {
  return {{WM_HIDDEN_WRITE_STEP + step, 0, 0}, {WM_HIDDEN_PROGRESS, step, 0}};
}
Messages operator+(Messages a, const Messages& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(StoreWrite, OneByteTakesOneAlignedReadAndOneSector) {
  StoreOnArea store(1000);  // D = 63
  std::vector<size_t> requests;
  ASSERT_EQ(WriteDatatoHidden(
                store.area,
                [&] {
                  return std::make_unique<MemorySource>(std::vector<uint8_t>{0x7E}, std::nullopt,
                                                        &requests);
                },
                "one", nullptr),
            0u);
  // The source is read up to the next 128-sector boundary of the hidden area, whatever its size:
  // from sector 63 that is 65 sectors, or 33280 bytes.
  EXPECT_EQ(requests, std::vector<size_t>{(128 - 63) * 512});
  const auto writes = store.area.writes();
  ASSERT_FALSE(writes.empty());
  // The data goes out before the directory entry, so a write that stops in between leaves no entry
  // pointing at missing data.
  EXPECT_EQ(writes[0], (AreaRequest{'W', 63, 1}));
  EXPECT_EQ(store.area.sector(63)[0], 0x7E);
  // The rest of the last sector is filled with zeros; the entry's size says where the file ends.
  EXPECT_TRUE(std::all_of(store.area.sector(63).begin() + 1, store.area.sector(63).end(),
                          [](uint8_t b) { return b == 0; }));
  uint32_t size = 0;
  ReadHiddenEntry(store.area, 1, &size, nullptr);
  EXPECT_EQ(size, 1u);
  const HiddenStoreHeader h = store.header();
  EXPECT_EQ(h.AllocatedSectors, 1u);
  EXPECT_EQ(h.UsedSectors, 1u);
  EXPECT_EQ(h.NextFreeSector, 1u);
  EXPECT_EQ(h.SlotsInUse, 1u);
}

TEST(StoreWrite, WritesAfterTheFirstStartOnChunkMultiplesAndPostTenths) {
  StoreOnArea store(4096);  // D = 256, chunk 2048 for 3000 sectors
  RecordingSink window;
  const auto data = pattern(3000 * 512, 3);
  ASSERT_EQ(store.put("big", data, &window), 0u);
  const auto writes = store.area.writes();
  ASSERT_GE(writes.size(), 2u);
  // The first write is shortened to end at hidden-area sector 2048, so 2048 - 256 = 1792 sectors.
  // The remaining 1208 then begin on a chunk multiple.
  EXPECT_EQ(writes[0], (AreaRequest{'W', 256, 1792}));
  EXPECT_EQ(writes[1], (AreaRequest{'W', 2048, 1208}));
  // Tenths done after each chunk, rounded down: 1792 * 10 / 3000 = 5, then 10.
  EXPECT_EQ(window.posted, write_step(5) + write_step(10));
  EXPECT_EQ(store.get("big"), data);
}

TEST(StoreWrite, OneChunkPostsOnePairAndNothingWithoutAWindow) {
  StoreOnArea store(1000);
  RecordingSink window;
  ASSERT_EQ(store.put("a", pattern(700, 1), &window), 0u);
  EXPECT_EQ(window.posted, write_step(10));
  ASSERT_EQ(store.put("b", pattern(700, 1), nullptr), 0u);  // no window: nothing to post to
}

TEST(StoreWrite, EmptyInvalidAndOversizedSourcesLeaveTheStoreUntouched) {
  StoreOnArea store(1000);
  ufdk::testing::TraceCapture trace;
  EXPECT_EQ(store.put("empty", {}), kNoSpace);
  EXPECT_TRUE(trace.contains("WriteDatatoHidden: FileSize is zero\n"));
  // An empty name, a first byte of 0xE5 and a length above 1024 are refused, with the same code as
  // a full store. Only the trace tells the reasons apart.
  for (const std::string& name : {std::string(), std::string("\xE5name"), std::string(1025, 'n')})
    EXPECT_EQ(store.put(name, {1}), kNoSpace);
  EXPECT_TRUE(trace.contains("WriteDatatoHidden: invalid name\n"));
  const uint32_t code = WriteDatatoHidden(
      store.area,
      [] { return std::make_unique<MemorySource>(std::vector<uint8_t>{1}, 0x100000000ull); },
      "huge", nullptr);
  EXPECT_EQ(code, kNoSpace);
  EXPECT_TRUE(trace.contains("WriteDatatoHidden: FileSize is too large\n"));
  // Covers all the refusals above: none of them may reach the area with a write.
  EXPECT_TRUE(store.area.writes().empty());
  const uint32_t missing = WriteDatatoHidden(store.area, "/nonexistent/source", "x", nullptr);
  EXPECT_EQ(missing, static_cast<uint32_t>(TARVEX_ERROR_OPEN_FILE));
}

TEST(StoreWrite, ASourceShorterThanItsSizeEndsTheWriteAndOneThatGrewIsCut) {
  StoreOnArea store(1000);
  ASSERT_EQ(store.put("keep", {9}), 0u);
  const uint32_t shortCode = WriteDatatoHidden(
      store.area,
      [] { return std::make_unique<MemorySource>(pattern(600, 1), uint64_t{200 * 512}); }, "short",
      nullptr);
  EXPECT_EQ(shortCode, static_cast<uint32_t>(TARVEX_ERROR_READ_FAIL));
  EXPECT_EQ(store.names(), std::vector<std::string>{"keep"});
  // Still the end of "keep": the counters do not move for a write that failed, so the next file
  // reuses the same sectors.
  EXPECT_EQ(store.header().NextFreeSector, 1u);

  const auto grown = pattern(5000, 2);
  ASSERT_EQ(WriteDatatoHidden(
                store.area, [&] { return std::make_unique<MemorySource>(grown, uint64_t{600}); },
                "grown", nullptr),
            0u);
  EXPECT_EQ(store.get("grown"), std::vector<uint8_t>(grown.begin(), grown.begin() + 600));
  EXPECT_EQ(store.header().NextFreeSector, 3u);
  store.expect_sound();
}

TEST(StoreWrite, ReplacingWritesTheNewCopyBeforeErasingTheOld) {
  StoreOnArea store(4096);  // D = 256
  ASSERT_EQ(store.put_sectors("doc", 2500, 1), 0u);
  ASSERT_EQ(store.put_sectors("other", 1, 2), 0u);
  RecordingSink window;
  const auto fresh = pattern(1000 * 512, 7);
  ASSERT_EQ(store.put("doc", fresh, &window), 0u);
  // A replaced file is a new entry at the end, so its place in the listing changes.
  EXPECT_EQ(store.names(), (std::vector<std::string>{"other", "doc"}));
  EXPECT_EQ(store.get("doc"), fresh);
  const auto old = store.area.range(256, 2500);
  EXPECT_TRUE(std::all_of(old.begin(), old.end(), [](uint8_t b) { return b == 0xFF; }));
  // New data (steps 3 and 10, halved), then the old copy's erase (step 8, halved).
  EXPECT_EQ(window.posted, write_step(1) + write_step(5) + write_step(4));
  const HiddenStoreHeader h = store.header();
  EXPECT_EQ(h.UsedSectors, 1001u);
  // The old copy's sectors stay allocated until a compaction: 2500 + 1 + 1000.
  EXPECT_EQ(h.AllocatedSectors, 3501u);
  store.expect_sound();
}

TEST(StoreWrite, AFailedReplacementKeepsTheOldCopy) {
  StoreOnArea store(1000);
  const auto old = pattern(3 * 512, 5);
  ASSERT_EQ(store.put("doc", old), 0u);
  // The old copy fills hidden-area sectors 63 to 65, so exactly the writes of new data fail, while
  // the directory in front stays writable.
  store.area.failing = [](const AreaRequest& r) { return r.kind == 'W' && r.first >= 66; };
  EXPECT_EQ(store.put_sectors("doc", 5), static_cast<uint32_t>(TARVEX_ERROR_WRITE_FAIL));
  store.area.failing = nullptr;
  EXPECT_EQ(store.get("doc"), old);
  store.expect_sound();
}

// K = 100: A, B and C of 30 sectors each, B deleted: NextFreeSector 90, UsedSectors 60.
StoreOnArea store_with_a_gap() {
  StoreOnArea store(200, 107);  // D = 7, K = 100
  EXPECT_EQ(store.put_sectors("A", 30, 1), 0u);
  EXPECT_EQ(store.put_sectors("B", 30, 2), 0u);
  EXPECT_EQ(store.put_sectors("C", 30, 3), 0u);
  EXPECT_EQ(store.remove("B"), 0u);
  return store;
}

TEST(StoreWrite, NoRoomAfterTheLastFileCompactsFirst) {
  StoreOnArea store = store_with_a_gap();
  ASSERT_EQ(store.header().DataCapacity, 100u);
  // 90 + 20 is more than K = 100, but 60 + 20 is not, so closing B's gap makes room. C moves down
  // to sector 30 and D starts at 60.
  ASSERT_EQ(store.put_sectors("D", 20, 4), 0u);
  uint32_t start = 0;
  ReadHiddenEntry(store.area, FindHiddenEntry(store.area, store.header(), "D"), nullptr, &start);
  EXPECT_EQ(start, 60u);
  EXPECT_EQ(store.names(), (std::vector<std::string>{"A", "C", "D"}));
  EXPECT_EQ(store.get("C"), pattern(30 * 512, 3));
  const HiddenStoreHeader h = store.header();
  EXPECT_EQ(h.NextFreeSector, 80u);
  EXPECT_EQ(h.SlotsInUse, 3u);
  store.expect_sound();
}

TEST(StoreWrite, AFullStoreRefusesBeforeChangingAnything) {
  StoreOnArea store = store_with_a_gap();
  ufdk::testing::TraceCapture trace;
  store.area.requests.clear();
  // Even after compaction 60 + 50 = 110 would exceed K, so the refusal comes before anything is
  // moved.
  EXPECT_EQ(store.put_sectors("E", 50), kNoSpace);
  EXPECT_TRUE(trace.contains("WriteDatatoHidden: Disk is full\n"));
  EXPECT_TRUE(store.area.writes().empty());
}

TEST(StoreWrite, AFailedWriteAfterCompactionLeavesASoundStore) {
  StoreOnArea store = store_with_a_gap();
  const uint32_t code = WriteDatatoHidden(
      store.area,
      [] { return std::make_unique<MemorySource>(pattern(512, 1), uint64_t{20 * 512}); }, "D",
      nullptr);
  EXPECT_EQ(code, static_cast<uint32_t>(TARVEX_ERROR_READ_FAIL));
  store.expect_sound();
  // The compaction stays in effect: the value is 60, not the 90 from before, and counts nothing of
  // the failed file.
  EXPECT_EQ(store.header().NextFreeSector, 60u);
  // 60 + 40 = 100 fills the data region to its last sector, which is allowed.
  ASSERT_EQ(store.put_sectors("D", 40, 4), 0u);
  EXPECT_EQ(store.names(), (std::vector<std::string>{"A", "C", "D"}));
  store.expect_sound();
}

TEST(StoreWrite, AReplacementThatNeedsTheOldSpaceErasesFirst) {
  StoreOnArea store(200, 107);  // K = 100
  ASSERT_EQ(store.put_sectors("A", 30, 1), 0u);
  ASSERT_EQ(store.put_sectors("B", 35, 2), 0u);
  ASSERT_EQ(store.put_sectors("C", 30, 3), 0u);
  RecordingSink window;
  const auto fresh = pattern(35 * 512, 9);
  // Keeping both copies would take 95 + 35 = 130 sectors of 100. So the old one must go first, and
  // this replacement has no old copy to fall back on.
  ASSERT_EQ(store.put("A", fresh, &window), 0u);  // 95 + 35 - 30 = 100 fits
  EXPECT_EQ(store.names(), (std::vector<std::string>{"B", "C", "A"}));
  EXPECT_EQ(store.get("A"), fresh);
  EXPECT_EQ(store.get("B"), pattern(35 * 512, 2));
  EXPECT_EQ(store.header().UsedSectors, 100u);
  // A one-chunk erase has only step 0, which is not posted. The one-chunk write gives step 10,
  // halved because this is a replacement.
  EXPECT_EQ(window.posted, write_step(5));  // the erase took one chunk
  store.expect_sound();
  // One sector more than fits: 65 for B and C plus 36 is 101.
  EXPECT_EQ(store.put_sectors("A", 36), kNoSpace);
}

TEST(StoreWrite, DirectoryOverflowIsRefusedLikeAFullStore) {
  StoreOnArea store(64, 16);             // D = 1: slots 1..15
  const std::string longName(259, 'L');  // 10 slots
  ASSERT_EQ(store.put(longName, {1}), 0u);
  store.area.requests.clear();
  // Sectors are plentiful here, but 10 + 10 slots do not fit the 15 of a one-sector directory.
  EXPECT_EQ(store.put(std::string(259, 'M'), {1}), kNoSpace);
  EXPECT_TRUE(store.area.writes().empty());
  ASSERT_EQ(store.put("short", {2}), 0u);  // slot 11
  ASSERT_EQ(store.remove(longName), 0u);
  // The deleted long name still occupies its 10 slots until compaction drops them. After that
  // "short" has slot 1 and the new name slots 2 to 11.
  ASSERT_EQ(store.put(std::string(259, 'M'), {3}), 0u);  // after compaction
  EXPECT_EQ(store.names(), (std::vector<std::string>{"short", std::string(259, 'M')}));
  store.expect_sound();
}

// An entry written past the counted slots (a write that stopped before its
// counters) is not part of the store: not found, listed, read or deleted, and
// the next write takes its place.
TEST(StoreWrite, AnEntryPastTheCountedSlotsIsNotPartOfTheStore) {
  StoreOnArea store(1000);
  ASSERT_EQ(store.put_sectors("a", 2), 0u);
  const auto ghost = build_entry("ghost", 2, 512);
  // SlotsInUse is still 1, so slot 2 lies outside the counted part of the directory.
  std::copy(ghost.begin(), ghost.end(), store.area.slot(2).begin());
  EXPECT_EQ(store.names(), std::vector<std::string>{"a"});
  EXPECT_FALSE(store.get("ghost"));
  EXPECT_EQ(store.remove("ghost"), TARVEX_ERROR_NOT_FOUND);
  // The refused delete must not subtract the ghost's sector from the counters.
  EXPECT_EQ(store.header().UsedSectors, 2u);
  ASSERT_EQ(store.put("b", {1}), 0u);
  EXPECT_EQ(store.names(), (std::vector<std::string>{"a", "b"}));
  store.expect_sound();
}

// Two counted copies of one name (a replacement that stopped before it retired
// the old one): reads find the first, a delete removes both.
TEST(StoreDelete, EveryCopyOfTheNameGoes) {
  StoreOnArea store(1000);
  ASSERT_EQ(store.put("doc", pattern(512, 1)), 0u);
  ASSERT_EQ(store.put_sectors("x", 1), 0u);
  HiddenStoreHeader h = store.header();
  const auto second = build_entry("doc", h.NextFreeSector, 512);
  std::copy(second.begin(), second.end(), store.area.slot(3).begin());
  // The planted copy takes data-region sector 2, after "doc" and "x", so all three counters become
  // 3. The right-hand side is evaluated before any of them changes.
  h.AllocatedSectors = h.UsedSectors = h.NextFreeSector = h.NextFreeSector + 1;
  h.SlotsInUse = 3;
  store_counters(store.area.sector(0), h);
  EXPECT_EQ(store.get("doc"), pattern(512, 1));
  ASSERT_EQ(store.remove("doc"), 0u);
  EXPECT_FALSE(store.get("doc"));
  EXPECT_EQ(store.names(), std::vector<std::string>{"x"});
  // Each removed copy takes off its own sector: 3 - 2 = 1.
  EXPECT_EQ(store.header().UsedSectors, 1u);
  store.expect_sound();
}

TEST(StoreWrite, ReplacingInAFullDirectoryNeedsNoNewSlot) {
  StoreOnArea store(64, 32);  // D = 2, K = 30: 31 entry slots, the last one too
  for (int k = 0; k < 15; ++k) ASSERT_EQ(store.put("two-slot-name-" + std::to_string(k), {1}), 0u);
  ASSERT_EQ(store.put("z", {1}), 0u);  // into slot 31
  EXPECT_EQ(store.put("another", {1}), kNoSpace);
  ASSERT_EQ(store.put("two-slot-name-0", {2}), 0u);
  EXPECT_EQ(store.get("two-slot-name-0"), std::vector<uint8_t>{2});
  EXPECT_EQ(store.names().size(), 16u);
  EXPECT_EQ(store.names().back(), "two-slot-name-0");
  store.expect_sound();
}

// A store made over a larger hidden area than the drive now has: nothing is
// written past the area's end; what lies there cannot be deleted or moved.
TEST(StoreBounds, NothingIsWrittenPastAHiddenAreaThatShrank) {
  StoreOnArea store(1000);  // D = 63
  ASSERT_EQ(store.put_sectors("a", 10), 0u);
  ASSERT_EQ(store.put_sectors("far", 30), 0u);  // data-region sectors 10..39
  // Only 20 data-region sectors remain, while the header in sector 0 still describes the larger
  // store.
  constexpr uint32_t kEnd = 63 + 20;
  store.area.shownCapacity = kEnd;
  store.area.requests.clear();
  ufdk::testing::TraceCapture trace;
  EXPECT_EQ(store.put_sectors("b", 15), kNoSpace);
  EXPECT_TRUE(trace.contains("WriteDatatoHidden: Disk is full\n"));
  // "far" covers hidden-area sectors 73 to 102, beyond the new end at 83, so it cannot be erased
  // in full and the delete is refused.
  EXPECT_EQ(store.remove("far"), TARVEX_ERROR_WRITE_FAIL);
  // "a" ends at sector 72, inside what remains, so its delete goes through and leaves a gap in
  // front of "far".
  ASSERT_EQ(store.remove("a"), 0u);
  EXPECT_NE(store.put_sectors("c", 5), 0u);  // compaction would move "far"
  for (const auto& w : store.area.writes()) EXPECT_LE(w.first + w.count, kEnd) << w.first;
  // The file must be whole after the refused delete and the refused compaction; reading it still
  // works.
  EXPECT_EQ(store.get("far"), pattern(30 * 512, 1));
}

TEST(StoreLookup, NamesThatDifferOnlyLateOrInLengthAreTold) {
  StoreOnArea store(1000);
  // With 40 bytes the names take two slots and agree in the whole first one. The 41-byte names
  // differ only in the last byte of the second slot, and the base itself only by its length.
  const std::string base(40, 'q');
  const std::vector<std::string> names = {base + "1", base + "2", base, "q"};
  for (const std::string& name : names)
    ASSERT_EQ(store.put(name, {static_cast<uint8_t>(name.size())}), 0u);
  for (const std::string& name : names)
    EXPECT_EQ(store.get(name), std::vector<uint8_t>{static_cast<uint8_t>(name.size())}) << name;
  EXPECT_FALSE(store.get(base + "3"));
  EXPECT_FALSE(store.get(std::string(39, 'q')));
}

TEST(StoreRead, ReadOutGivesExactBytesAndStepsAfterFullChunks) {
  StoreOnArea store(4096);
  const auto small = pattern(1000, 1);
  const auto big = pattern(3000 * 512, 2);
  ASSERT_EQ(store.put("small", small), 0u);
  ASSERT_EQ(store.put("big", big), 0u);
  RecordingSink window;
  EXPECT_EQ(store.get("small", &window), small);
  EXPECT_TRUE(window.posted.empty());
  EXPECT_EQ(store.get("big", &window), big);
  // Unlike writes, the first read chunk is a full 2048 sectors: 20480 / 3000 gives step 6. The
  // shorter last chunk posts nothing, so a reader never sees step 10.
  EXPECT_EQ(window.posted, (Messages{{WM_HIDDEN_READ_STEP + 6, 0, 0}, {WM_HIDDEN_PROGRESS, 6, 0}}));

  std::vector<uint8_t> out;
  EXPECT_EQ(ReadHiddenFile(
                store.area, [&] { return std::make_unique<MemorySink>(out); }, "none", nullptr),
            static_cast<uint32_t>(TARVEX_ERROR_NOT_FOUND));
  EXPECT_EQ(ReadHiddenFile(store.area, "/nonexistent/dir/target", "small", nullptr),
            static_cast<uint32_t>(TARVEX_ERROR_OPEN_FILE));
}

TEST(StoreDelete, StepsAreTakenBeforeEachChunk) {
  StoreOnArea store(4096);
  ASSERT_EQ(store.put_sectors("small", 100), 0u);
  ASSERT_EQ(store.put_sectors("big", 3000), 0u);
  RecordingSink window;
  ASSERT_EQ(store.remove("small", &window), 0u);
  // 100 sectors go in one chunk, whose step of 0 is not posted.
  EXPECT_TRUE(window.posted.empty());
  ASSERT_EQ(store.remove("big", &window), 0u);
  // 3000 sectors from hidden-area sector 356: chunks of 2048 (cut to 64-sector ends) and the rest.
  EXPECT_EQ(window.posted,
            (Messages{{WM_HIDDEN_ERASE_STEP + 6, 0, 0}, {WM_HIDDEN_PROGRESS, 6, 0}}));
  EXPECT_EQ(store.remove("big"), static_cast<uint32_t>(TARVEX_ERROR_NOT_FOUND));
  EXPECT_TRUE(store.names().empty());
  const HiddenStoreHeader h = store.header();
  EXPECT_EQ(h.UsedSectors, 0u);
  EXPECT_EQ(h.AllocatedSectors, 3100u);
}

TEST(StoreList, NamesBackToBackIntoBuffersOfEverySize) {
  StoreOnArea store(1000);
  std::vector<uint8_t> buffer(32, 0xAA);
  // A store without files is reported as not found, not as an empty success.
  EXPECT_EQ(ListHiddenFiles(store.area, buffer), static_cast<uint32_t>(TARVEX_ERROR_NOT_FOUND));
  ASSERT_EQ(store.put("a.txt", {1}), 0u);
  ASSERT_EQ(store.put("gone", {1}), 0u);
  ASSERT_EQ(store.put("notes.doc", {1}), 0u);
  ASSERT_EQ(store.remove("gone"), 0u);

  ASSERT_EQ(ListHiddenFiles(store.area, buffer), 0u);
  // The explicit length is needed because the literal contains NULs: 6 bytes for the first name
  // and 10 for the second.
  const std::string expected("a.txt\0notes.doc\0", 16);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 16), expected);
  EXPECT_TRUE(
      std::all_of(buffer.begin() + 16, buffer.end() - 1, [](uint8_t b) { return b == 0xAA; }));
  // The buffer's last byte is set to 0 even when the names end long before it; the bytes in
  // between are left alone.
  EXPECT_EQ(buffer.back(), 0);

  // After the 6 bytes of "a.txt" only 4 remain, so the second name is left out whole, not cut, and
  // the call still succeeds.
  std::vector<uint8_t> firstOnly(10, 0xAA);
  ASSERT_EQ(ListHiddenFiles(store.area, firstOnly), 0u);
  EXPECT_EQ(std::string(firstOnly.begin(), firstOnly.begin() + 6), std::string("a.txt\0", 6));
  EXPECT_EQ(firstOnly[6], 0xAA);
  EXPECT_EQ(firstOnly[9], 0);

  std::vector<uint8_t> tooSmall(5, 0xAA);
  // When not even the first name fits with its NUL, the answer is the same as for an empty store
  // and the buffer stays as it was.
  EXPECT_EQ(ListHiddenFiles(store.area, tooSmall), static_cast<uint32_t>(TARVEX_ERROR_NOT_FOUND));
  EXPECT_EQ(tooSmall[4], 0xAA);
}

TEST(StoreSize, SectorsOrTheLookupCode) {
  StoreOnArea store(1000);
  ASSERT_EQ(store.put("f", pattern(513, 1)), 0u);
  uint32_t sectors = 0;
  EXPECT_EQ(GetHiddenFileSectors(store.area, "f", sectors), 0);
  // 513 bytes spill one byte into a second sector, so the size is rounded up.
  EXPECT_EQ(sectors, 2u);
  EXPECT_EQ(GetHiddenFileSectors(store.area, "missing", sectors), TARVEX_ERROR_NOT_FOUND);
}

TEST(StoreProtection, WritersLiftProtectionReadersDoNot) {
  StoreOnArea store(1000);
  store.area.protectedNow = true;
  ASSERT_EQ(store.names().size(), 0u);
  EXPECT_FALSE(store.get("x"));
  EXPECT_EQ(store.area.lifts, 0);
  ASSERT_EQ(store.put("x", {1}), 0u);
  EXPECT_EQ(store.area.lifts, 1);
  // The write left the area unprotected, so protection is set again to show that a delete lifts it
  // too.
  store.area.protectedNow = true;
  ASSERT_EQ(store.remove("x"), 0u);
  EXPECT_EQ(store.area.lifts, 2);
}

}  // namespace
}  // namespace ufdk::hiddenstore::testing
