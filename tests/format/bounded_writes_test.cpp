// Both formatters hand the area their structures in chunks of bounded size,
// so memory stays small however large the area claims to be.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/byte_order.h"
#include "format/aligned_format.h"
#include "format/fixed_writers.h"
#include "memory_area.h"
#include "protection/data_key.h"
#include "support/private_area.h"
#include "support/trace_capture.h"
#include "support/virtual_drive_fixture.h"
#include "transport/open_usb.h"

namespace ufdk::format {
namespace {

using testing::MemoryArea;

// The size a hostile configuration block once claimed for a private area.
constexpr uint32_t kClaimedSectors = 2181038080u;
constexpr uint32_t kStamp = 0x5A5A0000u;

uint32_t largest_write(const MemoryArea& area) {
  uint32_t largest = 0;
  for (const auto& w : area.writes) largest = std::max(largest, w.count);
  return largest;
}

uint64_t sectors_written(const MemoryArea& area) {
  uint64_t total = 0;
  for (const auto& w : area.writes) total += w.count;
  return total;
}

TEST(BoundedWrites, AlignedImageOfAHugeAreaGoesOutInChunks) {
  MemoryArea area;
  ASSERT_EQ(_UFD_DoFormat(area, "BIG", 2, 0, kClaimedSectors, 8192), 0u);
  const auto layout = plan_aligned_layout(kClaimedSectors, 8192);
  ASSERT_TRUE(layout);
  EXPECT_GT(layout->image_sectors(), 4 * kWriteChunkSectors);
  EXPECT_EQ(largest_write(area), kWriteChunkSectors);
  EXPECT_EQ(sectors_written(area), layout->image_sectors());
  EXPECT_EQ(area.at(0)[510], 0x55);
  EXPECT_EQ(area.at(layout->partitionStart)[510], 0x55);
}

TEST(BoundedWrites, FixedWritersOfAHugeAreaGoOutInChunks) {
  MemoryArea area;
  ASSERT_EQ(SetupVolume(area, 0, "BIG", kClaimedSectors, 0, kStamp), 0u);
  EXPECT_LE(largest_write(area), kWriteChunkSectors);
  // Each FAT far larger than one chunk, yet whole: its head, then zeros.
  const uint32_t reserved = area.at(63)[14];
  const uint32_t fatSectors = load_le32(area.at(63), 36);
  EXPECT_GT(fatSectors, 4 * kWriteChunkSectors);
  EXPECT_EQ(area.at(63 + reserved)[0], 0xF8);
  EXPECT_EQ(area.at(63 + reserved + fatSectors)[0], 0xF8);
  EXPECT_GE(sectors_written(area), 2ull * fatSectors);
}

class AreaBeyondTheFlash : public ufdk::testing::VirtualDriveTest {};

// A cipher-engine drive of 40 000 sectors whose block claims a private area
// of 2 181 038 080: refused before anything is planned or written.
TEST_F(AreaBeyondTheFlash, FormatPrivateDiskRefusesIt) {
  auto o = options_for(emu::Family::TV7122, 40000);
  o.cipher = true;
  auto drive = attach('E', o);
  ASSERT_TRUE(drive);
  ASSERT_TRUE(ufdk::testing::give_private_area('E', 4000));
  {
    // As a password check leaves it: a data key loaded, so only the size refuses.
    auto handle = transport::OpenUsb('E');
    protection::DataKeyHalves halves;
    halves.a.fill(0x3C);
    halves.b.fill(0xC3);
    protection::load_data_key(handle, halves);
  }
  ASSERT_TRUE(ufdk::testing::edit_ublock('E', 0, [](const controller::UBlockSector& s) {
    s.data_lun_record(0)->set_private_size(kClaimedSectors);
  }));
  const auto before = drive->read_flash(0, drive->total_sectors());
  ufdk::testing::TraceCapture trace;
  EXPECT_EQ(UFDK_FormatPrivateDisk('E'), 0);
  EXPECT_TRUE(trace.contains("UFDK_FormatDisk: Disk E: area larger than the flash\n"));
  EXPECT_TRUE(drive->read_flash(0, drive->total_sectors()) == before);
}

}  // namespace
}  // namespace ufdk::format
