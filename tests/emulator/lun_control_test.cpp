// The LUN the controller serves: what it loaded, the area it shows, its
// protection and its sizes, and how memory follows each change.
#include "drive_fixture.h"

namespace ufdk::emu::test {
namespace {

// An empty address means that the test makes no such check for the family. The size of the area
// not shown is the one field that all rows have.
struct LunCase {
  Family family;
  std::optional<uint16_t> shownSizeAt;  // BE32 in the LUN's memory record
  uint16_t notShownSizeAt;              // BE32
  std::optional<uint16_t> statusByteAt;
  std::optional<uint16_t> writeProtectAt;
  std::optional<uint16_t> privateShownAt;
};

const LunCase kLunCases[] = {
    {Family::TV7140AA, std::nullopt, 0x0191, std::nullopt, 0x0185, std::nullopt},
    {Family::TV7140AB, 0x015E, 0x0162, 0x0158, std::nullopt, std::nullopt},
    {Family::TV7122, 0x010E, 0x0112, 0x0108, std::nullopt, std::nullopt},
    {Family::TV7126, 0x010E, 0x0112, 0x0108, std::nullopt, std::nullopt},
    {Family::TV7101, std::nullopt, 0x005F, std::nullopt, 0x0052, 0x004D},
};

class LunControlTest : public DriveTest, public ::testing::WithParamInterface<LunCase> {
 protected:
  // Public 40000, private 20000 on LUN 0.
  std::shared_ptr<VirtualDrive> sized_drive() {
    // Gives back null when creation failed, so the caller has to check before use. The private
    // size must be set here, as a new drive has none.
    auto d = make(options(GetParam().family));
    if (d) {
      EXPECT_TRUE(none(*d, capacity_in_cdb(40000, 20000)));
    }
    return d;
  }
};

// The command names no area but toggles between the two, so two rounds cover the way there and
// back. In each, capacity, status answer and memory must agree.
TEST_P(LunControlTest, AreaSwitchShowsTheOtherArea) {
  const LunCase& c = GetParam();
  auto d = sized_drive();
  ASSERT_TRUE(d);
  for (const bool privateShown : {true, false}) {
    ASSERT_TRUE(none(*d, switch_area()));
    // The sizes swap roles with each switch: with the private area shown, 20000 is the visible
    // capacity and 40000 goes to the field for the area not shown.
    const uint32_t shown = privateShown ? 20000 : 40000;
    const uint32_t hidden = privateShown ? 40000 : 20000;
    EXPECT_EQ(visible_capacity(*d), shown);
    const uint8_t status = in(*d, lun_status(), 512)->at(2);
    EXPECT_EQ(status & 0x10, privateShown ? 0x10 : 0);
    EXPECT_EQ(memory_be32(*d, c.notShownSizeAt), hidden);
    if (c.shownSizeAt) {
      EXPECT_EQ(memory_be32(*d, *c.shownSizeAt), shown);
    }
    if (c.statusByteAt) {
      // Memory holds the same flag byte that the status command returns, so the whole byte is
      // compared and not just the area bit.
      EXPECT_EQ(d->read_memory(*c.statusByteAt, 1)[0], status);
    }
    if (c.privateShownAt) {
      // Any value other than zero counts as private shown.
      EXPECT_EQ(d->read_memory(*c.privateShownAt, 1)[0] != 0, privateShown);
    }
  }
}

TEST_P(LunControlTest, WriteProtectionRefusesWritesOfTheLun) {
  const LunCase& c = GetParam();
  auto d = make(options(c.family));
  ASSERT_TRUE(d);
  const Bytes data = pattern(1, 9);
  // Protection is set first and lifted second, which also shows that it can be undone.
  for (const uint8_t on : {uint8_t{1}, uint8_t{0}}) {
    ASSERT_TRUE(none(*d, write_protect(on)));
    const uint8_t status = in(*d, lun_status(), 512)->at(2);
    EXPECT_EQ(status & 0x80, on ? 0x80 : 0);
    if (c.writeProtectAt) {
      EXPECT_EQ(d->read_memory(*c.writeProtectAt, 1)[0], on);
    }
    if (c.statusByteAt) {
      EXPECT_EQ(d->read_memory(*c.statusByteAt, 1)[0], status);
    }
    // Sector 100 is in the hidden area on families whose LUN 0 starts at 2048, and the write is
    // refused there as well. Reads go on in both states.
    EXPECT_EQ(out(*d, vendor_write(100, 1), data), !on);
    EXPECT_TRUE(in(*d, vendor_read(100, 1), 512));
  }
}

TEST_P(LunControlTest, ZeroSizedShownAreaReportsNoCapacity) {
  auto d = make(options(GetParam().family));
  ASSERT_TRUE(d);
  ASSERT_TRUE(none(*d, switch_area()));  // the factory private area is empty
  // The answer would have to hold the last LBA, and an empty area has none, so the command fails.
  // The status command still answers, with a size of 0.
  EXPECT_FALSE(in(*d, read_capacity(), 8));
  EXPECT_EQ(ufdk::load_be32(*in(*d, lun_status(), 512), 8), 0u);
}

INSTANTIATE_TEST_SUITE_P(Families, LunControlTest, ::testing::ValuesIn(kLunCases),
                         [](const auto& param) {
                           return std::string(family_name(param.param.family));
                         });

// The CDB has zeros where capacity_in_cdb puts the sizes. They travel as two BE32 values in an
// 8-byte data phase, public first.
TEST_F(DriveTest, CapacityCommandTakesSizesFromDataOnTv7101) {
  auto d = make(options(Family::TV7101));
  ASSERT_TRUE(d);
  Bytes sizes(8);
  ufdk::store_be32(sizes, 0, 30000);
  ufdk::store_be32(sizes, 4, 25000);
  ASSERT_TRUE(out(*d, cdb({0xD8, 0x0A}), sizes));
  EXPECT_EQ(visible_capacity(*d), 30000u);
  EXPECT_EQ(memory_be32(*d, 0x005F), 25000u);
  EXPECT_EQ(d->luns()[0].privateSectors, 25000u);
  // The private area follows the public one, as the library's PrivateStart says.
  d->write_flash(30000, pattern(1, 4));
  ASSERT_TRUE(none(*d, switch_area()));
  // Host address 0 of the private area must reach flash sector 30000, right behind the 30000
  // public sectors that start at 0.
  EXPECT_EQ(in(*d, read10(0, 1), 512), pattern(1, 4));
}

// A block written with a new layout and identity is served only after reload.
TEST_F(DriveTest, ReloadTakesTheStoredBlock) {
  auto d = make(options(Family::TV7122));
  ASSERT_TRUE(d);
  // Starts from the factory block, so fields not touched below keep valid values.
  Bytes block = d->read_ublock_sector(0);
  // Two LUNs, so the second 13-byte record, at 60 + 13 = 73, counts too. Record fields are the
  // flag byte, then BE32 start, public size and private size at offsets 1, 5 and 9.
  block[59] = 2;
  ufdk::store_be32(block, 60 + 1, 2048);
  ufdk::store_be32(block, 60 + 5, 30000);
  ufdk::store_be32(block, 60 + 9, 1000);
  block[73] = 0x80;
  // Follows directly on LUN 0: 2048 + 30000 + 1000 = 33048. With 20000 sectors it ends at 53048,
  // inside the flash of 65536.
  ufdk::store_be32(block, 73 + 1, 33048);
  ufdk::store_be32(block, 73 + 5, 20000);
  ufdk::store_le16(block, 2, 0xABCD);
  // Replaces the first 9 characters and leaves the rest of the old serial, so the checks below
  // compare 9 bytes.
  std::copy_n("NEWSERIAL", 9, block.begin() + 18);
  ASSERT_TRUE(out(*d, write_ublock(1), block));
  // Shows the private area before the reload, so that the check after it can prove that a reload
  // goes back to the public one.
  ASSERT_TRUE(none(*d, switch_area()));
  const uint64_t generation = d->attach_generation();

  // Reading the sector already gives the new bytes, while LUNs, capacity and memory still follow
  // the block loaded earlier.
  EXPECT_EQ(d->read_ublock_sector(1), block);
  EXPECT_EQ(d->luns().size(), 1u);
  EXPECT_EQ(visible_capacity(*d), 0u) << "still the factory layout, private area shown";
  EXPECT_EQ(memory_be16(*d, 0x0094), 0x1234);
  EXPECT_NE(d->read_memory(0x0132, 9), Bytes(block.begin() + 18, block.begin() + 27));
  EXPECT_TRUE(none(*d, cdb({0xD8, 0x10, 0x00}))) << "no reload without its key byte";
  EXPECT_EQ(d->luns().size(), 1u);

  ASSERT_TRUE(none(*d, reload()));
  // A reload counts as one new attachment of the device, and the replug at the end as another.
  EXPECT_EQ(d->attach_generation(), generation + 1);
  ASSERT_EQ(d->luns().size(), 2u);
  EXPECT_FALSE(d->luns()[0].privateShown);
  EXPECT_EQ(visible_capacity(*d, 0), 30000u);
  EXPECT_EQ(visible_capacity(*d, 1), 20000u);
  EXPECT_EQ(memory_be32(*d, 0x0112), 1000u);
  const auto status1 = in(*d, lun_status(), 512, 1);
  EXPECT_EQ(status1->at(1), 1);
  EXPECT_EQ(status1->at(2), 0x80);
  EXPECT_EQ(memory_be16(*d, 0x0094), 0xABCD);
  EXPECT_EQ(d->read_memory(0x0132, 9), Bytes(block.begin() + 18, block.begin() + 27));
  EXPECT_TRUE(none(*d, replug()));
  EXPECT_EQ(d->attach_generation(), generation + 2);
}

TEST_F(DriveTest, MemoryReadWrapsAndWriteSetsOneByte) {
  auto d = make(options(Family::TV7122));
  ASSERT_TRUE(d);
  ASSERT_TRUE(none(*d, write_memory(0x0001, 0x77)));
  ASSERT_TRUE(none(*d, write_memory(0xFFFF, 0x66)));
  // Starts at the last address, so the second byte comes from 0x0000 and the third from 0x0001,
  // where 0x77 was written.
  const auto m = in(*d, read_memory(0xFFFF), 512);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)[0], 0x66);
  EXPECT_EQ((*m)[2], 0x77);
}

// An unknown subcode under the known opcode 0xD8 fails just like an unknown opcode.
TEST_F(DriveTest, UnknownCommandsFailAndTableCommandsAreHarmless) {
  auto d = make(options(Family::TV7122));
  ASSERT_TRUE(d);
  EXPECT_FALSE(none(*d, cdb({0x55})));
  EXPECT_FALSE(none(*d, cdb({0xD8, 0x77})));
  EXPECT_TRUE(none(*d, cdb({0x1B, 0, 0, 0, 1})));
  EXPECT_TRUE(none(*d, cdb({0xD8, 0x0B})));
}

}  // namespace
}  // namespace ufdk::emu::test
