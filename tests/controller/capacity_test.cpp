// Area sizes from the block, controller memory and the shown capacity.
#include "controller/capacity.h"

#include <gtest/gtest.h>

#include "common/process_state.h"
#include "controller/ublock_layout.h"
#include "support/fake_controller.h"
#include "support/trace_capture.h"

namespace ufdk::controller {
namespace {

// A fake drive with shortcuts for filling its block. Both helpers write through views into the
// fake's own block, so a change takes effect at the next capacity call. record() dereferences the
// LUN record directly and so suits only the families that have records, with i from 0 to 2.
struct Drive : testing::FamilyDrive {
  using FamilyDrive::FamilyDrive;
  UBlockSector sector() { return UBlockSector(block(), fake.fw); }
  void record(uint8_t i, uint8_t flags, uint32_t start, uint32_t pub, uint32_t priv) {
    const auto r = *sector().lun_record(i);
    r.set_flags(flags);
    r.set_start(start);
    r.set_public_size(pub);
    r.set_private_size(priv);
  }
};

TEST(ReadTotalCapacity, FromTheFamilysMemory) {
  struct Case {
    uint32_t fw;
    uint16_t at;
  };
  // The total is a big-endian 32-bit number whose address depends on the family. The unknown
  // controller below has a value at 0x00AB as well and must still give 0, so no address serves as
  // a default.
  for (const Case c : {Case{testing::kFwTv7140aa, 0x00AB}, Case{testing::kFwTv7140ab, 0x00AB},
                       Case{testing::kFwTv7122, 0x00AB}, Case{testing::kFwTv7126, 0x00B0},
                       Case{testing::kFwTv7101, 0x00DE}}) {
    Drive d(c.fw);
    d.fake.put_be32(c.at, 123456);
    EXPECT_EQ(ReadTotalCapacity(d.handle), 123456u) << std::hex << c.fw;
  }
  Drive unknown(0x12340000);
  unknown.fake.put_be32(0x00AB, 5);
  EXPECT_EQ(ReadTotalCapacity(unknown.handle), 0u);
}

TEST(HiddenCapacity, ByFamilyAndWhereTheCdromSits) {
  Drive aa(testing::kFwTv7140aa);
  // These two families have no field for the hidden size; it is what the other areas leave: 100000
  // - 60000 - 30000 = 10000, and 80000 - 50000 - 20000 = 10000 for the TV7101.
  aa.fake.put_be32(0x00AB, 100000);
  aa.sector().set_public_size(60000);
  aa.sector().set_private_size(30000);
  EXPECT_EQ(_UFDReadHiddenCapacity(aa.handle), 10000u);

  Drive tv7101(testing::kFwTv7101);
  tv7101.fake.put_be32(0x00DE, 80000);
  tv7101.sector().set_public_size(50000);
  tv7101.sector().set_private_size(20000);
  EXPECT_EQ(_UFDReadHiddenCapacity(tv7101.handle), 10000u);

  // TV7122 with LunCount 1 and record 0 flagged CD-ROM: record 0's start.
  Drive single(testing::kFwTv7122);
  single.sector().set_lun_count(1);
  single.record(0, 0x05, 2048, 100, 0);
  single.record(1, 0, 4096, 100, 0);
  EXPECT_EQ(_UFDReadHiddenCapacity(single.handle), 2048u);

  // The hidden area ends where the first area after it starts. With two LUNs and the CD-ROM in
  // record 0 that is record 1's start, 4096; without a CD-ROM it is record 0's, 2048. Flags count
  // as CD-ROM only with both bits of 0x05 set.
  for (uint32_t fw : {testing::kFwTv7122, testing::kFwTv7126, testing::kFwTv7140ab}) {
    Drive d(fw);
    d.sector().set_lun_count(2);
    d.record(0, 0x05, 2048, 100, 0);
    d.record(1, 0, 4096, 100, 0);
    EXPECT_EQ(_UFDReadHiddenCapacity(d.handle), 4096u) << std::hex << fw;
    d.record(0, 0x01, 2048, 100, 0);  // one CD-ROM bit: not the CD-ROM record here
    EXPECT_EQ(_UFDReadHiddenCapacity(d.handle), 2048u) << std::hex << fw;
  }
}

// Public and private sizes past the flash leave no hidden area, not a wrapped one.
TEST(HiddenCapacity, AreasLargerThanTheFlashGiveZero) {
  testing::TraceCapture trace;
  for (const auto& [fw, at] : {std::pair{testing::kFwTv7140aa, uint16_t{0x00AB}},
                               std::pair{testing::kFwTv7101, uint16_t{0x00DE}}}) {
    Drive d(fw);
    d.fake.put_be32(at, 40000);
    d.sector().set_public_size(30000);
    // 30000 + 0xFFFFF000 wraps to 25904 in 32 bits, which would look smaller than the flash and
    // leave 14096 sectors. The next size, 10001, is one sector too many, and a plain subtraction
    // would wrap to 0xFFFFFFFF. 10000 fills the flash exactly, so its zero is a true result.
    d.sector().set_private_size(0xFFFFF000u);
    EXPECT_EQ(_UFDReadHiddenCapacity(d.handle), 0u) << std::hex << fw;
    d.sector().set_private_size(10001);
    EXPECT_EQ(_UFDReadHiddenCapacity(d.handle), 0u) << std::hex << fw;
    d.sector().set_private_size(10000);
    EXPECT_EQ(_UFDReadHiddenCapacity(d.handle), 0u) << std::hex << fw;
  }
  EXPECT_TRUE(trace.contains("_UFDReadHiddenCapacity: areas larger than the flash\n"));
}

TEST(HiddenCapacity, FailedReadsGiveZeroWithTheirLines) {
  testing::TraceCapture trace;
  auto script = std::make_shared<testing::Script>();
  script->on(0xD4, testing::answer_failure(1));
  // scripted_handle comes without a Drive, so the family has to be set through the process state
  // before the call.
  FWVersion() = testing::kFwTv7122;
  auto handle = testing::scripted_handle(script);
  EXPECT_EQ(_UFDReadHiddenCapacity(handle), 0u);
  EXPECT_TRUE(trace.contains("_UFDReadHiddenCapacity: ReadUBlock fail\n"));

  auto memoryFails = std::make_shared<testing::Script>();
  memoryFails->on(0xC0, [](const testing::RecordedRequest& r, std::span<uint8_t>) {
    // Only the memory read at 0x00A0, the one that covers the total at 0x00AB, reports failure.
    // Other 0xC0 requests succeed, so the call gets past its earlier steps and fails at the memory
    // read.
    return platform::PassThroughStatus{load_be16(r.cdb, 2) != 0x00A0, 1};
  });
  FWVersion() = testing::kFwTv7140aa;
  auto bare = testing::scripted_handle(memoryFails);
  EXPECT_EQ(_UFDReadHiddenCapacity(bare), 0u);
  EXPECT_TRUE(trace.contains("_UFDReadHiddenCapacity: ReadMemory fail\n"));
}

TEST(LunCapacities, CdromAndDataLunsFromTheRecords) {
  for (uint32_t fw : {testing::kFwTv7122, testing::kFwTv7126, testing::kFwTv7140ab}) {
    Drive d(fw);
    // With the CD-ROM in record 0 the data LUNs move up by one record: LUN 0 is record 1, 300 +
    // 200 = 500, and LUN 1 is record 2, 50 + 40 = 90. Once record 0 no longer counts as CD-ROM,
    // LUN 0 is record 0 with 640 and LUN 1 is record 1 with 500.
    d.sector().set_lun_count(3);
    d.record(0, 0x05, 1000, 640, 0);
    d.record(1, 0, 2000, 300, 200);
    d.record(2, 0, 3000, 50, 40);
    EXPECT_EQ(ReadCDROMCapacity(d.handle), 640u);
    EXPECT_EQ(ReadLUN0Capacity(d.handle), 500u);
    EXPECT_EQ(_UFD_ReadLUN1Capacity(d.handle), 90u);

    d.record(0, 0x01, 1000, 640, 0);  // flagged 0x01 only: no CD-ROM here
    EXPECT_EQ(ReadCDROMCapacity(d.handle), 0u);
    EXPECT_EQ(ReadLUN0Capacity(d.handle), 640u);
    EXPECT_EQ(_UFD_ReadLUN1Capacity(d.handle), 500u);
  }
  Drive laterCdrom(testing::kFwTv7122);
  // The CD-ROM is found in a later record too, and bits beyond 0x05 do not matter: 0x85 still
  // counts.
  laterCdrom.record(2, 0x85, 0, 77, 0);
  EXPECT_EQ(ReadCDROMCapacity(laterCdrom.handle), 77u);

  for (uint32_t fw : {testing::kFwTv7140aa, testing::kFwTv7101}) {
    Drive d(fw);
    // Every byte is 0x05, so wherever a flags byte were looked for, it would read as a CD-ROM.
    // These families have no LUN records and must answer 0 all the same.
    d.fake.main_sector(UBlockUnit()).fill(0x05);
    EXPECT_EQ(ReadCDROMCapacity(d.handle), 0u);
    EXPECT_EQ(_UFD_ReadLUN1Capacity(d.handle), 0u);
  }
}

TEST(PublicPrivateCapacity, PublicShownAnswersTheVisibleCapacityForAnyLun) {
  Drive d(testing::kFwTv7122);
  d.fake.visibleCapacity = 4321;
  // Sizes in memory lie 14 bytes apart: LUN 0 at 0x0112, LUN 1 at 0x0120. They belong to the area
  // that is not shown, which is why 999 is the answer for LUN 1's private size below and not for
  // its public one.
  d.fake.put_be32(0x0100 + 18 + 14, 999);  // LUN 1's size in memory is not asked
  EXPECT_EQ(ReadPublicCapacity(d.handle, 1), 4321u);
  // The private size of a LUN not shown comes from memory.
  d.fake.put_be32(0x0100 + 18, 555);
  EXPECT_EQ(ReadPrivateCapacity(d.handle, 0), 555u);
  EXPECT_EQ(ReadPrivateCapacity(d.handle, 1), 999u);
}

TEST(PublicPrivateCapacity, PrivateShownSourcesByFamily) {
  struct Case {
    uint32_t fw;
    uint16_t lun1At;  // the other area's size of LUN 1
  };
  for (const Case c :
       {Case{testing::kFwTv7140ab, 0x0150 + 18 + 14}, Case{testing::kFwTv7122, 0x0100 + 18 + 14},
        Case{testing::kFwTv7126, 0x0100 + 18 + 14}}) {
    Drive d(c.fw);
    d.fake.lunStatus[1] = 1;
    // With the private area shown the sources change places: LUN 1's private size is the visible
    // capacity, 800, and its public size comes from memory, 3000. LUN 0 is not the LUN shown, so
    // its private size is still read from memory, 14 bytes before LUN 1's.
    d.fake.lunStatus[2] = 0x10;  // private area of LUN 1 shown
    d.fake.visibleCapacity = 800;
    d.fake.put_be32(c.lun1At, 3000);
    EXPECT_EQ(ReadPublicCapacity(d.handle, 1), 3000u);
    EXPECT_EQ(ReadPrivateCapacity(d.handle, 1), 800u);
    d.fake.put_be32(c.lun1At - 14, 1234);
    EXPECT_EQ(ReadPrivateCapacity(d.handle, 0), 1234u);  // LUN 0 not shown: memory
  }
}

TEST(PublicPrivateCapacity, Tv7140aaAndTv7101) {
  Drive aa(testing::kFwTv7140aa);
  aa.sector().set_public_size(5000);
  aa.fake.visibleCapacity = 5000;  // public shown
  // Memory at 0x0191 holds the size of the area not shown. It is 2500 while the public area is
  // visible and has to be changed to 5000 when the private one is. The LUN's capacity is the sum
  // of both, 5000 + 2500.
  aa.fake.put_be32(0x0191, 2500);
  EXPECT_EQ(ReadPublicCapacity(aa.handle, 0), 5000u);
  EXPECT_EQ(ReadPrivateCapacity(aa.handle, 0), 2500u);
  EXPECT_EQ(ReadLUN0Capacity(aa.handle), 7500u);
  aa.fake.visibleCapacity = 2500;  // private shown
  aa.fake.put_be32(0x0191, 5000);
  EXPECT_EQ(ReadPublicCapacity(aa.handle, 0), 5000u);
  EXPECT_EQ(ReadPrivateCapacity(aa.handle, 0), 2500u);

  Drive tv7101(testing::kFwTv7101);
  tv7101.sector().set_public_size(6000);
  tv7101.sector().set_private_size(3000);
  tv7101.fake.visibleCapacity = 6000;
  EXPECT_EQ(ReadPrivateCapacity(tv7101.handle, 0), 3000u);
  // The TV7101 tells which area is shown by this byte, not by comparing sizes as chip AA does. The
  // size of the area not shown comes from the block: first the private 3000, then the public 6000.
  tv7101.fake.memory[0x004D] = 1;
  tv7101.fake.visibleCapacity = 3000;
  EXPECT_EQ(ReadPublicCapacity(tv7101.handle, 0), 6000u);
  EXPECT_EQ(ReadPrivateCapacity(tv7101.handle, 0), 3000u);
}

TEST(PublicPrivateCapacity, AnIndexPastTheLunsReadsNothingOutOfRange) {
  Drive d(testing::kFwTv7122);
  // The private area is marked as shown, so the public size would be looked up by LUN index. 3 is
  // the first index past the three LUNs; it and 0xFF must give 0.
  d.fake.lunStatus[2] = 0x10;
  d.fake.lunStatus[1] = 0;
  EXPECT_EQ(ReadPublicCapacity(d.handle, 0xFF), 0u);
  EXPECT_EQ(ReadPrivateCapacity(d.handle, 3), 0u);
}

}  // namespace
}  // namespace ufdk::controller
