// The format exports against virtual drives of every family: which area is
// written and where, the label kept, protection lifted, the re-attach, and
// what happens when the drive cannot be opened or its block read.
#include <gtest/gtest.h>

#include <string>

#include "common/byte_order.h"
#include "controller/status.h"
#include "emulated_area.h"
#include "format/lun_area.h"
#include "protection/password.h"
#include "support/trace_capture.h"
#include "transport/commands.h"
#include "transport/open_usb.h"
#include "ufdk/ufdk.h"

namespace ufdk::testing {
namespace {

struct FoundVolume {
  uint32_t partitionStart = 0;
  uint8_t partitionType = 0;
  std::string bootLabel;
  std::string typeName;
};

// The partition type decides where the boot record is read: 0B and 0C mean the FAT32 offsets,
// label at 71 and type name at 82, other types the FAT12/16 offsets 43 and 54. The strings keep
// their padding, so KEPT comes back followed by seven blanks.
FoundVolume volume_in(const std::vector<uint8_t>& mbr, const std::vector<uint8_t>& boot) {
  FoundVolume v;
  v.partitionStart = load_le32(mbr, 454);
  v.partitionType = mbr[450];
  const bool fat32 = v.partitionType == 0x0B || v.partitionType == 0x0C;
  v.bootLabel.assign(boot.begin() + (fat32 ? 71 : 43), boot.begin() + (fat32 ? 82 : 54));
  v.typeName.assign(boot.begin() + (fat32 ? 82 : 54), boot.begin() + (fat32 ? 90 : 62));
  return v;
}

// The volume whose master boot record is at flash sector `at`.
FoundVolume volume_at(const emu::VirtualDrive& drive, uint32_t at) {
  const auto mbr = drive.read_flash(at, 1);
  // The partition start is counted from the master boot record, so a start of 63 puts the boot
  // record at flash sector at + 63.
  return volume_in(mbr, drive.read_flash(at + load_le32(mbr, 454), 1));
}

class FormatDisk : public VirtualDriveTest, public ::testing::WithParamInterface<emu::Family> {
 protected:
  // Attaches a drive whose capacity is hidden + public + private sectors, then splits off the
  // private area and checks both lengths. A failed attach gives nullptr, so callers assert on the
  // result. The checks are EXPECT because GoogleTest's ASSERT macros need a function returning
  // void.
  std::shared_ptr<emu::VirtualDrive> drive_with(uint32_t publicSectors, uint32_t privateSectors,
                                                bool writeProtect = false) {
    auto o = options_for(GetParam(), kHiddenSectors + publicSectors + privateSectors);
    o.hiddenSectors = kHiddenSectors;
    o.writeProtect = writeProtect;
    auto drive = attach('E', o);
    if (!drive) return nullptr;
    if (privateSectors != 0) {
      EXPECT_TRUE(give_private_area('E', privateSectors));
    }
    EXPECT_EQ(drive->luns().at(0).publicSectors, publicSectors);
    EXPECT_EQ(drive->luns().at(0).privateSectors, privateSectors);
    return drive;
  }
  // Families with LUN records have the hidden sectors at the front of the flash, the others at its
  // very end.
  static uint32_t hidden_start(const emu::VirtualDrive& drive) {
    return has_lun_records(drive.family()) ? 0 : drive.total_sectors() - kHiddenSectors;
  }
};

TEST_P(FormatDisk, PublicAreaKeepsItsLabelAndReattaches) {
  auto drive = drive_with(40000, 0);
  ASSERT_TRUE(drive);
  ASSERT_TRUE(put_labelled_volume('E', "KEPT"));
  // Taken after the label is written, so the export alone lies between this snapshot and the
  // comparison.
  const auto hidden = drive->read_flash(hidden_start(*drive), kHiddenSectors);
  const uint64_t generation = drive->attach_generation();

  ASSERT_EQ(UFDK_FormatDisk('E', 0), 1);
  const FoundVolume v = volume_at(*drive, area_flash_start(*drive, false));
  EXPECT_EQ(v.partitionStart, 63u);
  EXPECT_EQ(v.partitionType, 0x0E);
  EXPECT_EQ(v.typeName, "FAT16   ");
  EXPECT_EQ(v.bootLabel, "KEPT       ");
  EXPECT_EQ(load_le32(drive->read_flash(area_flash_start(*drive, false), 1), 458), 40000u - 63);
  EXPECT_EQ(drive->read_flash(hidden_start(*drive), kHiddenSectors), hidden);
  // A higher generation means that the drive was attached anew during the export.
  EXPECT_GT(drive->attach_generation(), generation);
}

TEST_P(FormatDisk, PrivateAreaOutOfSightGetsTheShownLabel) {
  auto drive = drive_with(40000, 30000);
  ASSERT_TRUE(drive);
  ASSERT_TRUE(put_labelled_volume('E', "KEPT"));
  const uint32_t publicStart = area_flash_start(*drive, false);
  // Includes the labelled public volume: its label is read for the private area, yet no byte of it
  // may change.
  const auto publicBefore = drive->read_flash(publicStart, 40000);
  const auto hidden = drive->read_flash(hidden_start(*drive), kHiddenSectors);

  ASSERT_EQ(UFDK_FormatDisk('E', 1), 1);
  const uint32_t privateStart = area_flash_start(*drive, true);
  const FoundVolume v = volume_at(*drive, privateStart);
  EXPECT_EQ(v.partitionStart, 63u);
  EXPECT_EQ(v.bootLabel, "KEPT       ");
  EXPECT_EQ(load_le32(drive->read_flash(privateStart, 1), 458), 30000u - 63);
  EXPECT_EQ(drive->read_flash(publicStart, 40000), publicBefore);
  EXPECT_EQ(drive->read_flash(hidden_start(*drive), kHiddenSectors), hidden);
}

TEST_P(FormatDisk, PrivateAreaWhileShown) {
  // Sizes that differ: the TV7140AA tells the area shown by its size.
  auto drive = drive_with(40000, 30000);
  ASSERT_TRUE(drive);
  ASSERT_TRUE(put_labelled_volume('E', "OUTSIDE"));
  ASSERT_EQ(UFDK_FormatDisk('E', 1), 1);
  // The steps build on each other: the private area has just got a volume, a password now replaces
  // the empty one, and the login with it puts that area behind the letter.
  ASSERT_EQ(UFDK_ChangePassword("", "pw", "hint", 'E'), 1);
  ASSERT_EQ(UFDK_LoginPrivateArea('E', "pw"), 1);
  ASSERT_EQ(UFDK_IsPrivateArea('E'), 1);
  const uint32_t publicStart = area_flash_start(*drive, false);
  const auto publicBefore = drive->read_flash(publicStart, 40000);

  ASSERT_EQ(UFDK_FormatPrivateDisk('E'), 1);
  // The label is the shown area's: the private area's since the login.
  const FoundVolume v = volume_at(*drive, area_flash_start(*drive, true));
  EXPECT_EQ(v.partitionStart, 63u);
  // Had the label come from the public volume, this would read OUTSIDE. LockedSpace fills all
  // eleven bytes, so no padding follows.
  EXPECT_EQ(v.bootLabel, "LockedSpace");
  EXPECT_EQ(drive->read_flash(publicStart, 40000), publicBefore);
}

TEST_P(FormatDisk, PublicAreaWhileThePrivateOneIsShownTakesThePublicSize) {
  // The private area is the larger one here, so a format of the public area with the shown area's
  // size would leave 59937 in the partition entry instead of 39937.
  auto drive = drive_with(40000, 60000);
  ASSERT_TRUE(drive);
  ASSERT_EQ(UFDK_FormatDisk('E', 1), 1);
  ASSERT_EQ(UFDK_ChangePassword("", "pw", "hint", 'E'), 1);
  ASSERT_EQ(UFDK_LoginPrivateArea('E', "pw"), 1);
  const uint32_t privateStart = area_flash_start(*drive, true);
  const auto privateBefore = drive->read_flash(privateStart, 60000);

  // Where the two areas share their addresses, the public one is out of reach.
  const bool shared = GetParam() == emu::Family::TV7140AA || GetParam() == emu::Family::TV7126;
  TraceCapture trace;
  ASSERT_EQ(UFDK_FormatDisk('E', 0), shared ? 0 : 1);
  ASSERT_EQ(UFDK_LogoutPrivateArea('E'), 1);
  // The private area must be untouched whether the format was refused or not, so this check comes
  // before the two outcomes part.
  EXPECT_EQ(drive->read_flash(privateStart, 60000), privateBefore);
  const uint32_t publicStart = area_flash_start(*drive, false);
  if (shared) {
    EXPECT_TRUE(trace.contains(
        "UFDK_FormatDisk: Disk E: public area out of reach while the private area is shown\n"));
    return;
  }
  EXPECT_EQ(load_le32(drive->read_flash(publicStart, 1), 458), 40000u - 63);
}

TEST_P(FormatDisk, ProtectionIsLiftedAndStaysOff) {
  auto drive = drive_with(40000, 0, true);
  ASSERT_TRUE(drive);
  ASSERT_TRUE(drive->luns().at(0).writeProtected);
  ASSERT_EQ(UFDK_FormatDisk('E', 0), 1);
  // The flag is read once the export has returned, by which time the drive has been re-attached,
  // so lifting the protection just for the writes would not pass.
  EXPECT_FALSE(drive->luns().at(0).writeProtected);
  EXPECT_EQ(volume_at(*drive, area_flash_start(*drive, false)).partitionStart, 63u);
}

// A refused format changes nothing, its protection included.
TEST_P(FormatDisk, NoPrivateAreaIsRefusedAndNothingIsWritten) {
  auto drive = drive_with(40000, 0, true);
  ASSERT_TRUE(drive);
  const auto before = drive->read_flash(0, drive->total_sectors());
  for (const bool throughPrivateExport : {false, true}) {
    EXPECT_EQ(throughPrivateExport ? UFDK_FormatPrivateDisk('E') : UFDK_FormatDisk('E', 1), 0);
    EXPECT_EQ(UFDK_GetLastResult(), UFDK_RESULT_NOT_SUPPORTED);
  }
  EXPECT_EQ(drive->read_flash(0, drive->total_sectors()), before);
  EXPECT_TRUE(drive->luns().at(0).writeProtected);
}

TEST_P(FormatDisk, UnreadableBlockFailsBeforeAnythingIsWritten) {
  auto drive = drive_with(40000, 30000);
  ASSERT_TRUE(drive);
  const auto before = drive->read_flash(0, drive->total_sectors());
  const uint64_t generation = drive->attach_generation();
  TraceCapture trace;
  // Armed after the setup, which may send commands of its own, so the first D4 from here on
  // belongs to the export. The drive has a private area, so it is not the lack of one that keeps
  // the flash unchanged.
  drive->fail_nth_command(0xD4, 1);
  EXPECT_EQ(UFDK_FormatDisk('E', 1), 0);
  EXPECT_TRUE(trace.contains("UFDK_FormatDisk: Disk E: ReadUBlock fail\n"));
  EXPECT_EQ(drive->read_flash(0, drive->total_sectors()), before);
  EXPECT_EQ(drive->attach_generation(), generation);
}

INSTANTIATE_TEST_SUITE_P(Families, FormatDisk, ::testing::ValuesIn(kAllFamilies),
                         [](const auto& p) { return std::string(emu::family_name(p.param)); });

class FormatDiskSizes : public VirtualDriveTest {};

TEST_F(FormatDiskSizes, SmallAreaGetsTheFixedPassAlone) {
  auto o = options_for(emu::Family::TV7122, kHiddenSectors + 20480);
  o.hiddenSectors = kHiddenSectors;
  auto drive = attach('E', o);
  ASSERT_TRUE(drive);
  ASSERT_EQ(UFDK_FormatDisk('E', 0), 1);
  // Nothing of an aligned volume: the sectors after the fixed root directory stay empty.
  EXPECT_EQ(volume_at(*drive, kHiddenSectors).typeName, "FAT16   ");
  // The fixed layout for 20480 sectors ends with 32 root sectors from 149, so the check starts at
  // sector 181 of the area and runs to its end.
  const auto rest = drive->read_flash(kHiddenSectors + 149 + 32, 20480 - 149 - 32);
  EXPECT_TRUE(std::all_of(rest.begin(), rest.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(FormatDiskSizes, FromHalfAGigabyteBothPassesAreFat32) {
  // 1048576 sectors are 512 MiB, the first size that gets FAT32; one sector less would still take
  // the FAT16 layout.
  auto o = options_for(emu::Family::TV7122, kHiddenSectors + 1048576);
  o.hiddenSectors = kHiddenSectors;
  auto drive = attach('E', o);
  ASSERT_TRUE(drive);
  ASSERT_EQ(UFDK_FormatDisk('E', 0), 1);
  const FoundVolume v = volume_at(*drive, kHiddenSectors);
  EXPECT_EQ(v.partitionType, 0x0C);
  EXPECT_EQ(v.typeName, "FAT32   ");
}

TEST_F(FormatDiskSizes, CipheredPrivateAreaReadsBackPlain) {
  auto o = options_for(emu::Family::TV7122, kHiddenSectors + 40000 + 40000);
  o.hiddenSectors = kHiddenSectors;
  o.cipher = true;
  auto drive = attach('E', o);
  ASSERT_TRUE(drive);
  ASSERT_TRUE(give_private_area('E', 40000));
  // The private area is written under the data key a password check loads.
  {
    // The inner block closes this handle before the export opens the drive with its own; the
    // loaded key stays with the drive, not with the handle.
    auto check = transport::OpenUsb('E');
    ASSERT_TRUE(protection::CheckPassword(check, "", 0));
  }
  ASSERT_EQ(UFDK_FormatDisk('E', 1), 1);
  auto handle = transport::OpenUsb('E');
  ASSERT_TRUE(handle);
  // LunArea reads through the transport and gets the data deciphered, whereas read_flash shows the
  // bytes as stored; the comparison of the two proves the encryption.
  format::LunArea area(handle, 0, true);
  std::vector<uint8_t> mbr(512), boot(512);
  ASSERT_TRUE(area.read(0, mbr));
  ASSERT_TRUE(area.read(63, boot));
  EXPECT_EQ(volume_in(mbr, boot).typeName, "FAT16   ");
  // Stored enciphered: the flash itself shows no signature.
  EXPECT_NE(drive->read_flash(kHiddenSectors + 40000, 1), mbr);
}

// The families with LUN records format the LUN the letter shows; the CD-ROM
// (record 0 on a drive that has one) and a LUN that cannot be told are refused.
class FormatDiskLuns : public VirtualDriveTest, public ::testing::WithParamInterface<emu::Family> {
 protected:
  std::shared_ptr<emu::VirtualDrive> drive_with_cdrom(bool writeProtect = false) {
    auto o = options_for(GetParam(), kHiddenSectors + 40000 + 8192);
    o.hiddenSectors = kHiddenSectors;
    o.cdromSectors = 8192;
    o.writeProtect = writeProtect;
    return attach('E', o);  // E: the CD-ROM, F: the data LUN
  }
};

TEST_P(FormatDiskLuns, TheCdromLetterIsRefusedWithNothingWritten) {
  auto drive = drive_with_cdrom();
  ASSERT_TRUE(drive);
  ASSERT_TRUE(drive->luns().at(0).cdrom);
  // Flash, block and generation are compared separately: a refused call must write neither the
  // areas nor the block, nor re-attach the drive.
  const auto flash = drive->read_flash(0, drive->total_sectors());
  const auto block = drive->read_ublock_sector(0);
  const uint64_t generation = drive->attach_generation();
  TraceCapture trace;
  EXPECT_EQ(UFDK_FormatDisk('E', 0), 0);
  EXPECT_EQ(UFDK_FormatPrivateDisk('E'), 0);
  EXPECT_TRUE(trace.contains("UFDK_FormatDisk: Disk E: is CDROM\n"));
  EXPECT_TRUE(drive->read_flash(0, drive->total_sectors()) == flash);
  EXPECT_EQ(drive->read_ublock_sector(0), block);
  EXPECT_EQ(drive->attach_generation(), generation);
}

TEST_P(FormatDiskLuns, ALunThatCannotBeToldIsRefusedWithNothingWritten) {
  // Write protection is switched on so that it can be seen to survive: lifting it before the LUN
  // is known would make the last check fail.
  auto drive = drive_with_cdrom(true);
  ASSERT_TRUE(drive);
  const auto flash = drive->read_flash(0, drive->total_sectors());
  const auto block = drive->read_ublock_sector(0);
  TraceCapture trace;
  drive->fail_nth_command(0xD8, 1, 0x02);  // the LUN status GetActiveLun asks for
  EXPECT_EQ(UFDK_FormatDisk('F', 0), 0);
  EXPECT_TRUE(trace.contains("UFDK_FormatDisk: Disk F: LUN unknown\n"));
  EXPECT_TRUE(drive->read_flash(0, drive->total_sectors()) == flash);
  EXPECT_EQ(drive->read_ublock_sector(0), block);
  EXPECT_TRUE(drive->luns().at(1).writeProtected);
}

TEST_P(FormatDiskLuns, ADataLunBehindTheCdromHasItsProtectionLifted) {
  auto drive = drive_with_cdrom(true);
  ASSERT_TRUE(drive);
  ASSERT_TRUE(drive->luns().at(1).writeProtected);
  const uint8_t cdromFlags = drive->luns().at(0).flags;
  ASSERT_EQ(UFDK_FormatDisk('F', 0), 1);
  EXPECT_FALSE(drive->luns().at(1).writeProtected);
  EXPECT_EQ(volume_at(*drive, drive->luns().at(1).start).partitionStart, 63u);
  // Kept off in the data LUN's own record, so it stays off after a reload.
  auto handle = transport::OpenUsb('F');
  ASSERT_TRUE(handle);
  // The reload makes the drive take up its stored block again, so a change held only in memory
  // would be undone here.
  ASSERT_TRUE(transport::ReloadUBlock(handle));
  EXPECT_FALSE(drive->luns().at(1).writeProtected);
  // Lifting the protection must change record 1 alone, so the CD-ROM's flags are compared with
  // those read before the format.
  EXPECT_EQ(drive->luns().at(0).flags, cdromFlags);
}

INSTANTIATE_TEST_SUITE_P(Families, FormatDiskLuns,
                         ::testing::Values(emu::Family::TV7140AB, emu::Family::TV7122,
                                           emu::Family::TV7126),
                         [](const auto& p) { return std::string(emu::family_name(p.param)); });

TEST(FormatDiskOpen, NoDriveAtTheLetter) {
  // No drive is attached at Q, and both exports answer 0.
  EXPECT_EQ(UFDK_FormatDisk('Q', 0), 0);
  EXPECT_EQ(UFDK_FormatPrivateDisk('Q'), 0);
}

}  // namespace
}  // namespace ufdk::testing
