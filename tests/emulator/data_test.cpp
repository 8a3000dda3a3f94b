// Data sectors: where each family's block addresses land on the flash, and
// that what is written stays written, also for the next process.
#include <sys/stat.h>

#include <fstream>

#include "drive_fixture.h"

namespace ufdk::emu::test {
namespace {

// The table pairs the address a host sends with the sector it must reach. They differ when the
// address counts from the start of the shown area: v7122_host_private sends 7 and must reach 2048
// + 40000 + 7 = 42055.
struct AddressCase {
  const char* name;
  Family family;
  bool privateShown;
  // The command kind matters as much as the address: on TV7122 with the public area shown, a
  // vendor command needs 2055 to reach flash sector 2055, while READ(10) reaches it with 7.
  bool standardCommand;  // READ/WRITE(10) instead of the vendor data commands
  // On TV7126 with the private area shown, 7 is below the private size of 20000 and counts from
  // the private start, while 30000 is past that size and is taken as a flash sector.
  uint32_t lba;
  uint32_t flashSector;
};

// Hidden 2048 sectors, public 40000, private 20000 on a 65536-sector flash.
// Families with LUN records put LUN 0 at 2048 (private from 42048); TV7140AA
// and TV7101 put the LUN at 0 (private from 40000) and the hidden area at 60000.
const AddressCase kAddresses[] = {
    {"aa_public", Family::TV7140AA, false, true, 7, 7},
    {"aa_private_while_public_shown", Family::TV7140AA, false, true, 40007, 40007},
    {"aa_hidden", Family::TV7140AA, false, true, 60007, 60007},
    {"aa_private_shown", Family::TV7140AA, true, true, 7, 40007},
    {"aa_hidden_while_private_shown", Family::TV7140AA, true, true, 60007, 60007},
    {"ab_hidden", Family::TV7140AB, false, false, 7, 7},
    {"ab_private", Family::TV7140AB, true, false, 42055, 42055},
    {"v7122_public", Family::TV7122, false, false, 2055, 2055},
    {"v7122_host_public", Family::TV7122, false, true, 7, 2055},
    {"v7122_host_private", Family::TV7122, true, true, 7, 42055},
    {"v7126_hidden", Family::TV7126, false, false, 7, 7},
    {"v7126_private_shown", Family::TV7126, true, false, 7, 42055},
    {"v7126_past_private_size", Family::TV7126, true, false, 30000, 30000},
    {"v7101_hidden", Family::TV7101, false, false, 60007, 60007},
    {"v7101_private", Family::TV7101, false, false, 40007, 40007},
    {"v7101_host_private", Family::TV7101, true, true, 7, 40007},
};

class AddressTest : public DriveTest, public ::testing::WithParamInterface<AddressCase> {};

// Reading and writing are checked apart, with read_flash and write_flash as the reference that
// takes no block address. If both directions went through commands, the same wrong translation in
// each would cancel out and go unnoticed.
TEST_P(AddressTest, BlockAddressLandsOnItsFlashSector) {
  const AddressCase& c = GetParam();
  CreateOptions o = options(c.family);
  // Set explicitly because the expected sectors in the table are worked out from it: a private
  // start of 42048 is 2048 + 40000.
  o.hiddenSectors = 2048;
  auto d = make(o);
  ASSERT_TRUE(d);
  // The sizes have to be set before the switch below, since a new drive's private area is empty
  // and a host address such as 7 would lie outside it.
  ASSERT_TRUE(none(*d, capacity_in_cdb(40000, 20000)));
  if (c.privateShown) {
    ASSERT_TRUE(none(*d, switch_area()));
  }

  const Cdb read = c.standardCommand ? read10(c.lba, 1) : vendor_read(c.lba, 1);
  const Cdb write = c.standardCommand ? write10(c.lba, 1) : vendor_write(c.lba, 1);
  const Bytes marker = pattern(1, 0x5A);
  d->write_flash(c.flashSector, marker);
  EXPECT_EQ(in(*d, read, 512), marker);

  // The second seed must differ from the first. With the same bytes, a write that landed on
  // another sector would leave the marker in place and still compare equal.
  const Bytes other = pattern(1, 0x11);
  ASSERT_TRUE(out(*d, write, other));
  EXPECT_EQ(d->read_flash(c.flashSector, 1), other);
}

INSTANTIATE_TEST_SUITE_P(Families, AddressTest, ::testing::ValuesIn(kAddresses),
                         [](const auto& param) { return std::string(param.param.name); });

// The same sectors are checked twice after the drive is gone: as raw bytes at their offset in the
// file, then through a drive opened again from that file. The shown area is part of what must
// survive.
TEST_F(DriveTest, WrittenDataSurvivesInTheImageFile) {
  auto d = make(options(Family::TV7122));
  ASSERT_TRUE(d);
  const Bytes data = pattern(128, 3);
  ASSERT_TRUE(out(*d, vendor_write(5000, 128), data));
  // Leaves the drive in a state that differs from a new one, so the checks after reopening can
  // tell a kept area switch from a default. The data stays readable at 5000 because the vendor
  // address is a flash sector here.
  ASSERT_TRUE(none(*d, switch_area()));
  // Taken now because the drive object is released before the file is read.
  const uint64_t dataOffset = d->layout().dataOffset;
  // The flash data begins on a 1 MiB boundary of the image file.
  EXPECT_EQ(dataOffset % (1 << 20), 0u);
  // While a drive object is alive, opening its image hands back that same object. Without this
  // reset the reopening below would prove nothing about the file.
  d.reset();

  std::ifstream file(image(), std::ios::binary);
  // Flash sectors lie in the file in order, 512 bytes apiece, so sector 5000 starts 2,560,000
  // bytes behind dataOffset.
  file.seekg(static_cast<std::streamoff>(dataOffset + 5000 * 512));
  Bytes raw(data.size());
  file.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
  EXPECT_EQ(raw, data);

  std::string error;
  auto again = VirtualDrive::open(image(), &error);
  ASSERT_TRUE(again) << error;
  EXPECT_EQ(in(*again, vendor_read(5000, 128), data.size()), data);
  EXPECT_TRUE(again->luns()[0].privateShown);
  // Exactly 0x10: the private area is shown and the write-protect bit 0x80 is clear.
  EXPECT_EQ(in(*again, lun_status(), 512)->at(2), 0x10);
}

// Configuration sectors are served from memory once loaded: a written one is
// answered at once, lands in the file, and comes back from a fresh open.
TEST_F(DriveTest, WrittenConfigurationSectorsAreServedAndKept) {
  // The sector is read back by command and by direct access while the drive lives, then from the
  // file and from a second drive once the first is released.
  auto d = make(options(Family::TV7122));
  ASSERT_TRUE(d);
  const Bytes sector = pattern(1, 9);
  ASSERT_TRUE(out(*d, write_ublock(5), sector));
  EXPECT_EQ(in(*d, read_ublock(5), 512), sector);
  EXPECT_EQ(d->read_ublock_sector(5), sector);
  // Sector 5 starts 5 * 512 = 2560 bytes into the configuration area of the file.
  const uint64_t offset = d->layout().ublockOffset + 5 * 512;
  d.reset();

  std::ifstream file(image(), std::ios::binary);
  file.seekg(static_cast<std::streamoff>(offset));
  Bytes raw(512);
  file.read(reinterpret_cast<char*>(raw.data()), 512);
  EXPECT_EQ(raw, sector);

  std::string error;
  auto again = VirtualDrive::open(image(), &error);
  ASSERT_TRUE(again) << error;
  EXPECT_EQ(in(*again, read_ublock(5), 512), sector);
}

// A sector-sized answer fills one sector of the host's buffer and nothing
// past it, and a shorter buffer gets the answer's first bytes only.
TEST_F(DriveTest, SectorAnswersFillAtMostOneSectorOfTheBuffer) {
  auto d = make(options(Family::TV7122));
  ASSERT_TRUE(d);
  // Gives read_ublock(1) a known answer in the loop below.
  ASSERT_TRUE(out(*d, write_ublock(1), pattern(1, 4)));
  for (const Cdb& c : {fw_version(), lun_status(), read_ublock(1), read_memory(0x0094)}) {
    SCOPED_TRACE(c[0]);
    const auto sector = in(*d, c, 512);
    ASSERT_TRUE(sector);
    // The filler 0xEE shows whether anything was stored past byte 511: the upper 512 bytes must
    // still hold it after the command.
    Bytes wide(1024, 0xEE);
    ASSERT_TRUE(d->execute(0, c, DataDirection::In, wide).ok);
    EXPECT_EQ(Bytes(wide.begin(), wide.begin() + 512), *sector);
    EXPECT_EQ(Bytes(wide.begin() + 512, wide.end()), Bytes(512, 0xEE));
    // A 3-byte buffer is accepted and gets a cut answer. Sector transfers differ: vendor_read
    // fails when its buffer is too short.
    EXPECT_EQ(in(*d, c, 3), Bytes(sector->begin(), sector->begin() + 3));
    Bytes sent(512);
    EXPECT_FALSE(d->execute(0, c, DataDirection::Out, sent).ok) << "an answer is not taken";
  }
  EXPECT_EQ(load_be32(*in(*d, fw_version(), 512), 0), d->fw_version());
}

TEST_F(DriveTest, TransfersOutsideTheFlashOrTheShownAreaFail) {
  auto d = make(options(Family::TV7122, 4096));  // hidden 512, LUN 0 public 3584
  ASSERT_TRUE(d);
  // 4095 is the last sector of the flash, so one block fits exactly and two would end at 4097.
  EXPECT_TRUE(in(*d, vendor_read(4095, 1), 512));
  EXPECT_FALSE(in(*d, vendor_read(4095, 2), 1024));
  // In 32 bits, 0xFFFFFFFF + 1 wraps to 0, so an end computed that way would look as if it lay
  // inside the flash.
  EXPECT_FALSE(in(*d, vendor_read(0xFFFFFFFF, 1), 512));
  // Host address 3583 is flash sector 512 + 3583 = 4095, the last one. The next address is outside
  // both the shown area and the flash.
  EXPECT_TRUE(in(*d, read10(3583, 1), 512));
  EXPECT_FALSE(in(*d, read10(3584, 1), 512));
  EXPECT_FALSE(in(*d, vendor_read(0, 2), 512)) << "buffer shorter than the transfer";
  EXPECT_FALSE(in(*d, vendor_read(0, 1), 512, 1)) << "no LUN 1";
  // The start address equals the flash size, which is accepted because no sector is touched.
  EXPECT_TRUE(in(*d, vendor_read(4096, 0), 0)) << "count 0 moves nothing";
}

#ifndef _WIN32  // st_blocks
TEST_F(DriveTest, ImageIsSparseAtItsFullSize) {
  // 2,097,152 sectors of 512 bytes make 1 GiB.
  auto d = make(options(Family::TV7122, 2 * 1024 * 1024));  // 1 GiB of flash
  ASSERT_TRUE(d);
  struct stat st {};
  ASSERT_EQ(::stat(image().c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), d->layout().dataOffset + (uint64_t{1} << 30));
  EXPECT_EQ(d->layout().fileSize, static_cast<uint64_t>(st.st_size));
  // st_blocks counts allocated units of 512 bytes. A new 1 GiB drive may occupy less than 4 MiB on
  // disk, although st_size reports the full length.
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, uint64_t{4} << 20);
}
#endif

TEST_F(DriveTest, OtherImageIsNotAVirtualDrive) {
  {
    // The inner scope closes the stream, so all 8192 bytes are in the file before it is opened as
    // a drive.
    std::ofstream junk(image("junk.img"), std::ios::binary);
    junk << std::string(8192, 'x');
  }
  std::string error;
  EXPECT_FALSE(VirtualDrive::open(image("junk.img"), &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(VirtualDrive::open(image("missing.img"), &error));
}

}  // namespace
}  // namespace ufdk::emu::test
