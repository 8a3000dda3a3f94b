// The drive's command counts, which the benchmarks print per export: off
// until reset, then every command by kind, failed ones included.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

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

// Calls whose steps each ask for the main sector read it once, also across
// the store's SYNCHRONIZE CACHE commands; a division reads it again only
// after its layout has written it. Each call still does its work.
TEST_F(CommandCounts, MainSectorReadOncePerCallWhereNothingWritesIt) {
  auto o = options_for(emu::Family::TV7122, 1u << 18);
  o.hiddenSectors = 4096;
  auto drive = attach('E', o);
  ASSERT_TRUE(drive);
  ASSERT_EQ(UFDK_InitHidden(0, 'E'), 1);
  // Beside the image: a second TempDir of this test would be the same folder.
  const std::string source = temp_.file("one.bin").string();
  {
    std::FILE* f = std::fopen(source.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("a small file", f);
    std::fclose(f);
  }
  uint32_t a = 0, b = 0, c = 0, d = 0;
  struct Row {
    const char* call;
    std::function<bool()> run;
    uint64_t mainReads;
  };
  const Row rows[] = {
      {"GetPartitionSize", [&] { return UFDK_GetPartitionSize(&a, &b, &c, 'E') == 1; }, 1},
      {"GetRemovableDrivePartitions",
       [&] { return UFDK_GetRemovableDrivePartitions(&a, &b, &c, &d, 'E') == 1; }, 1},
      {"WriteDataToHidden",
       [&] { return UFDK_WriteDataToHidden(source.c_str(), "one", 1, 'E', nullptr) == 1; }, 1},
      {"SetRemovableDrivePartitions",
       [&] {
         UFDK_RemovablePartition first{}, second{};
         first.TotalSectors = a + c - 8192;
         second.TotalSectors = 8192;
         return UFDK_SetRemovableDrivePartitions(&first, &second, 'E') == 1;
       },
       2},
  };
  for (const Row& row : rows) {
    drive->reset_command_counts();
    ASSERT_TRUE(row.run()) << row.call;
    EXPECT_EQ(drive->command_counts().ublockReadsByIndex[UBlockUnit()], row.mainReads) << row.call;
  }
  ASSERT_EQ(UFDK_GetRemovableDrivePartitions(&a, &b, &c, &d, 'E'), 1);
  EXPECT_EQ(c, 8192u) << "the division took effect";
  EXPECT_EQ(UFDK_GetFileSize("one", 0, 'E'), 1u) << "the put took effect";
}

}  // namespace
}  // namespace ufdk::testing
