// Safe removal of emulated devices: every letter goes, or three vetoed attempts.
#include <gtest/gtest.h>

#include <vector>

#include "discovery_fixture.h"
#include "platform/drive_table.h"
#include "platform/emulated/emulated_host.h"
#include "ufdk/ufdk.h"

namespace ufdk::testing {
namespace {

class SafeRemoval : public DiscoveryTest {
 protected:
  SafeRemoval() { platform::EmulatedHost::instance().clear_recorded_sleeps(); }
  static std::vector<uint32_t> waits() {
    return platform::EmulatedHost::instance().recorded_sleeps();
  }
};

// From either letter: the CD-ROM letter reaches the same device as the disk.
class SafeRemovalFrom : public SafeRemoval, public ::testing::WithParamInterface<char> {};

TEST_P(SafeRemovalFrom, RemovesEveryLetterOfTheDevice) {
  attach_example();
  platform::EmulatedHost::instance().clear_recorded_sleeps();
  EXPECT_EQ(UFDK_DoSafeRemove(GetParam()), 1);
  EXPECT_EQ(platform::DriveTable::instance().attached_letters(), std::vector<char>{'K'});
  EXPECT_EQ(UFDK_GetRelatedLetter('F'), 0);
  EXPECT_TRUE(waits().empty());
}

INSTANTIATE_TEST_SUITE_P(DiskOrCdrom, SafeRemovalFrom, ::testing::Values('F', 'G'));

TEST_F(SafeRemoval, AVetoedRemovalFailsAfterThreeAttemptsHalfASecondApart) {
  auto drive = attach_disk_and_cdrom('F', "SERIALFG");
  drive->set_eject_veto(true);
  platform::EmulatedHost::instance().clear_recorded_sleeps();
  EXPECT_EQ(UFDK_DoSafeRemove('F'), 0);
  EXPECT_EQ(waits(), (std::vector<uint32_t>{500, 500, 500}));
  EXPECT_EQ(platform::DriveTable::instance().attached_letters(), (std::vector<char>{'F', 'G'}));

  drive->set_eject_veto(false);
  EXPECT_EQ(UFDK_DoSafeRemove('G'), 1);
  EXPECT_TRUE(platform::DriveTable::instance().attached_letters().empty());
}

TEST_F(SafeRemoval, ALetterWithoutADeviceAnswersZeroAtOnce) {
  EXPECT_EQ(UFDK_DoSafeRemove('Q'), 0);
  EXPECT_EQ(UFDK_DoSafeRemove('?'), 0);
  EXPECT_TRUE(waits().empty());
}

}  // namespace
}  // namespace ufdk::testing
