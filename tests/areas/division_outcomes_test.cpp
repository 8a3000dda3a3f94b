// What a division, a login and a format leave behind as a user meets it: the
// private part opens with its password only and shows its volume, refusals
// leave the drive as it was, and a 1 is never given for work not done.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "areas/drive_checks.h"
#include "support/virtual_drive_fixture.h"
#include "ufdk/ufdk.h"

namespace ufdk::areas {
namespace {

constexpr uint32_t kHidden = 2048;
constexpr uint32_t kData = 131072;
constexpr uint32_t kCdrom = 4096;

// A division record without a hint.
UFDK_RemovablePartition partition(uint32_t total, uint32_t priv, const char* password,
                                  const char* label) {
  return testing::partition(total, priv, password, "", label);
}

// The label of the volume the letter shows; nullopt when it shows none.
std::optional<std::string> shown_label(char letter) {
  char label[12] = {};
  char fileSystem[8] = {};
  if (UFDK_GetVolumeInfo(letter, label, sizeof label, fileSystem, sizeof fileSystem) != 1)
    return std::nullopt;
  return std::string(label);
}

// The image's bytes: configuration block, memory and flash together.
std::vector<uint8_t> image_bytes(const emu::VirtualDrive& drive) {
  return drive.read_flash(0, drive.total_sectors());
}

class DivisionOutcome : public testing::VirtualDriveTest {
 protected:
  std::shared_ptr<emu::VirtualDrive> drive(emu::Family family, uint32_t cdrom = 0,
                                           bool cipher = false) {
    auto o = options_for(family, kHidden + kData + cdrom);
    o.hiddenSectors = kHidden;
    o.cdromSectors = cdrom;
    o.cipher = cipher;
    return attach('E', o, std::string(emu::family_name(family)) + ".img");
  }
  // Frees the letters for the next family's drive.
  void detach_all() {
    for (char letter : attached_) UFDK_DetachDrive(letter);
    attached_.clear();
  }
  // The private part at `letter` opens with `password` only and shows a
  // readable volume (the login labels it); afterwards the public area is
  // shown again.
  static void expect_guarded(char letter, const char* password) {
    EXPECT_EQ(UFDK_LoginPrivateArea(letter, ""), 0) << "opens with the empty password";
    EXPECT_EQ(UFDK_LoginPrivateArea(letter, "not-it"), 0) << "opens with a wrong password";
    ASSERT_EQ(UFDK_LoginPrivateArea(letter, password), 1);
    EXPECT_EQ(shown_label(letter), "LockedSpace");
    EXPECT_EQ(UFDK_LogoutPrivateArea(letter), 1);
  }
};

TEST_F(DivisionOutcome, ASecondRecordAloneKeepsItsPasswordOnTheOneLun) {
  for (const auto family : {emu::Family::TV7140AB, emu::Family::TV7122, emu::Family::TV7126}) {
    SCOPED_TRACE(std::string(emu::family_name(family)));
    auto d = drive(family);
    ASSERT_TRUE(d);
    const auto first = partition(0, 0, "", "NONE");
    const auto second = partition(kData, kData / 2, "only-pw", "ONLY");
    ASSERT_EQ(UFDK_SetRemovableDrivePartitions(&first, &second, 'E'), 1);
    expect_guarded('E', "only-pw");
    detach_all();
  }
}

TEST_F(DivisionOutcome, TwoPrivatePartsBehindACdromWhereOnlyOneRecordCanHoldAPasswordAreRefused) {
  auto d = drive(emu::Family::TV7140AB, kCdrom);
  ASSERT_TRUE(d);
  const auto before = image_bytes(*d);
  const auto block = d->read_ublock_sector(0);
  const auto first = partition(kData / 2, kData / 4, "pw-one", "ONE");
  const auto second = partition(kData / 2, kData / 4, "pw-two", "TWO");
  EXPECT_EQ(UFDK_SetRemovableDrivePartitions(&first, &second, 'F'), 0);
  EXPECT_EQ(d->read_ublock_sector(0), block);
  EXPECT_TRUE(image_bytes(*d) == before);
}

TEST_F(DivisionOutcome, ACipherSizingWithoutTheLoadedKeyIsRefused) {
  auto d = drive(emu::Family::TV7122, 0, true);
  ASSERT_TRUE(d);
  ASSERT_EQ(UFDK_ChangePassword("", "pw", "h", 'E'), 1);
  ASSERT_EQ(UFDK_LoginPrivateArea('E', "pw"), 1);
  ASSERT_EQ(UFDK_LogoutPrivateArea('E'), 1);  // the key area is zero again
  const auto block = d->read_ublock_sector(0);
  const auto before = image_bytes(*d);
  EXPECT_EQ(UFDK_SettingPartitionSize(0, 0, kHidden, 'E'), 0);
  EXPECT_EQ(d->read_ublock_sector(0), block);
  EXPECT_TRUE(image_bytes(*d) == before);
}

TEST_F(DivisionOutcome, ACipherPrivateFormatWithoutTheLoadedKeyIsRefused) {
  auto d = drive(emu::Family::TV7122, 0, true);
  ASSERT_TRUE(d);
  const auto first = partition(kData, kData / 4, "pw", "DATA");
  const auto second = partition(0, 0, "", "");
  ASSERT_EQ(UFDK_SetRemovableDrivePartitions(&first, &second, 'E'), 1);
  ASSERT_EQ(UFDK_LoginPrivateArea('E', "pw"), 1);
  ASSERT_EQ(UFDK_LogoutPrivateArea('E'), 1);  // the key area is zero again
  const auto before = image_bytes(*d);
  EXPECT_EQ(UFDK_FormatPrivateDisk('E'), 0);
  EXPECT_EQ(UFDK_GetLastResult(), UFDK_RESULT_WRONG_AREA_SHOWN) << "log in first";
  EXPECT_TRUE(image_bytes(*d) == before);
  expect_guarded('E', "pw");
}

TEST_F(DivisionOutcome, BehindACdromEachCipherLunFormatsUnderItsOwnKeyRecord) {
  auto d = drive(emu::Family::TV7122, kCdrom, true);
  ASSERT_TRUE(d);
  const auto first = partition(kData / 2, kData / 4, "pw-one", "ONE");
  const auto second = partition(kData / 2, kData / 4, "pw-two", "TWO");
  ASSERT_EQ(UFDK_SetRemovableDrivePartitions(&first, &second, 'F'), 1);
  expect_guarded('F', "pw-one");
  expect_guarded('G', "pw-two");
}

// The key sector goes back before the layout: when it cannot be written, the
// new private areas would be formatted under a key their records do not hold.
TEST_F(DivisionOutcome, ACipherDivisionWhoseKeyRecordsCannotBeWrittenIsNotReportedDone) {
  auto d = drive(emu::Family::TV7122, kCdrom, true);
  ASSERT_TRUE(d);
  const auto block = d->read_ublock_sector(0);
  const auto first = partition(kData / 2, kData / 4, "pw-one", "ONE");
  const auto second = partition(kData / 2, kData / 4, "pw-two", "TWO");
  d->fail_nth_command(0xD3, 1);  // the key sector's write
  EXPECT_EQ(UFDK_SetRemovableDrivePartitions(&first, &second, 'F'), 0);
  EXPECT_EQ(d->read_ublock_sector(0), block);
}

TEST_F(DivisionOutcome, TheSingleLunFamilyKeepsItsPublicVolumeBesideTheNewPrivateOne) {
  auto d = drive(emu::Family::TV7140AA);
  ASSERT_TRUE(d);
  const auto first = partition(kData, kData / 4, "pw", "DATA");
  const auto second = partition(0, 0, "", "");
  ASSERT_EQ(UFDK_SetRemovableDrivePartitions(&first, &second, 'E'), 1);
  EXPECT_EQ(shown_label('E'), "DATA");
  expect_guarded('E', "pw");
  EXPECT_EQ(shown_label('E'), "DATA");
}

TEST_F(DivisionOutcome, TheSingleLunFamilyRefusesEqualPartsItCouldNotTellApart) {
  auto d = drive(emu::Family::TV7140AA);
  ASSERT_TRUE(d);
  const auto block = d->read_ublock_sector(0);
  const auto before = image_bytes(*d);
  const auto first = partition(kData, kData / 2, "pw", "DATA");
  const auto second = partition(0, 0, "", "");
  EXPECT_EQ(UFDK_SetRemovableDrivePartitions(&first, &second, 'E'), 0);
  EXPECT_EQ(d->read_ublock_sector(0), block);
  EXPECT_TRUE(image_bytes(*d) == before);
}

TEST_F(DivisionOutcome, ARedivisionWhileThePrivateAreaSharesThePublicAddressesIsRefused) {
  for (const auto family : {emu::Family::TV7140AA, emu::Family::TV7126}) {
    SCOPED_TRACE(std::string(emu::family_name(family)));
    auto d = drive(family);
    ASSERT_TRUE(d);
    const auto first = partition(kData, kData / 4, "pw", "DATA");
    const auto second = partition(0, 0, "", "");
    ASSERT_EQ(UFDK_SetRemovableDrivePartitions(&first, &second, 'E'), 1);
    ASSERT_EQ(UFDK_LoginPrivateArea('E', "pw"), 1);
    const auto block = d->read_ublock_sector(0);
    const auto before = image_bytes(*d);
    EXPECT_EQ(UFDK_SettingPartitionSize(0, 0, kHidden, 'E'), 0);
    EXPECT_EQ(UFDK_SetRemovableDrivePartitions(&first, &second, 'E'), 0);
    EXPECT_EQ(d->read_ublock_sector(0), block);
    EXPECT_TRUE(image_bytes(*d) == before);
    detach_all();
  }
}

TEST_F(DivisionOutcome, ALoginThatSwitchesNothingSaysSo) {
  auto d = drive(emu::Family::TV7122, kCdrom);
  ASSERT_TRUE(d);
  // Through the CD-ROM's letter.
  EXPECT_EQ(UFDK_LoginPrivateArea('E', ""), 0);
  EXPECT_EQ(UFDK_IsPrivateArea('E'), 0);
  // A switch command the controller fails.
  const auto first = partition(kData, kData / 4, "pw", "DATA");
  const auto second = partition(0, 0, "", "");
  ASSERT_EQ(UFDK_SetRemovableDrivePartitions(&first, &second, 'F'), 1);
  d->fail_nth_command(0xD8, 1, 0x04);
  EXPECT_EQ(UFDK_LoginPrivateArea('F', "pw"), 0);
  EXPECT_EQ(UFDK_IsPrivateArea('F'), 0);
}

TEST_F(DivisionOutcome, AFormatWhosePassFailsIsNotReportedDone) {
  auto d = drive(emu::Family::TV7122);
  ASSERT_TRUE(d);
  d->fail_nth_command(0xD8, 1, 0x08);  // the first data write
  EXPECT_EQ(UFDK_FormatDisk('E', 0), 0);
  d->clear_faults();
  EXPECT_EQ(UFDK_FormatDisk('E', 0), 1);
}

// Areas below 16 MB take the fixed-geometry writers: a step of theirs that
// fails fails the division too.
TEST_F(DivisionOutcome, ADivisionWhoseSmallVolumeCannotBeWrittenIsNotReportedDone) {
  auto d = drive(emu::Family::TV7122);
  ASSERT_TRUE(d);
  const auto first = partition(20000, 0, "", "SMALL");
  const auto second = partition(kData - 20000, 0, "", "REST");
  d->fail_nth_command(0xD8, 1, 0x08);  // the first data write: the small volume's MBR
  EXPECT_EQ(UFDK_SetRemovableDrivePartitions(&first, &second, 'E'), 0);
}

TEST_F(DivisionOutcome, ADivisionWhosePasswordCannotBeStoredIsNotReportedDone) {
  auto d = drive(emu::Family::TV7126);
  ASSERT_TRUE(d);
  const auto first = partition(kData, kData / 4, "pw", "DATA");
  const auto second = partition(0, 0, "", "");
  // Sector 0 is written by the layout, then again for the password.
  d->fail_nth_command(0xD3, 2);
  EXPECT_EQ(UFDK_SetRemovableDrivePartitions(&first, &second, 'E'), 0);
}

}  // namespace
}  // namespace ufdk::areas
