// The fixed-geometry writers and SetupVolume over an area in memory.
#include "format/fixed_writers.h"

#include <gtest/gtest.h>

#include <string>

#include "common/byte_order.h"
#include "format/fat_time.h"
#include "format/fixed_layout.h"
#include "memory_area.h"
#include "support/trace_capture.h"

namespace ufdk::format {
namespace {

using testing::MemoryArea;
using Sector = MemoryArea::Sector;

constexpr uint32_t kStamp = 0x58B16C3Du;

// The length is explicit because some of the bytes compared are zeros; an expected value with a
// zero inside needs std::string(literal, n) too, or it would end at the first one.
std::string text(const Sector& s, size_t at, size_t n) {
  return std::string(reinterpret_cast<const char*>(s.data() + at), n);
}

TEST(FatTimeStamp, PacksLocalTime) {
  const platform::LocalTime t{2024, 5, 17, 13, 45, 59, 0};
  EXPECT_EQ(fat_time_stamp(t),
            (44u << 25) | (5u << 21) | (17u << 16) | (13u << 11) | (45u << 5) | 29u);
  // The year field has 7 bits and counts from 1980. 1970 would be -10 and 2200 would be 220; they
  // are held at 0 and 127 instead of wrapping to some other year.
  EXPECT_EQ(fat_time_stamp({1970, 1, 1, 0, 0, 0, 0}) >> 25, 0u);
  EXPECT_EQ(fat_time_stamp({2200, 1, 1, 0, 0, 0, 0}) >> 25, 127u);
}

TEST(SetupVolume, Fat16WorkedLayout) {
  MemoryArea area;
  ASSERT_EQ(SetupVolume(area, 1, "DATA", 20480, 0, kStamp), 0u);
  // MBR, boot record (6), FAT 1, FAT 2, root directory.
  ASSERT_EQ(area.writes.size(), 5u);
  // Pairs of first sector and count. The partition starts at 63 and has 20480 - 63 = 20417
  // sectors, or 10208 clusters of 2; at 256 entries per FAT sector this rounds up to 40. So 63 + 6
  // = 69, 69 + 40 = 109, 109 + 40 = 149, and 512 root entries of 32 bytes take 32 sectors.
  const uint32_t expected[5][2] = {{0, 1}, {63, 6}, {69, 40}, {109, 40}, {149, 32}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(area.writes[i].sector, expected[i][0]) << i;
    EXPECT_EQ(area.writes[i].count, expected[i][1]) << i;
  }
  const Sector mbr = area.at(0);
  EXPECT_EQ(text(mbr, 446, 8), std::string("\x80\x01\x01\x00\x0E\xFE\x3F\x01", 8));
  EXPECT_EQ(load_le32(mbr, 454), 63u);
  EXPECT_EQ(load_le32(mbr, 458), 20417u);
  EXPECT_EQ(load_le32(mbr, 440), 0u);
  EXPECT_EQ(load_le16(mbr, 510), 0xAA55);

  const Sector boot = area.at(63);
  EXPECT_EQ(text(boot, 0, 11), "\xEB\x3C\x90MSWIN4.1");
  EXPECT_EQ(boot[13], 2);
  EXPECT_EQ(load_le16(boot, 14), 6);
  EXPECT_EQ(load_le16(boot, 17), 512);
  EXPECT_EQ(load_le16(boot, 19), 0);
  EXPECT_EQ(load_le16(boot, 22), 40);
  EXPECT_EQ(load_le16(boot, 24), 63);
  EXPECT_EQ(load_le16(boot, 26), 255);
  EXPECT_EQ(load_le32(boot, 28), 63u);
  EXPECT_EQ(load_le32(boot, 32), 20417u);
  EXPECT_EQ(load_le32(boot, 39), 1234u);
  EXPECT_EQ(text(boot, 43, 11), "DATA       ");
  EXPECT_EQ(text(boot, 54, 8), "FAT16   ");
  EXPECT_EQ(boot[62], 0xFC);  // the jump lands on the boot code
  EXPECT_EQ(load_le16(boot, 510), 0xAA55);

  // Entry 0 carries the media byte F8, entry 1 an end mark, and the fifth byte belongs to cluster
  // 2, which is free.
  for (uint32_t fat : {69u, 109u})
    EXPECT_EQ(text(area.at(fat), 0, 5), std::string("\xF8\xFF\xFF\xFF\x00", 5));
  const Sector root = area.at(149);
  EXPECT_EQ(text(root, 0, 12), "DATA       \x08");
  EXPECT_EQ(load_le32(root, 22), kStamp);
  EXPECT_EQ(area.written_sectors(), (std::vector<uint32_t>{0, 63, 69, 109, 149}));
}

TEST(SetupVolume, Fat32WorkedLayout) {
  MemoryArea area;
  ASSERT_EQ(SetupVolume(area, 0, "DATA", 7831552, 0, kStamp), 0u);
  EXPECT_EQ(area.writes,
            MemoryArea::chunked({{0, 1}, {63, 36}, {99, 7647}, {7746, 7647}, {15393, 16}}));
  const Sector mbr = area.at(0);
  EXPECT_EQ(mbr[450], 0x0C);
  EXPECT_EQ(mbr[453], (7831489 / 16384) % 256);

  const Sector boot = area.at(63);
  EXPECT_EQ(text(boot, 0, 11), "\xEB\x58\x90MSWIN4.1");
  EXPECT_EQ(boot[13], 8);
  EXPECT_EQ(load_le16(boot, 14), 36);
  EXPECT_EQ(load_le16(boot, 22), 0);
  EXPECT_EQ(load_le32(boot, 32), 7831489u);
  EXPECT_EQ(load_le32(boot, 36), 7647u);
  EXPECT_EQ(load_le32(boot, 44), 2u);
  EXPECT_EQ(load_le16(boot, 48), 1);
  EXPECT_EQ(load_le16(boot, 50), 6);
  EXPECT_EQ(load_le32(boot, 67), 1234u);
  EXPECT_EQ(text(boot, 71, 11), "DATA       ");
  EXPECT_EQ(text(boot, 82, 8), "FAT32   ");
  EXPECT_EQ(boot[90], 0xFC);

  const Sector info = area.at(64);
  EXPECT_EQ(text(info, 0, 4), "RRaA");
  // The data sectors are 7831489 - 36 - 2 * 7647 = 7816159, which make 977019 clusters of 8. The
  // root directory has taken cluster 2, so 977018 are free and the search for the next one starts
  // at 3.
  EXPECT_EQ(load_le32(info, 488), 977018u);
  EXPECT_EQ(load_le32(info, 492), 3u);
  EXPECT_EQ(load_le32(info, 508), 0xAA550000u);
  EXPECT_EQ(load_le16(area.at(65), 510), 0xAA55);
  // The three boot sectors are repeated from sector 6 of the partition, the backup position stored
  // at byte 50: 63 + 6 = 69.
  for (uint32_t s = 0; s < 3; ++s) EXPECT_EQ(area.at(69 + s), area.at(63 + s)) << s;

  for (uint32_t fat : {99u, 7746u})
    EXPECT_EQ(text(area.at(fat), 0, 13),
              std::string("\xF8\xFF\xFF\x0F\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x0F\x00", 13));
  EXPECT_EQ(text(area.at(15393), 0, 12), "DATA       \x08");
}

TEST(SetupVolume, EmptyLabelLeavesTheRootDirectoryZero) {
  for (const uint8_t fat16 : {uint8_t{1}, uint8_t{0}}) {
    MemoryArea area;
    const uint32_t t = fat16 ? 20480 : 1048576;
    ASSERT_EQ(SetupVolume(area, fat16, "", t, 0, kStamp), 0u);
    // The root directory is the last write of both writers, so its sector need not be worked out
    // here.
    const uint32_t root = area.writes.back().sector;
    EXPECT_EQ(area.at(root), Sector{});
    EXPECT_EQ(text(area.at(63), fat16 ? 43 : 71, 11), "NO NAME    ");
  }
}

TEST(SetupVolume, LabelIsCutToElevenBytes) {
  MemoryArea area;
  ASSERT_EQ(SetupVolume(area, 1, "LONGER THAN ELEVEN", 20480, 0, kStamp), 0u);
  EXPECT_EQ(text(area.at(149), 0, 11), "LONGER THAN");
}

TEST(SetupVolume, EndCylinderWrapsFromTwoGigabytes) {
  struct Row {
    uint32_t partition;
    uint8_t endCylinder;
  };
  // The end cylinder is partition / 16384 cut to a byte: 4194303 gives 255, 4194304 gives 256 and
  // so 0, and another 16384 gives 1. Bytes 451 and 452 stay FE and 3F, so the two upper cylinder
  // bits, which share the sector byte, remain 0.
  for (const Row& r : {Row{4194303, 255}, Row{4194304, 0}, Row{4194304 + 16384, 1}}) {
    MemoryArea area;
    ASSERT_NE(SetupMBA(area, 0, r.partition + 63, 0), 0u);
    const Sector mbr = area.at(0);
    EXPECT_EQ(mbr[451], 0xFE);
    EXPECT_EQ(mbr[452], 0x3F);
    EXPECT_EQ(mbr[453], r.endCylinder) << r.partition;
  }
}

TEST(SetupVolume, LengthZeroAsksTheArea) {
  MemoryArea area(false, 20480);
  // With length 0 the size comes from the area, and the return value is the partition's length,
  // 20480 - 63. An area that reports 0 as well is refused with 38.
  EXPECT_EQ(SetupMBA(area, 1, 0, 0), 20417u);
  MemoryArea none(false, 0);
  EXPECT_EQ(SetupVolume(none, 1, "X", 0, 0, kStamp), 38u);
  EXPECT_TRUE(none.writes.empty());
}

TEST(SetupVolume, AreaFromAnOffsetSector) {
  MemoryArea area;
  ASSERT_EQ(SetupVolume(area, 1, "X", 20480, 500, kStamp), 0u);
  EXPECT_EQ(area.writes.front().sector, 500u);
  EXPECT_EQ(area.writes.back().sector, 500u + 149);
}

// Partitions too small for 4085 clusters become FAT12 with the same numbers.
TEST(SetupVolume, SmallAreasAreFat12) {
  MemoryArea area;
  ASSERT_EQ(SetupVolume(area, 1, "SMALL", 4096, 0, kStamp), 0u);
  EXPECT_EQ(area.at(0)[450], 0x01);
  const Sector boot = area.at(63);
  EXPECT_EQ(text(boot, 54, 8), "FAT12   ");
  EXPECT_EQ(boot[13], 2);
  EXPECT_EQ(load_le16(boot, 22), 8);  // ceil(2016 / 256)
  EXPECT_EQ(text(area.at(69), 0, 4), std::string("\xF8\xFF\xFF\x00", 4));
  EXPECT_EQ(text(area.at(69 + 16), 0, 12), "SMALL      \x08");

  // 8337 sectors less 6 reserved, 2 * 17 FAT and 32 root sectors leave 4132 clusters of 2, enough
  // for FAT16; 8129 sectors leave 4029, below 4085.
  const auto atLimit = fixed_fat16_layout(8400 - 63);
  ASSERT_TRUE(atLimit);
  EXPECT_EQ(atLimit->type, FatType::Fat16);
  EXPECT_EQ(fixed_fat16_layout(8192 - 63)->type, FatType::Fat12);
}

TEST(SetupVolume, AreasWithoutRoomForAVolumeAreRefusedBeforeWriting) {
  // Lengths 1 and 63 leave no sector past the 63 in front of the partition; 100 leaves 37, fewer
  // than the 38 of boot record and root directory.
  for (uint32_t t : {1u, 63u, 100u}) {
    MemoryArea area;
    EXPECT_EQ(SetupVolume(area, 1, "X", t, 0, kStamp), 38u) << t;
    EXPECT_TRUE(area.writes.empty()) << t;
  }
  // FAT32 needs 65 525 clusters; FAT16 has too many above 2 GB at 64-sector clusters.
  MemoryArea small;
  EXPECT_EQ(SetupVolume(small, 0, "X", 20480, 0, kStamp), 38u);
  MemoryArea big;
  EXPECT_EQ(SetupVolume(big, 1, "X", 5000000, 0, kStamp), 38u);
}

TEST(FixedLayout, TableClusterSizes) {
  struct Row {
    bool fat16;
    uint32_t partition;
    uint8_t spc;
    uint32_t fat;
  };
  // FAT16 rounds its FAT length up and FAT32 rounds it down: 999937 / 16 / 256 is just over 244
  // and gives 245, 1048513 / 8 / 128 is just under 1024 and gives 1023. Rounding down still
  // suffices because the reserved sectors and the FATs themselves reduce the clusters to be
  // mapped. The first two rows sit on both sides of the step from 2 to 4 sectors per cluster.
  for (const Row& r :
       {Row{true, 131072, 2, 256}, Row{true, 131073, 4, 128}, Row{true, 1000000 - 63, 16, 245},
        Row{true, 1048576, 16, 256}, Row{false, 263200, 4, 514}, Row{false, 1048513, 8, 1023},
        Row{false, 67108864 - 63, 8, 65535}}) {
    const auto layout = r.fat16 ? fixed_fat16_layout(r.partition) : fixed_fat32_layout(r.partition);
    ASSERT_TRUE(layout) << r.partition;
    EXPECT_EQ(layout->sectorsPerCluster, r.spc) << r.partition;
    EXPECT_EQ(layout->fatSectors, r.fat) << r.partition;
    EXPECT_TRUE(volume_sound(layout->shape())) << r.partition;
  }
}

// Just above 256 MB the table's 4-sector clusters leave fewer than FAT32's
// 65 525: the cluster size halves until they are enough.
TEST(FixedLayout, Fat32ClustersHalveWhereTheTableGivesTooFew) {
  // With 4-sector clusters, 36 reserved sectors and two FATs of 512 leave 65271 clusters, 254
  // short; with 2-sector clusters two FATs of 1024 leave 130030.
  const auto layout = fixed_fat32_layout(262145);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->sectorsPerCluster, 2);
  EXPECT_EQ(layout->fatSectors, 262145u / 256);
  EXPECT_GE(layout->clusters, kMaxFat16Clusters + 1);
  EXPECT_EQ(fixed_fat32_layout(131072)->sectorsPerCluster, 1);
  EXPECT_FALSE(fixed_fat32_layout(65600));
}

TEST(FixedLayout, Fat32ClustersDoubleWhereEightSectorsAreTooMany) {
  const auto below = fixed_fat32_layout(0x7FFFFF00u);
  ASSERT_TRUE(below);
  EXPECT_EQ(below->sectorsPerCluster, 8);
  // Clusters of 8 would number about 536 million here, more than FAT32's 28-bit entries can
  // address, so the size doubles.
  const auto above = fixed_fat32_layout(0xFFFFFFC0u);
  ASSERT_TRUE(above);
  EXPECT_EQ(above->sectorsPerCluster, 16);
  EXPECT_EQ(above->fatSectors, 0xFFFFFFC0u / 2048);
  EXPECT_LE(above->clusters, kMaxFat32Clusters);
}

struct FailCase {
  uint8_t fat16;
  bool privateArea;
  // Counted from 1 in the writers' order: master boot record, boot record, FAT 1, FAT 2, root
  // directory.
  size_t failingWrite;
  uint32_t result;
  const char* line;
};

TEST(SetupVolume, EachFailingStepReportsItsCodeAndLine) {
  for (const FailCase& c : {
           FailCase{1, false, 1, 38, "SetupMBA: Write Public Data Failed\n"},
           FailCase{1, true, 1, 38, "SetupMBA: Write Private Data Failed\n"},
           FailCase{1, true, 2, 39, "SetupPBR_FAT16: Write Private Data Failed\n"},
           FailCase{1, false, 3, 40, "SetupFAT_FAT16: Write Public Data Failed. FAT1\n"},
           FailCase{1, false, 4, 40, "SetupFAT_FAT16: Write Public Data Failed. FAT2\n"},
           FailCase{1, true, 5, 40, "SetupFAT_FAT16: Write Private Data Failed. ROOT DIR\n"},
           FailCase{0, false, 2, 39, "SetupPBR_FAT32: Write Public Data Failed. ROOT DIR\n"},
           FailCase{0, true, 3, 40, "SetupFAT_FAT32: Write Private Data Failed. FAT1\n"},
           FailCase{0, false, 4, 40, "SetupFAT_FAT32: Write Public Data Failed. FAT2\n"},
           FailCase{0, false, 5, 40, "SetupFAT_FAT32: Write Public Data Failed. Dir\n"},
       }) {
    SCOPED_TRACE(c.line);
    testing::TraceCapture trace;
    MemoryArea area(c.privateArea);
    area.failWrite = c.failingWrite;
    // The numbering needs each FAT to go out as one write, which holds at these sizes; the
    // 7647-sector FATs in Fat32WorkedLayout are expected in chunks.
    EXPECT_EQ(SetupVolume(area, c.fat16, "X", c.fat16 ? 20480 : 1048576, 0, kStamp), c.result);
    // The failing write is itself recorded, so this shows that nothing is attempted after it.
    EXPECT_EQ(area.writes.size(), c.failingWrite);
    EXPECT_EQ(trace.lines(), std::vector<std::string>{c.line});
  }
}

}  // namespace
}  // namespace ufdk::format
