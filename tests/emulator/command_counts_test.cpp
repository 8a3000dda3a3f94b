// The drive's command counts, which the benchmarks print per export: off
// until reset, then every command by kind, failed ones included.
#include <gtest/gtest.h>

#include "common/process_state.h"
#include "support/virtual_drive_fixture.h"
#include "ufdk/ufdk.h"

namespace ufdk::testing {
namespace {

class CommandCounts : public VirtualDriveTest {};

TEST_F(CommandCounts, CountFromTheResetByKindFailuresIncluded) {
  auto o = options_for(emu::Family::TV7122, 65536);
  o.hiddenSectors = 4096;
  auto drive = attach('E', o);
  ASSERT_TRUE(drive);
  std::vector<uint8_t> sector(512);
  ASSERT_EQ(UFDK_ReadHiddenAreaSectors(sector.data(), 0, 1, 'E'), 1);
  EXPECT_EQ(drive->command_counts().total, 0u) << "nothing counted before a reset";

  drive->reset_command_counts();
  ASSERT_EQ(UFDK_ReadHiddenAreaSectors(sector.data(), 0, 1, 'E'), 1);
  auto c = drive->command_counts();
  EXPECT_EQ(c.total, 4u);
  EXPECT_EQ(c.byOpcode[0xCA], 1u);
  EXPECT_EQ(c.byOpcode[0xC0], 1u);
  EXPECT_EQ(c.byOpcode[0xD4], 1u);
  EXPECT_EQ(c.ublockReadsByIndex[UBlockUnit()], 1u);
  EXPECT_EQ(c.byOpcode[0xD8], 1u);
  EXPECT_EQ(c.vendorBySubcode[0x07], 1u);

  drive->fail_nth_command(0xD8, 1, 0x07);
  ASSERT_EQ(UFDK_ReadHiddenAreaSectors(sector.data(), 0, 1, 'E'), 0);
  c = drive->command_counts();
  EXPECT_EQ(c.total, 8u);
  EXPECT_EQ(c.vendorBySubcode[0x07], 2u);

  drive->reset_command_counts();
  EXPECT_EQ(drive->command_counts().total, 0u);
}

}  // namespace
}  // namespace ufdk::testing
