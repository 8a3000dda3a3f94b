// Status queries per family and the write-protect toggle.
#include "controller/status.h"

#include <gtest/gtest.h>

#include "common/process_state.h"
#include "controller/ublock.h"
#include "controller/ublock_layout.h"
#include "support/fake_controller.h"
#include "support/trace_capture.h"
#include "transport/commands.h"

namespace ufdk::controller {
namespace {

// A drive of one family with its block at the family's unit.
struct Drive : testing::FamilyDrive {
  using FamilyDrive::FamilyDrive;
  // The view is built anew on each call with the firmware the fake has at that moment. Setters
  // called on it change the fake's block directly, so a test can prepare a field and later read
  // what the code under test stored.
  UBlockSector sector() { return UBlockSector(block(), fake.fw); }
};

TEST(GetActiveLun, ByFamilyAndRefreshesFWVersion) {
  struct Case {
    uint32_t fw;
    uint8_t lun;
  };
  for (const Case c :
       {Case{testing::kFwTv7140aa, 0}, Case{testing::kFwTv7101, 0}, Case{testing::kFwTv7140ab, 2},
        Case{testing::kFwTv7122, 2}, Case{testing::kFwTv7126, 2}, Case{0x12340000, kUnknownLun}}) {
    Drive d(c.fw);
    // The status answer names LUN 2 for every case. TV7140AA and TV7101 still give 0, which shows
    // that their result does not come from this byte.
    d.fake.lunStatus[1] = 2;
    // The version is state shared by the whole process. Zeroing it first proves that the call
    // itself stores the drive's version again.
    FWVersion() = 0;
    EXPECT_EQ(GetActiveLun(d.handle), c.lun) << std::hex << c.fw;
    EXPECT_EQ(FWVersion(), c.fw);
  }
  Drive d(testing::kFwTv7122);
  d.fake.script->on(0xD8, 0x02, testing::answer_failure(1));
  // The firmware read succeeds here, so the unknown LUN can only come from the failing 0xD8/0x02
  // status query.
  auto script = std::make_shared<testing::Script>();
  script->on(0xCA, testing::answer_bytes({0x28, 0x06, 0x02, 0x00}));
  script->on(0xD8, 0x02, testing::answer_failure(1));
  auto failing = testing::scripted_handle(script);
  EXPECT_EQ(GetActiveLun(failing), kUnknownLun);

  // A LUN number no record has is no LUN at all.
  for (const uint8_t shown : {uint8_t{3}, uint8_t{0xFE}}) {
    Drive hostile(testing::kFwTv7122);
    hostile.fake.lunStatus[1] = shown;
    EXPECT_EQ(GetActiveLun(hostile.handle), kUnknownLun) << int(shown);
  }
}

TEST(IsPrivateArea, ByFamily) {
  for (uint32_t fw : {testing::kFwTv7140ab, testing::kFwTv7122, testing::kFwTv7126}) {
    Drive d(fw);
    // 0xEF sets every bit except bit 4 and 0x10 sets only bit 4, so the pair proves that no other
    // bit of the status byte counts.
    d.fake.lunStatus[2] = 0xEF;
    EXPECT_FALSE(IsPrivateArea(d.handle));
    d.fake.lunStatus[2] = 0x10;
    EXPECT_TRUE(IsPrivateArea(d.handle));
  }
  Drive tv7101(testing::kFwTv7101);
  EXPECT_FALSE(IsPrivateArea(tv7101.handle));
  tv7101.fake.memory[0x004D] = 1;
  EXPECT_TRUE(IsPrivateArea(tv7101.handle));
  // CDB bytes 2 and 3 carry the address big-endian. The read starts at 0x0040, so the flag at
  // 0x004D is byte 13 of the answer.
  EXPECT_EQ(load_be16(tv7101.fake.requests(0xC0).back().cdb, 2), 0x0040);
}

// This family is judged by comparison: 5000 sectors shown against a public size of 5000 means the
// public area, and any other capacity, such as 700, means the private one.
TEST(IsPrivateArea, Tv7140aaComparesPublicSizeWithTheShownCapacity) {
  Drive d(testing::kFwTv7140aa);
  d.sector().set_public_size(5000);
  d.fake.visibleCapacity = 5000;
  EXPECT_FALSE(IsPrivateArea(d.handle));
  d.fake.visibleCapacity = 700;
  EXPECT_TRUE(IsPrivateArea(d.handle));
  d.fake.visibleCapacity = 0;  // the capacity read fails: not the public size either
  EXPECT_TRUE(IsPrivateArea(d.handle));
}

TEST(IsWriteProtect, ByFamily) {
  for (uint32_t fw : {testing::kFwTv7140ab, testing::kFwTv7122, testing::kFwTv7126}) {
    Drive d(fw);
    // 0x7F is every bit but the top one, so only bit 7 of the status byte may decide.
    d.fake.lunStatus[2] = 0x7F;
    EXPECT_FALSE(IsWriteProtect(d.handle));
    d.fake.lunStatus[2] = 0x80;
    EXPECT_TRUE(IsWriteProtect(d.handle));
  }
  struct Case {
    uint32_t fw;
    uint16_t byte;
  };
  for (const Case c : {Case{testing::kFwTv7140aa, 0x0185}, Case{testing::kFwTv7101, 0x0052}}) {
    Drive d(c.fw);
    EXPECT_FALSE(IsWriteProtect(d.handle));
    // The value 2 rather than 1 shows that a byte other than 1 also counts as protected.
    d.fake.memory[c.byte] = 2;
    EXPECT_TRUE(IsWriteProtect(d.handle));
  }
  testing::TraceCapture trace;
  auto script = std::make_shared<testing::Script>();
  script->on(0xC0, testing::answer_failure(1));
  // The query chooses its command by the stored version, so it is set by hand to lead to the 0xC0
  // memory read that the script lets fail.
  FWVersion() = testing::kFwTv7101;
  auto failing = testing::scripted_handle(script);
  EXPECT_FALSE(IsWriteProtect(failing));
  EXPECT_TRUE(trace.contains("IsWriteProtect: ReadMemory fail\n"));
}

// A query's answer may come back short: the fields read are then zero, never
// what an earlier answer left in the buffer.
TEST(Queries, AShortAnswerReadsAsZeroNotAsTheAnswerBefore) {
  // Each call makes a separate handler with its own counter, so every scripted command gives one
  // answer full of 0xFF and then empty ones.
  const auto full_then_empty = [] {
    return [calls = 0](const testing::RecordedRequest&, std::span<uint8_t> data) mutable {
      if (calls++ == 0) std::fill(data.begin(), data.end(), uint8_t{0xFF});
      // The status reports success even when no byte was filled in, so the caller cannot notice
      // the short answer from the status.
      return platform::PassThroughStatus{true, 0};
    };
  };
  auto script = std::make_shared<testing::Script>();
  script->on(0xCA, full_then_empty());
  script->on(0xC0, full_then_empty());
  script->on(0xD8, 0x02, full_then_empty());
  auto handle = testing::scripted_handle(script);
  FWVersion() = testing::kFwTv7122;
  EXPECT_EQ(transport::ReadFWVersion(handle), 0xFFFFFFFFu);
  EXPECT_EQ(transport::ReadFWVersion(handle), 0u);
  EXPECT_TRUE(IsUSB1(handle));
  EXPECT_FALSE(IsUSB1(handle));
  // For this version the protection comes from the 0xD8/0x02 answer: all ones set bit 7, and the
  // empty answer after it must read as unprotected.
  EXPECT_TRUE(IsWriteProtect(handle));
  EXPECT_FALSE(IsWriteProtect(handle));
}

TEST(IsAESEnable, EngineBitAndTheFirmwareWithoutOne) {
  Drive d(testing::kFwTv7122);
  d.fake.memory[0x0064] = 0xEF;
  EXPECT_FALSE(IsAESEnable(d.handle));
  d.fake.memory[0x0064] = 0x10;
  EXPECT_TRUE(IsAESEnable(d.handle));
  // Clearing drops the requests recorded so far, so the last check sees only what the next call
  // sends.
  d.fake.script->clear();
  // The engine bit is still set in memory, so the false result must come from the version alone,
  // and without a memory read.
  d.fake.fw = 0x28060100;  // bits 8..15 = 1
  EXPECT_FALSE(IsAESEnable(d.handle));
  EXPECT_TRUE(d.fake.requests(0xC0).empty());
}

TEST(IsCDROM, EitherFlagBitCountsAndTheSearchFindsTheFirst) {
  Drive d(testing::kFwTv7122);
  // 0x01 has just bit 0, 0x05 has bits 0 and 2, and the 0x04 further down has just bit 2. One of
  // the two bits is enough here.
  d.sector().lun_record(0)->set_flags(0x01);
  d.sector().lun_record(2)->set_flags(0x05);
  EXPECT_TRUE(IsCDROM(d.handle, 0));
  EXPECT_FALSE(IsCDROM(d.handle, 1));
  EXPECT_TRUE(IsCDROM(d.handle, uint8_t{2}));
  EXPECT_FALSE(IsCDROM(d.handle, kUnknownLun));
  // The start value 9 is no record number, so the 0 found below must have been written by the
  // search.
  uint8_t found = 9;
  EXPECT_TRUE(IsCDROM(d.handle, &found));
  EXPECT_EQ(found, 0);

  Drive ab(testing::kFwTv7140ab);
  ab.sector().lun_record(1)->set_flags(0x04);
  EXPECT_TRUE(IsCDROM(ab.handle, &found));
  EXPECT_EQ(found, 1);

  for (uint32_t fw : {testing::kFwTv7140aa, testing::kFwTv7101}) {
    Drive none(fw);
    // With 0x05 in every byte, a record read at any offset would look like a CD-ROM. These
    // families have no LUN table and must still answer no.
    none.fake.main_sector(UBlockUnit()).fill(0x05);
    EXPECT_FALSE(IsCDROM(none.handle, &found));
    EXPECT_FALSE(IsCDROM(none.handle, uint8_t{0}));
  }
}

TEST(IsPasswordSet, ByFamily) {
  Drive aa(testing::kFwTv7140aa);
  EXPECT_FALSE(IsPasswordSet(aa.handle, 0));
  aa.sector().short_password()[0] = 'p';
  EXPECT_TRUE(IsPasswordSet(aa.handle, 0));

  Drive ab(testing::kFwTv7140ab);
  ab.sector().password_record(1)->password()[0] = 'p';
  // The password sits in record 1 only, so LUN 0 has none: this family pairs LUN and record by the
  // same number.
  EXPECT_FALSE(IsPasswordSet(ab.handle, 0));
  EXPECT_TRUE(IsPasswordSet(ab.handle, 1));

  // TV7126 with record 0 the CD-ROM: LUN 1 and LUN 0 both look at record 0.
  Drive tv7126(testing::kFwTv7126);
  tv7126.sector().lun_record(0)->set_flags(0x05);
  tv7126.sector().password_record(0)->password()[0] = 'p';
  EXPECT_TRUE(IsPasswordSet(tv7126.handle, 1));
  EXPECT_TRUE(IsPasswordSet(tv7126.handle, 0));
  // With the CD-ROM in record 0, LUN 2 looks at password record 1, which is still empty.
  EXPECT_FALSE(IsPasswordSet(tv7126.handle, 2));
}

TEST(IsPasswordSet, Tv7122WithTheEngineReadsTheKeySectorMarker) {
  Drive d(testing::kFwTv7122);
  d.fake.memory[0x0064] = 0x10;
  d.sector().password_record(0)->password()[0] = 'p';  // not what the engine looks at
  EXPECT_FALSE(IsPasswordSet(d.handle, 0));
  KeySector(d.fake.ublock[2]).set_marked(true);
  // One marker in sector 2 stands for the whole drive, so all three LUNs report a password.
  for (uint8_t lun = 0; lun < 3; ++lun) EXPECT_TRUE(IsPasswordSet(d.handle, lun));
}

// Protecting with mode 1 leaves 0 in the block byte and unprotecting leaves 1, while the commands
// sent carry the requested value unchanged.
TEST(SetWriteProtection, Tv7101ModeOneKeepsTheOppositeInTheBlock) {
  Drive d(testing::kFwTv7101);
  ASSERT_TRUE(SetWriteProtection(d.handle, 0, 1, 0));
  EXPECT_EQ(d.sector().write_protect_byte(), 1);
  ASSERT_TRUE(SetWriteProtection(d.handle, 1, 1, 0));
  EXPECT_EQ(d.sector().write_protect_byte(), 0);
  EXPECT_EQ(d.fake.protectCommands, (std::vector<uint8_t>{0, 1}));
}

TEST(SetWriteProtection, ModeZeroByController) {
  Drive aa(testing::kFwTv7140aa);
  ASSERT_TRUE(SetWriteProtection(aa.handle, 1, 0, 0));
  // In mode 0 the byte holds the requested value itself, the reverse of the mode 1 case above.
  EXPECT_EQ(aa.sector().write_protect_byte(), 1);

  for (uint32_t fw : {testing::kFwTv7140ab, testing::kFwTv7122, testing::kFwTv7126}) {
    Drive d(fw);
    d.sector().lun_record(1)->set_flags(0x05);
    ASSERT_TRUE(SetWriteProtection(d.handle, 1, 0, 1));
    // Only bit 7 may change: 0x05 becomes 0x85 and then 0x05 again, so the CD-ROM bits survive the
    // round trip.
    EXPECT_EQ(d.sector().lun_record(1)->flags(), 0x85);
    ASSERT_TRUE(SetWriteProtection(d.handle, 0, 0, 1));
    EXPECT_EQ(d.sector().lun_record(1)->flags(), 0x05);
  }

  Drive tv7101(testing::kFwTv7101);
  ASSERT_TRUE(SetWriteProtection(tv7101.handle, 1, 0, 0));
  // For TV7101 in mode 0 the block is read once with 0xD4, but no 0xD3 page write follows.
  EXPECT_TRUE(tv7101.fake.requests(0xD3).empty());
  EXPECT_EQ(tv7101.fake.requests(0xD4).size(), 1u);
}

// A capacity of 0 makes each poll fail. After ten polls the call still succeeds, because the
// protection command itself went through. With a capacity of 10 the first poll ends the wait.
TEST(SetWriteProtection, WaitsAndPollsTheCapacityAtMostTenTimes) {
  Drive d(testing::kFwTv7122);
  d.fake.visibleCapacity = 0;
  ASSERT_TRUE(SetWriteProtection(d.handle, 1, 1, 0));
  EXPECT_EQ(d.fake.requests(0x25).size(), 10u);
  d.fake.script->clear();
  d.fake.visibleCapacity = 10;
  ASSERT_TRUE(SetWriteProtection(d.handle, 1, 1, 0));
  EXPECT_EQ(d.fake.requests(0x25).size(), 1u);
}

TEST(SetWriteProtection, FailsWhenTheCommandFails) {
  auto script = std::make_shared<testing::Script>();
  script->on(0xD8, 0x0D, testing::answer_failure(2));
  FWVersion() = testing::kFwTv7122;
  auto handle = testing::scripted_handle(script);
  testing::TraceCapture trace;
  EXPECT_FALSE(SetWriteProtection(handle, 0, 0, 0));
  // The failed command is the only request, so neither the block nor the capacity is touched after
  // it.
  EXPECT_EQ(script->requests().size(), 1u);
  EXPECT_TRUE(trace.contains("_SCSI_VENDOR_WriteProtect_0xD8_0x0D: SPTD fail, code:2\n"));
}

}  // namespace
}  // namespace ufdk::controller
