// The configuration block through the page commands and through raw flash.
#include "controller/ublock.h"

#include <gtest/gtest.h>

#include "common/process_state.h"
#include "controller/flash_geometry.h"
#include "support/fake_controller.h"
#include "support/trace_capture.h"
#include "transport/commands.h"

namespace ufdk::controller {
namespace {

using testing::FakeController;
using testing::Sector;

struct IndexCase {
  uint8_t unit;
  uint8_t index;
  uint8_t sent;  // CDB byte 5 of the page command; on flash, sent % 4 picks the sector
};
const IndexCase kIndexCases[] = {{16, 0, 16}, {1, 0, 1}, {16, 2, 2}, {1, 2, 2}};

TEST(UBlockPageCommands, ResolveIndexZeroToUBlockUnit) {
  for (const auto& c : kIndexCases) {
    FakeController fake(testing::kFwTv7122);
    UBlockUnit() = c.unit;
    fake.ublock[c.sent].fill(0x3C);
    auto handle = fake.handle();
    Sector buffer{};
    ASSERT_TRUE(ReadUBlock(handle, buffer, c.index));
    EXPECT_EQ(buffer[0], 0x3C);
    buffer[0] = 0x4D;
    ASSERT_TRUE(WriteUBlock(handle, buffer, c.index));
    EXPECT_EQ(fake.ublock[c.sent][0], 0x4D);
    const auto reads = fake.requests(0xD4), writes = fake.requests(0xD3);
    ASSERT_EQ(reads.size(), 1u);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(reads[0].cdb[5], c.sent);
    EXPECT_EQ(writes[0].cdb[5], c.sent);
  }
}

TEST(UBlockPageCommands, FailureIsZeroWithTheCommandLine) {
  auto script = std::make_shared<testing::Script>();
  script->on(0xD4, testing::answer_failure(21));
  testing::TraceCapture trace;
  auto handle = testing::scripted_handle(script);
  Sector buffer{};
  EXPECT_FALSE(ReadUBlock(handle, buffer, 0));
  EXPECT_TRUE(trace.contains("ReadUBlock: SPTD fail, code:21\n"));
}

// A drive opened for a call (OpenUsb) keeps a configuration sector from its
// second read on; every command that may change the device, but a data
// write, makes the next read ask again, and a failed read is not kept.
TEST(UBlockMemo, ACallKeepsASectorFromItsSecondReadUntilItMayHaveChanged) {
  FakeController fake(testing::kFwTv7122);
  FWVersion() = testing::kFwTv7122;
  UBlockUnit() = 16;
  fake.ublock[16].fill(0x11);
  fake.ublock[2].fill(0x22);
  auto handle = fake.handle();
  handle.remember_ublock_sectors();
  auto reads = [&] { return fake.requests(0xD4).size(); };
  auto first_byte = [&](uint8_t index) {
    Sector s{};
    return ReadUBlock(handle, s, index) ? int{s[0]} : -1;
  };

  EXPECT_EQ(first_byte(0), 0x11);
  EXPECT_EQ(first_byte(2), 0x22);
  EXPECT_EQ(reads(), 2u);
  EXPECT_EQ(first_byte(0), 0x11);
  EXPECT_EQ(first_byte(2), 0x22);
  EXPECT_EQ(reads(), 4u) << "the second reads are kept";
  EXPECT_EQ(first_byte(0), 0x11);
  EXPECT_EQ(first_byte(2), 0x22);
  EXPECT_EQ(reads(), 4u);

  Sector data{};
  ASSERT_TRUE(transport::USBWriteData(handle, data, 0, 1));
  EXPECT_EQ(first_byte(0), 0x11);
  EXPECT_EQ(reads(), 4u) << "a data write reaches no configuration sector";

  Sector changed{};
  changed.fill(0x33);
  ASSERT_TRUE(WriteUBlock(handle, changed, 0));
  EXPECT_EQ(first_byte(0), 0x33);
  EXPECT_EQ(first_byte(2), 0x22);
  EXPECT_EQ(reads(), 6u) << "the write forgets both sectors";

  ASSERT_TRUE(transport::WriteMemory(handle, 0x0100, 1));
  fake.ublock[16].fill(0x44);  // what the controller may do on such a command
  EXPECT_EQ(first_byte(0), 0x44);
  EXPECT_EQ(first_byte(0), 0x44);
  EXPECT_EQ(reads(), 7u);

  ASSERT_TRUE(transport::WriteMemory(handle, 0x0100, 1));
  // The memory read of IsUSB1, then the page command, which fails.
  fake.script->fail_request(fake.script->requests().size() + 2, 31);
  EXPECT_EQ(first_byte(2), -1);
  EXPECT_EQ(first_byte(2), 0x22);
  EXPECT_EQ(first_byte(2), 0x22);
  EXPECT_EQ(reads(), 9u);

  // Handles not opened for a call keep nothing.
  auto plain = fake.handle();
  Sector s{};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ReadUBlock(plain, s, 0));
  EXPECT_EQ(reads(), 12u);
}

TEST(IsUSB1, ReadsTheFamilysAddressAndOnlyBit4OfByte14) {
  struct Case {
    uint32_t fw;
    uint16_t address;
  };
  for (const Case c : {Case{testing::kFwTv7126, 0x8000}, Case{testing::kFwTv7122, 0x4000},
                       Case{testing::kFwTv7140aa, 0x4000}, Case{testing::kFwTv7101, 0x4000}}) {
    FakeController fake(c.fw);
    FWVersion() = c.fw;
    auto handle = fake.handle();
    fake.memory[c.address + 14] = 0xEF;             // every bit but 4
    fake.memory[(c.address ^ 0xC000) + 14] = 0x10;  // the other family's address
    EXPECT_FALSE(IsUSB1(handle));
    fake.memory[c.address + 14] = 0x10;
    EXPECT_TRUE(IsUSB1(handle));
    const auto reads = fake.requests(0xC0);
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(load_be16(reads.back().cdb, 2), c.address);
  }
}

FlashGeometry geometry(uint8_t g18, uint8_t g19, uint8_t g20, uint8_t g21, uint8_t g24,
                       uint8_t g31) {
  FlashGeometry g;
  g.u0 = 1;
  g.alternateBlock = 2;
  g.g18 = g18, g.g19 = g19, g.g20 = g20, g.g21 = g21, g.g24 = g24, g.g31 = g31;
  return g;
}

// The select shift is g18 + g19 + g20 + g21, one lower with g31 bit 5, also
// when g21 is 0 (and a shift of -1 goes one to the left).
TEST(FlashGeometry, PageSelectFollowsTheExponentsAndG31Bit5) {
  struct Case {
    uint8_t g18, g19, g20, g21, g31, index, select;
  };
  for (const Case& c :
       {Case{0, 0, 1, 1, 0, 16, 4}, Case{0, 0, 1, 1, 0x20, 16, 8}, Case{0, 0, 1, 0, 0x20, 16, 16},
        Case{0, 1, 1, 0, 0x20, 16, 8}, Case{0, 0, 0, 0, 0x20, 16, 32}, Case{0, 0, 0, 0, 0, 2, 2},
        Case{1, 2, 2, 2, 0x20, 16, 0}}) {
    EXPECT_EQ(geometry(c.g18, c.g19, c.g20, c.g21, 6, c.g31).page_select(c.index), c.select)
        << int(c.g18) << int(c.g19) << int(c.g20) << int(c.g21) << " g31 " << int(c.g31);
  }
}

// Pages of any size a bounded page image carries are taken; only a page that
// would not hold the picked sector, a page image past 16 MiB, a block whose
// scan would not end soon, or sums that cannot be shifted, are refused.
TEST(FlashGeometry, OnlyWhatCannotBeCarriedIsRefused) {
  EXPECT_TRUE(geometry(0, 0, 0, 0, 6, 0).plausible());   // 1 sector a page
  EXPECT_TRUE(geometry(0, 7, 1, 1, 6, 0).plausible());   // 512
  EXPECT_TRUE(geometry(0, 13, 1, 1, 0, 0).plausible());  // 2^15: a 16 MiB page image
  EXPECT_FALSE(geometry(0, 14, 1, 1, 0, 0).plausible());
  EXPECT_TRUE(geometry(0, 0, 1, 1, 12, 0).plausible());  // 4096 pages a block
  EXPECT_FALSE(geometry(0, 0, 1, 1, 13, 0).plausible());
  EXPECT_FALSE(geometry(0, 0, 1, 1, 30, 0).plausible());
  const FlashGeometry two = geometry(0, 0, 1, 0, 6, 0);
  EXPECT_TRUE(two.holds_sector(0) && two.holds_sector(1));
  EXPECT_FALSE(two.holds_sector(2));
}

// 4 sectors a page (2^(1+1)), 8 pages a block (2^3): 32 sectors a block.
class FlashPath : public ::testing::Test {
 protected:
  static constexpr uint16_t kBlock = 5, kAlternate = 9;
  FlashPath() {
    FWVersion() = testing::kFwTv7122;
    UBlockUnit() = 1;
    fake.use_flash(kBlock, kAlternate, 1, 1, 0, 0, 3);
  }
  void program_pages(uint32_t count) {
    for (uint32_t p = 0; p < count; ++p) fake.program_page(kBlock, p, static_cast<uint8_t>(p * 16));
  }
  uint32_t sector_of(uint16_t block, uint32_t page, uint32_t k) const {
    return block * 32u + page * 4u + k;
  }
  FakeController fake{testing::kFwTv7122};
  transport::DeviceHandle handle = fake.handle();
};

TEST_F(FlashPath, ReadGivesTheSectorOfTheLastWrittenPage) {
  program_pages(6);  // pages 0..5 written, 6 erased
  for (const auto& c : kIndexCases) {
    UBlockUnit() = c.unit;
    fake.script->clear();
    Sector buffer{};
    ASSERT_TRUE(ReadUBlock(handle, buffer, c.index));
    const uint32_t k = c.sent % 4;
    EXPECT_EQ(buffer[0], 5 * 16 + k) << int(c.unit) << "/" << int(c.index);
    // Pages 0..6 scanned at u0 * dwTmp + dwTmp2 * i + bOffset; the scan stops at 6.
    const auto reads = fake.requests(0xC4);
    ASSERT_EQ(reads.size(), 7u);
    for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(load_be32(reads[i].cdb, 2), sector_of(kBlock, i, k));
    EXPECT_EQ(load_be32(fake.requests(0xCE).back().cdb, 2), kBlock * 8u + 6);
  }
}

TEST_F(FlashPath, ReadFailsWhenPageZeroIsErased) {
  Sector buffer{};
  EXPECT_FALSE(ReadUBlock(handle, buffer, 0));
}

TEST_F(FlashPath, GeometryReadFailureAndImplausibleGeometryRefuse) {
  testing::TraceCapture trace;
  program_pages(1);
  Sector buffer{};
  fake.memory[0x7000 + 18] = 0;
  fake.memory[0x7000 + 19] = 1;  // 2 sectors a page cannot hold sector 2 or 3
  EXPECT_FALSE(ReadUBlock(handle, buffer, 2));
  EXPECT_FALSE(WriteUBlock(handle, buffer, 2));
  EXPECT_TRUE(fake.requests(0xC3).empty());

  auto script = std::make_shared<testing::Script>();
  script->on(0xC0, [](const testing::RecordedRequest& r, std::span<uint8_t> d) {
    if (load_be16(r.cdb, 2) == 0x4000) d[14] = 0x10;
    return platform::PassThroughStatus{load_be16(r.cdb, 2) != 0x7000, 5};
  });
  auto failing = testing::scripted_handle(script);
  EXPECT_FALSE(ReadUBlock(failing, buffer, 0));
  EXPECT_TRUE(trace.contains("ReadUBlock: ReadMemory fail\n"));
}

// A drive whose every header read fails never shows an erased page: the scan
// is as long as the block, so a block of 2^20 pages is not believed.
TEST_F(FlashPath, ABlockOfImplausiblyManyPagesIsRefusedBeforeAnyScan) {
  testing::TraceCapture trace;
  program_pages(1);
  fake.fail(0xCE, -1, 1 << 30);
  Sector buffer{};
  fake.memory[0x7000 + 24] = 20;
  EXPECT_FALSE(ReadUBlock(handle, buffer, 0));
  EXPECT_FALSE(WriteUBlock(handle, buffer, 0));
  EXPECT_TRUE(fake.requests(0xCE).empty());
  EXPECT_TRUE(trace.contains("ReadUBlock: flash geometry out of range\n"));

  fake.memory[0x7000 + 24] = 12;  // 4096 pages: scanned to the end, and no further
  EXPECT_TRUE(ReadUBlock(handle, buffer, 0));
  EXPECT_EQ(fake.requests(0xCE).size(), 4096u);
}

// An erase takes one command per unit and step: a geometry whose erase would
// need millions of them (or unit numbers past their CDB byte) is not believed.
TEST_F(FlashPath, AGeometryWhoseEraseTakesTooManyCommandsIsRefused) {
  program_pages(8);  // a full block: the write moves to the alternate block and erases
  Sector buffer{};
  for (const auto& [g18, g19] : {std::pair{9, 1}, std::pair{8, 7}}) {
    fake.memory[0x7000 + 18] = static_cast<uint8_t>(g18);
    fake.memory[0x7000 + 19] = static_cast<uint8_t>(g19);
    fake.script->clear();
    EXPECT_FALSE(WriteUBlock(handle, buffer, 0)) << g18 << "/" << g19;
    EXPECT_TRUE(fake.requests(0xC5).empty());
  }
}

TEST_F(FlashPath, WriteGoesToTheNextPageAndKeepsTheOtherSectors) {
  program_pages(6);
  Sector update;
  update.fill(0xA7);
  ASSERT_TRUE(WriteUBlock(handle, update, 0));  // UBlockUnit 1: sector 1 of the page
  EXPECT_EQ(fake.flash_sector(sector_of(kBlock, 6, 0))[0], 5 * 16 + 0);
  EXPECT_EQ(fake.flash_sector(sector_of(kBlock, 6, 1))[0], 0xA7);
  EXPECT_EQ(fake.flash_sector(sector_of(kBlock, 6, 2))[0], 5 * 16 + 2);
  EXPECT_EQ(fake.flash_sector(sector_of(kBlock, 6, 3))[0], 5 * 16 + 3);
  EXPECT_TRUE(fake.requests(0xC5).empty());

  // Page select (index 1 >> 2 = 0) to 0x705F, then 0x705B.
  const auto memoryWrites = fake.requests(0xC1);
  ASSERT_EQ(memoryWrites.size(), 2u);
  EXPECT_EQ(load_be16(memoryWrites[0].cdb, 2), 0x705F);
  EXPECT_EQ(load_be16(memoryWrites[1].cdb, 2), 0x705B);

  Sector back{};
  ASSERT_TRUE(ReadUBlock(handle, back, 0));
  EXPECT_EQ(back, update);
}

TEST_F(FlashPath, PageSelectValueFollowsTheGeometryAndG31Bit5) {
  program_pages(1);
  UBlockUnit() = 16;
  Sector update{};
  ASSERT_TRUE(WriteUBlock(handle, update, 0));
  EXPECT_EQ(fake.requests(0xC1)[0].cdb[4], 16 >> 2);
  fake.script->clear();
  fake.memory[0x7000 + 21] = 1;     // 8 sectors a page
  fake.memory[0x7000 + 31] = 0x20;  // but the select shift counts g21 one lower
  fake.sectorsPerPage = 8;
  fake.sectorsPerBlock = 64;
  ASSERT_TRUE(WriteUBlock(handle, update, 0));
  EXPECT_EQ(fake.requests(0xC1)[0].cdb[4], 16 >> 2);
}

TEST_F(FlashPath, LastPageWrittenMovesToTheAlternateBlock) {
  program_pages(8);
  Sector update;
  update.fill(0x5E);
  ASSERT_TRUE(WriteUBlock(handle, update, 0));
  EXPECT_EQ(fake.flash_sector(sector_of(kAlternate, 0, 1))[0], 0x5E);
  EXPECT_EQ(fake.flash_sector(sector_of(kAlternate, 0, 0))[0], 7 * 16);
  // Block numbers swapped at 0x01C4..0x01C7.
  EXPECT_EQ(load_be16(fake.memory, 0x01C4), kAlternate);
  EXPECT_EQ(load_be16(fake.memory, 0x01C6), kBlock);
  // The old block erased: 2^g18 units by steps 0, 4, ... below 4 sectors a page.
  const auto erases = fake.requests(0xC5);
  ASSERT_EQ(erases.size(), 2u);
  for (uint8_t unit = 0; unit < 2; ++unit) {
    EXPECT_EQ(load_be16(erases[unit].cdb, 4), kBlock);
    EXPECT_EQ(erases[unit].cdb[6], unit);
    EXPECT_EQ(erases[unit].cdb[1], 0);
  }
  EXPECT_EQ(fake.flash_sector(sector_of(kBlock, 0, 0))[0], 0xFF);

  Sector back{};
  ASSERT_TRUE(ReadUBlock(handle, back, 0));  // now found in the alternate block
  EXPECT_EQ(back, update);
}

// A block change whose write to the alternate block fails keeps the old
// block: the numbers stay, nothing is erased, and the call fails.
TEST_F(FlashPath, AFailedWriteToTheAlternateBlockKeepsTheOldOne) {
  program_pages(8);
  fake.fail(0xC3);
  Sector update;
  update.fill(0x5E);
  EXPECT_FALSE(WriteUBlock(handle, update, 0));
  EXPECT_EQ(load_be16(fake.memory, 0x01C4), kBlock);
  EXPECT_EQ(load_be16(fake.memory, 0x01C6), kAlternate);
  EXPECT_TRUE(fake.requests(0xC5).empty());

  Sector back{};
  ASSERT_TRUE(ReadUBlock(handle, back, 0));
  EXPECT_EQ(back[0], 7 * 16 + 1);
}

TEST_F(FlashPath, ReadBackThatDiffersErasesAndWritesPageZero) {
  program_pages(3);
  fake.corruptRawWrites = 1;
  Sector update;
  update.fill(0x61);
  ASSERT_TRUE(WriteUBlock(handle, update, 0));
  const auto writes = fake.requests(0xC3);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(load_be32(writes[0].cdb, 2), sector_of(kBlock, 3, 0));
  EXPECT_EQ(load_be32(writes[1].cdb, 2), sector_of(kBlock, 0, 0));
  EXPECT_FALSE(fake.requests(0xC5).empty());
  // Page 0 holds the whole image, the page's other sectors included.
  EXPECT_EQ(fake.flash_sector(sector_of(kBlock, 0, 1))[0], 0x61);
  EXPECT_EQ(fake.flash_sector(sector_of(kBlock, 0, 2))[0], 2 * 16 + 2);
}

TEST_F(FlashPath, ReadBackThatKeepsDifferingGivesUp) {
  program_pages(3);
  fake.corruptRawWrites = 100;
  testing::TraceCapture trace;
  Sector update{};
  EXPECT_FALSE(WriteUBlock(handle, update, 0));
  EXPECT_EQ(fake.requests(0xC3).size(), 4u);  // the first write and 3 retries
  EXPECT_TRUE(trace.contains("WriteUBlock: read-back differs\n"));
}

TEST_F(FlashPath, WriteIntoAnEmptyBlockGoesToPageZero) {
  Sector update;
  update.fill(0x11);
  ASSERT_TRUE(WriteUBlock(handle, update, 0));
  const auto writes = fake.requests(0xC3);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(load_be32(writes[0].cdb, 2), sector_of(kBlock, 0, 0));
  EXPECT_EQ(fake.flash_sector(sector_of(kBlock, 0, 0))[0], 0);  // no copy to take it from
}

}  // namespace
}  // namespace ufdk::controller
