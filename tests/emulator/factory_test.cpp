// A new drive's configuration block and controller memory tell the same story.
#include "drive_fixture.h"

namespace ufdk::emu::test {
namespace {

// One row holds the places where a family keeps the same facts. Addresses ending in At refer to
// controller memory, except serialBlockAt, which is an offset in the configuration sector.
struct FamilyCase {
  Family family;
  uint8_t unit;           // main configuration sector
  uint16_t totalAt;       // BE32 total flash size
  uint16_t vidAt, pidAt;  // BE16 IDs where the disk scan looks
  // Empty for TV7101, where the test skips the comparison of the serial in memory.
  std::optional<uint16_t> serialMemoryAt;
  size_t serialBlockAt;
  uint16_t notShownAt;  // BE32 size of the area not shown, LUN 0
  // Bit 0x10 of this byte is clear on a USB 2 connection.
  uint16_t usb1At;
};

const FamilyCase kFamilies[] = {
    {Family::TV7140AA, 16, 0x00AB, 0x016E, 0x0170, 0x011D, 18, 0x0191, 0x400E},
    {Family::TV7140AB, 16, 0x00AB, 0x0182, 0x0184, 0x011D, 34, 0x0162, 0x400E},
    {Family::TV7122, 1, 0x00AB, 0x0094, 0x0096, 0x0132, 18, 0x0112, 0x400E},
    {Family::TV7126, 1, 0x00B0, 0x009A, 0x009C, 0x0132, 18, 0x0112, 0x800E},
    {Family::TV7101, 1, 0x00DE, 0x0053, 0x0050, std::nullopt, 18, 0x005F, 0x400E},
};

// The hidden size as the library derives it from block and memory.
uint32_t library_hidden_size(VirtualDrive& d, std::span<const uint8_t> block) {
  // The families need two ways. TV7140AA and TV7101 put the hidden area last, so its size is what
  // the LUN sizes leave of the total: 65536 - 63488 - 0 = 2048. The others put it first, so the
  // start of the data LUN equals its size.
  switch (d.family()) {
    case Family::TV7140AA:
    case Family::TV7101: {
      const uint16_t totalAt = d.family() == Family::TV7101 ? 0x00DE : 0x00AB;
      return ufdk::load_be32(d.read_memory(totalAt, 4), 0) - ufdk::load_be32(block, 60) -
             ufdk::load_be32(block, 73);
    }
    default: {
      const size_t table = d.family() == Family::TV7140AB ? 64 : 60;
      // With a CD-ROM, record 0 describes the CD-ROM, which lies at the end of the flash, so its
      // start says nothing about the hidden area. The data LUN is then the next record, 13 bytes
      // on. Byte 59 is the number of LUNs, and a single LUN has no second record to move to.
      const bool cdromFirst = (block[table] & 0x05) == 0x05 && block[59] != 1;
      // The start follows the flag byte of the record. For a table at 60 it is read from 61, or
      // from 74 when a CD-ROM record comes first.
      return ufdk::load_be32(block, table + (cdromFirst ? 13 : 0) + 1);
    }
  }
}

// Flash allocation unit a x b as the formatter reads it from memory 0.
uint32_t allocation_unit(VirtualDrive& d) {
  const Bytes m = d.read_memory(0, 512);
  // The firmware version decides which bytes hold the two factors and how wide they are. In each
  // case the product fits in 32 bits.
  switch (d.fw_version()) {
    case 0x28070200:
      return m[164] * ufdk::load_be16(m, 235);
    case 0x28060300:
      return m[161] * ufdk::load_be16(m, 162);
    case 0x16030801:
    case 0x16031109:
      return uint32_t{m[161]} * m[162];
    default:
      // Used for versions without a case of their own. It comes to 8192, the value the test below
      // expects for TV7101.
      return 32 * 256;
  }
}

class FactoryTest : public DriveTest, public ::testing::WithParamInterface<FamilyCase> {};

// Every fact is fetched by more than one route where the family offers it: by command, from the
// configuration sector, and from controller memory. A change to one of them alone makes the
// comparison fail.
TEST_P(FactoryTest, BlockAndMemoryAgree) {
  const FamilyCase& f = GetParam();
  CreateOptions o = options(f.family);
  // Turned on so that the cipher bit at 0x0064 has to be set by the drive and is not met by zeroed
  // memory.
  o.cipher = true;
  auto d = make(o);
  ASSERT_TRUE(d);

  const auto fw = in(*d, fw_version(), 512);
  ASSERT_TRUE(fw);
  EXPECT_EQ(ufdk::load_be32(*fw, 0), default_fw_version(f.family));

  const auto block = in(*d, read_ublock(f.unit), 512);
  ASSERT_TRUE(block);
  EXPECT_EQ(*block, d->read_ublock_sector(0));
  // The IDs are little-endian in the configuration block but big-endian in memory: 0x1234 is
  // stored as 34 12 in the one and 12 34 in the other.
  EXPECT_EQ(ufdk::load_le16(*block, 2), 0x1234);
  EXPECT_EQ(ufdk::load_le16(*block, 4), 0x5678);
  EXPECT_EQ(memory_be16(*d, f.vidAt), 0x1234);
  EXPECT_EQ(memory_be16(*d, f.pidAt), 0x5678);

  // The serial field is 25 bytes and this text has 20. The string conversion stops at the first
  // zero byte, while the comparison with memory covers the whole field, padding included.
  const Bytes serial(block->begin() + f.serialBlockAt, block->begin() + f.serialBlockAt + 25);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(serial.data())), "UFDK0000000000000001");
  if (f.serialMemoryAt) {
    EXPECT_EQ(d->read_memory(*f.serialMemoryAt, 25), serial);
  }

  EXPECT_EQ(memory_be32(*d, f.totalAt), 65536u);
  EXPECT_EQ(library_hidden_size(*d, *block), 2048u);
  EXPECT_EQ(visible_capacity(*d), 65536u - 2048u);
  // A new drive gives all visible sectors to the public area, so the private area, the one not
  // shown, has size 0.
  EXPECT_EQ(memory_be32(*d, f.notShownAt), 0u);
  EXPECT_EQ(block->at(115), 0) << "no wrong-attempt limit";
  EXPECT_EQ(d->read_memory(0x0064, 1)[0] & 0x10, 0x10) << "cipher bit";
  EXPECT_EQ(d->read_memory(f.usb1At, 1)[0] & 0x10, 0) << "USB 2 connection";
  EXPECT_EQ(allocation_unit(*d), f.family == Family::TV7101 ? 8192u : 256u);

  const auto status = in(*d, lun_status(), 512);
  ASSERT_TRUE(status);
  // Layout of the status answer as used here: LUN number in byte 1, flags in byte 2, size of the
  // shown area as BE32 at byte 8.
  EXPECT_EQ((*status)[1], 0);
  EXPECT_EQ((*status)[2], 0) << "public area shown, writable";
  EXPECT_EQ(ufdk::load_be32(*status, 8), 65536u - 2048u);
}

INSTANTIATE_TEST_SUITE_P(Families, FactoryTest, ::testing::ValuesIn(kFamilies),
                         [](const auto& param) {
                           return std::string(family_name(param.param.family));
                         });

// The table offset and the flag byte vary by family. On TV7126 the CD-ROM flags also carry 0x80.
struct CdromCase {
  Family family;
  size_t table;
  uint8_t flags;
};

class FactoryCdromTest : public DriveTest, public ::testing::WithParamInterface<CdromCase> {};

// The order of the records is the reverse of the order on the flash. LUN 0 is the CD-ROM at the
// end, LUN 1 the data area in front of it.
TEST_P(FactoryCdromTest, CdromRecordLiesBehindTheDataLun) {
  const CdromCase& c = GetParam();
  CreateOptions o = options(c.family);
  o.cdromSectors = 8192;
  o.hiddenSectors = 1024;
  auto d = make(o);
  ASSERT_TRUE(d);
  const Bytes block = d->read_ublock_sector(0);
  // 56320 sectors. The CD-ROM then starts at 1024 + 56320 = 57344 and ends at 65536, the end of
  // the flash.
  const uint32_t data = 65536 - 1024 - 8192;
  EXPECT_EQ(block[59], 2);
  EXPECT_EQ(block[c.table], c.flags);
  EXPECT_EQ(ufdk::load_be32(block, c.table + 1), 1024u + data);
  EXPECT_EQ(ufdk::load_be32(block, c.table + 5), 8192u);
  // Second record, 13 bytes after the first: no flags, and a start right behind the 1024 hidden
  // sectors.
  EXPECT_EQ(block[c.table + 13], 0);
  EXPECT_EQ(ufdk::load_be32(block, c.table + 14), 1024u);
  EXPECT_EQ(ufdk::load_be32(block, c.table + 18), data);

  ASSERT_EQ(d->luns().size(), 2u);
  EXPECT_TRUE(d->luns()[0].cdrom);
  // The mask leaves out bit 0x80, which is set in the record of one family and not in the others.
  EXPECT_EQ(in(*d, lun_status(), 512, 0)->at(2) & 0x05, 0x05);
  EXPECT_EQ(in(*d, lun_status(), 512, 1)->at(1), 1);
  EXPECT_EQ(visible_capacity(*d, 0), 8192u);
  EXPECT_EQ(visible_capacity(*d, 1), data);
}

INSTANTIATE_TEST_SUITE_P(Families, FactoryCdromTest,
                         ::testing::Values(CdromCase{Family::TV7140AB, 64, 0x05},
                                           CdromCase{Family::TV7122, 60, 0x05},
                                           CdromCase{Family::TV7126, 60, 0x85}),
                         [](const auto& param) {
                           return std::string(family_name(param.param.family));
                         });

// A refused creation must give a reason and leave no file behind, since a leftover image would
// make a later creation under that name fail.
TEST_F(DriveTest, CreationRefusesImpossibleDrives) {
  struct Case {
    const char* name;
    CreateOptions options;
  };
  CreateOptions cdromOnAa = options(Family::TV7140AA);
  cdromOnAa.cdromSectors = 100;
  CreateOptions tiny = options(Family::TV7122, 10);
  CreateOptions longSerial = options(Family::TV7122);
  // One character more than the 25-byte serial field holds.
  longSerial.serial = std::string(26, 'S');
  CreateOptions noRoom = options(Family::TV7122, 4096);
  // Together with the 96 CD-ROM sectors this uses up all 4096, which leaves nothing for the data
  // LUN.
  noRoom.hiddenSectors = 4000;
  noRoom.cdromSectors = 96;
  for (const Case& c : {Case{"cdrom", cdromOnAa}, Case{"tiny", tiny}, Case{"serial", longSerial},
                        Case{"room", noRoom}}) {
    std::string error;
    EXPECT_FALSE(VirtualDrive::create(image(c.name), c.options, &error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
    EXPECT_FALSE(std::filesystem::exists(image(c.name))) << c.name;
  }
  // The returned drive is released at once, so the second creation is refused because of the file
  // and not because of a live drive object.
  ASSERT_TRUE(make(options(Family::TV7122), "taken.img"));
  std::string error;
  EXPECT_FALSE(VirtualDrive::create(image("taken.img"), options(Family::TV7122), &error));
}

TEST_F(DriveTest, TinyDriveGetsASmallerHiddenArea) {
  auto d = make(options(Family::TV7122, 800));
  ASSERT_TRUE(d);
  // The 2048 hidden sectors of a larger drive would not fit on 800. Here 100 are set aside, an
  // eighth of the flash, and 700 remain public.
  EXPECT_EQ(d->luns()[0].start, 100u);
  EXPECT_EQ(d->luns()[0].publicSectors, 700u);
}

}  // namespace
}  // namespace ufdk::emu::test
