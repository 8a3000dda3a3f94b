// The volume a letter shows, through the C API: type by cluster count, label
// set and read back, nothing for an area without a volume.
#include <gtest/gtest.h>

#include <string>

#include "support/virtual_drive_fixture.h"

namespace ufdk {
namespace {

// Formats virtual drives of different sizes and checks what UFDK_GetVolumeInfo and
// UFDK_SetVolumeLabel make of them. An area has no volume until UFDK_FormatDisk has run, so the
// query must first fail, then report the type and finally the label that was set.
class VolumeInfo : public testing::VirtualDriveTest {};

struct VolumeCase {
  uint32_t sectors;
  const char* type;
};

class VolumeTypes : public VolumeInfo, public ::testing::WithParamInterface<VolumeCase> {};

TEST_P(VolumeTypes, FormattedAreaReportsItsTypeAndTakesALabel) {
  ASSERT_TRUE(attach('E', options_for(emu::Family::TV7122, GetParam().sectors)));
  // Eleven label characters plus the null make 12.
  char label[12] = {}, type[8] = {};
  EXPECT_EQ(UFDK_GetVolumeInfo('E', label, sizeof label, type, sizeof type), 0);

  ASSERT_EQ(UFDK_FormatDisk('E', 0), 1);
  ASSERT_EQ(UFDK_GetVolumeInfo('e', label, sizeof label, type, sizeof type), 1);
  EXPECT_STREQ(type, GetParam().type);
  ASSERT_EQ(UFDK_SetVolumeLabel('E', "STICK"), 1);
  ASSERT_EQ(UFDK_GetVolumeInfo('E', label, sizeof label, type, sizeof type), 1);
  EXPECT_STREQ(label, "STICK");
  EXPECT_EQ(UFDK_GetVolumeInfo('E', label, 5, type, sizeof type), 0);  // "STICK" needs 6
}

// At 512 bytes a sector these are 3 MiB, 128 MiB and 1025 MiB, one size for each FAT type.
INSTANTIATE_TEST_SUITE_P(Sizes, VolumeTypes,
                         ::testing::Values(VolumeCase{6144, "FAT12"}, VolumeCase{262144, "FAT16"},
                                           VolumeCase{2097152 + 2048, "FAT32"}));

TEST_F(VolumeInfo, RefusesBadLettersAndLongLabels) {
  ASSERT_TRUE(attach('E', options_for(emu::Family::TV7126)));
  ASSERT_EQ(UFDK_FormatDisk('E', 0), 1);
  char label[12] = {}, type[8] = {};
  EXPECT_EQ(UFDK_GetVolumeInfo('1', label, sizeof label, type, sizeof type), 0);
  EXPECT_EQ(UFDK_GetVolumeInfo('Q', label, sizeof label, type, sizeof type), 0);
  EXPECT_EQ(UFDK_GetVolumeInfo('E', nullptr, 12, type, sizeof type), 0);
  // Twelve characters, one more than a FAT label holds: this call refuses the label instead of
  // cutting it.
  EXPECT_EQ(UFDK_SetVolumeLabel('E', "TWELVE_CHARS"), 0);
  EXPECT_EQ(UFDK_SetVolumeLabel('E', nullptr), 0);
}

}  // namespace
}  // namespace ufdk
