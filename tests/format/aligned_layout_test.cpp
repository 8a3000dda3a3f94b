// The aligned formatter's layout: size classes, allocation unit, and the
// search, held against the worked layouts and a literal form of the search.
#include "format/aligned_layout.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>

namespace ufdk::format {
namespace {

// Checks the layout planner from its inputs to its result. The megabyte class decides cluster size
// and geometry, controller memory supplies the allocation unit, and the search shortens the area
// and varies the reserved sectors and partition start until their sum with one cluster and both
// FATs is a multiple of the unit. Expected values come from fixed tables and from a plain
// nested-loop form of the search, which borrows type and cluster size from the planner. The last
// tests cover hits whose FAT is too short and units that cannot be met, where an unaligned layout
// is returned.
TEST(SizeClass, ClusterSizesByMegabytes) {
  struct Row {
    uint32_t mb;
    uint8_t fat16, fat32;
  };
  for (const Row& r : std::array<Row, 12>{{{15, 0, 0},
                                           {16, 4, 0},
                                           {127, 4, 0},
                                           {128, 8, 0},
                                           {255, 8, 0},
                                           {256, 16, 0},
                                           {511, 16, 0},
                                           {512, 0, 8},
                                           {8192, 0, 16},
                                           {16384, 0, 32},
                                           {32767, 0, 32},
                                           {32768, 0, 64}}}) {
    const ClusterSizes sizes = cluster_sizes(r.mb);
    EXPECT_EQ(sizes.fat16Family, r.fat16) << r.mb;
    EXPECT_EQ(sizes.fat32, r.fat32) << r.mb;
  }
  // A megabyte is 2048 sectors and the division rounds down: 32767 gives 15, one sector more gives
  // 16, the first class with a cluster size.
  EXPECT_EQ(size_class_mb(32767), 15u);
  EXPECT_EQ(size_class_mb(0xFFFFFFFFu), 2097151u);  // no 32-bit overflow
}

TEST(SizeClass, GeometryRowsAndTheLastRowAboveTheTable) {
  struct Row {
    uint32_t mb;
    uint16_t heads, spt;
  };
  // The rows for 2 and 3 sit on either side of a table edge, where sectors per track go from 16 to
  // 32. From 2048 up, the last geometry holds.
  for (const Row& r : std::array<Row, 8>{{{2, 2, 16},
                                          {3, 2, 32},
                                          {16, 2, 32},
                                          {31, 4, 32},
                                          {505, 32, 63},
                                          {2048, 128, 63},
                                          {32768, 128, 63},
                                          {2097151, 128, 63}}}) {
    const DiskGeometry g = disk_geometry(r.mb);
    EXPECT_EQ(g.heads, r.heads) << r.mb;
    EXPECT_EQ(g.sectorsPerTrack, r.spt) << r.mb;
  }
}

TEST(AllocationUnit, FromControllerMemoryByFamily) {
  std::array<uint8_t, 512> m{};
  // The byte pairs are chosen so that their order shows: 0x02, 0x00 is 512 high byte first but 2
  // low byte first, and 0x01, 0x00 is 256 or 1. The products below thus tell which reading each
  // firmware word gets.
  m[161] = 16;
  m[162] = 0x02;
  m[163] = 0x00;
  m[164] = 8;
  m[235] = 0x01;
  m[236] = 0x00;
  EXPECT_EQ(allocation_unit(0x28070200, m), 8u * 256);   // TV7126
  EXPECT_EQ(allocation_unit(0x28060200, m), 16u * 2);    // TV7122 0x0200
  EXPECT_EQ(allocation_unit(0x28060300, m), 16u * 512);  // TV7122 0x0300
  EXPECT_EQ(allocation_unit(0x16030801, m), 16u * 2);    // TV7140AA
  EXPECT_EQ(allocation_unit(0x16031109, m), 16u * 2);    // TV7140AB
  EXPECT_EQ(allocation_unit(0x02010000, m), 32u * 256);  // every other word
  // This word shares its upper half with the TV7126 one above yet gets the general unit, so the
  // lower half counts too.
  EXPECT_EQ(allocation_unit(0x28070300, m), 32u * 256);
}

// The unit is the divisor of the alignment test, so a zero product must never reach the search.
TEST(AllocationUnit, ZeroFromMemoryFallsBackToTheFixedUnit) {
  const std::array<uint8_t, 512> zero{};
  EXPECT_EQ(allocation_unit(0x28060200, zero), kDefaultAllocationUnit);
  EXPECT_EQ(allocation_unit(0x28070200, zero), kDefaultAllocationUnit);
}

// One expected layout, in sectors apart from type, cluster size and geometry. In each row start +
// partition equals t, because no sector had to be cut from the area.
struct Worked {
  uint32_t t;
  FatType type;
  uint8_t spc;
  uint16_t heads, spt;
  uint32_t reserved, start, fat, partition, image;
};

// Each row meets the unit of 8192: 34 + 8104 + 4 + 2 * 25 = 8192, 38 + 6112 + 8 + 2 * 1017 = 8192,
// and 34 + 2184 + 8 + 2 * 15271 = 32768, four units.
TEST(AlignedLayout, WorkedLayouts) {
  for (const Worked& w : std::array<Worked, 3>{{
           {32768, FatType::Fat16, 4, 2, 32, 34, 8104, 25, 24664, 8220},
           {1048576, FatType::Fat32, 8, 32, 63, 38, 6112, 1017, 1042464, 6112 + 38 + 2034 + 8},
           {15669248, FatType::Fat32, 8, 128, 63, 34, 2184, 15271, 15667064, 32768},
       }}) {
    SCOPED_TRACE(w.t);
    const auto layout = plan_aligned_layout(w.t, 8192);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->type, w.type);
    EXPECT_EQ(layout->sectorsPerCluster, w.spc);
    EXPECT_EQ(layout->geometry.heads, w.heads);
    EXPECT_EQ(layout->geometry.sectorsPerTrack, w.spt);
    EXPECT_EQ(layout->areaSectors, w.t);
    EXPECT_EQ(layout->reservedSectors, w.reserved);
    EXPECT_EQ(layout->partitionStart, w.start);
    EXPECT_EQ(layout->fatSectors, w.fat);
    EXPECT_EQ(layout->partitionSectors, w.partition);
    EXPECT_EQ(layout->image_sectors(), w.image);
    EXPECT_TRUE(layout->aligned);
  }
  // The partition less its reserved sectors and FATs, in clusters of 8: (1042464 - 38 - 2034) / 8
  // = 130049.
  EXPECT_EQ(plan_aligned_layout(1048576, 8192)->clusters, 130049u);
}

TEST(AlignedLayout, BelowSixteenMegabytesNoTypeFits) {
  EXPECT_FALSE(plan_aligned_layout(32767, 8192));
  EXPECT_FALSE(plan_aligned_layout(0, 8192));
}

TEST(AlignedLayout, EstimateOfFat16LimitStaysFat16WithTheTrueCountBelowIt) {
  // Dividing the whole area by the cluster size gives 65535 for the first three (262143 / 4,
  // 524287 / 8, 1048575 / 16) and 65524 for the last. The sectors ahead of the data bring the true
  // count lower.
  for (uint32_t t : {262143u, 524287u, 1048575u, 1048385u}) {
    const auto layout = plan_aligned_layout(t, 8192);
    ASSERT_TRUE(layout) << t;
    EXPECT_EQ(layout->type, FatType::Fat16) << t;
    EXPECT_LE(layout->clusters, kMaxFat16Clusters) << t;
  }
}

// The search as the loops state it, over the same soundness test.
std::optional<AlignedLayout> literal_search(uint32_t t, uint32_t unit, bool skipUnsound) {
  // Type and cluster size are taken from the planner, so comparing with this search says nothing
  // about those two.
  const auto planned = plan_aligned_layout(t, unit);
  if (!planned) return std::nullopt;
  const FatType type = planned->type;
  const uint32_t spc = planned->sectorsPerCluster;
  // Data sectors that one FAT sector maps: 128 four-byte or 256 two-byte entries, times the
  // cluster size. FAT32 with 8-sector clusters gives 1024.
  const uint32_t span = (type == FatType::Fat32 ? 128 : 256) * spc;
  // The loop order decides which hit is first: the least cut wins, then the fewest reserved
  // sectors, then the lowest start.
  for (uint32_t cut = 0; cut <= 65535 && cut < t; ++cut) {
    const uint32_t length = t - cut;
    for (uint32_t r = 32; r <= 38; r += 2) {
      for (uint32_t h = 8; h <= 65528; h += 8) {
        // Keeps the unsigned subtraction below from wrapping; a larger start could not fit either.
        if (r + h >= length) break;
        // The 2 stands for one sector in each FAT copy. For 1048576 sectors with r = 38 and h =
        // 6112 this is 1042426 / 1026 + 1 = 1017.
        const uint32_t f = (length - r - h) / (span + 2) + 1;
        if ((r + h + spc + 2 * f) % unit != 0) continue;
        AlignedLayout l = *planned;
        l.areaSectors = length;
        l.reservedSectors = r;
        l.partitionStart = h;
        l.fatSectors = f;
        l.partitionSectors = length - h;
        l.clusters = data_clusters(l.shape());
        // With skipUnsound false the first aligned hit comes back even if its FAT is too short for
        // its clusters.
        if (skipUnsound && !volume_sound(l.shape())) continue;
        return l;
      }
    }
  }
  return std::nullopt;
}

TEST(AlignedLayout, SearchFindsWhatTheLiteralLoopsFind) {
  const std::array<uint32_t, 6> units = {8192, 1024, 4096, 16384, 24576, 12345};
  uint32_t t = 32768;
  for (int i = 0; i < 48; ++i) {
    // The product wraps at 32 bits, giving a fixed sequence of sizes from 32768 to 15032767, so a
    // failure repeats on each run.
    t = t * 2654435761u % 15000000u + 32768;  // sizes across FAT16 and FAT32
    const uint32_t unit = units[i % units.size()];
    SCOPED_TRACE(testing::Message() << "T " << t << " U " << unit);
    const auto expected = literal_search(t, unit, true);
    const auto found = plan_aligned_layout(t, unit);
    ASSERT_TRUE(expected);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->areaSectors, expected->areaSectors);
    EXPECT_EQ(found->reservedSectors, expected->reservedSectors);
    EXPECT_EQ(found->partitionStart, expected->partitionStart);
    EXPECT_EQ(found->fatSectors, expected->fatSectors);
  }
}

// The FAT size formula leaves the last cluster without an entry for about one
// size in a hundred; such a first hit gives way to the next one, here the same
// layout on an area six sectors shorter, whose last cluster is gone.
TEST(AlignedLayout, FirstHitWhoseFatIsShortGivesWayToTheNext) {
  const uint32_t t = 1803253;
  const auto first = literal_search(t, 8192, false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->partitionStart, 4640u);
  EXPECT_EQ(first->fatSectors, 1753u);
  // Two entries are reserved, hence the + 2: 1753 * 128 = 224384 entries against 224383 + 2
  // needed, one too few.
  EXPECT_LT(fat_entries(FatType::Fat32, first->fatSectors), uint64_t{first->clusters} + 2);

  const auto layout = plan_aligned_layout(t, 8192);
  ASSERT_TRUE(layout);
  EXPECT_TRUE(volume_sound(layout->shape()));
  EXPECT_TRUE(layout->aligned);
  EXPECT_EQ((layout->reservedSectors + layout->partitionStart + 8 + 2 * layout->fatSectors) % 8192,
            0u);
  // The first hit has 1795069 data sectors. Cutting five leaves 1795064, still 224383 full
  // clusters; the sixth removes one, and the FAT then suffices.
  EXPECT_EQ(layout->areaSectors, t - 6);
  EXPECT_EQ(layout->partitionStart, 4640u);
  EXPECT_EQ(layout->fatSectors, 1753u);
  EXPECT_EQ(layout->clusters, first->clusters - 1);
}

TEST(AlignedLayout, UnitAboveEverySumTakesTheUnalignedLayout) {
  // The sums stay below 70000 here: at most 38 + 65528 + 8 + 2 * 1022. A unit of 16711425 is
  // therefore out of reach.
  const auto layout = plan_aligned_layout(1048576, 255u * 65535u);
  ASSERT_TRUE(layout);
  EXPECT_FALSE(layout->aligned);
  EXPECT_EQ(layout->areaSectors, 1048576u);
  EXPECT_EQ(layout->reservedSectors, 32u);
  EXPECT_EQ(layout->partitionStart, 63u);
  EXPECT_EQ(layout->fatSectors, (1048576u - 95) / 1026 + 1);
}

TEST(AlignedLayout, UnalignedLayoutGetsTheFatSectorItsLastClusterNeeds) {
  // (T − 95) mod 1026 = 1020: the formula's FAT ends one entry short.
  const uint32_t t = 95 + 1020 + 1026u * 1022;
  const auto layout = plan_aligned_layout(t, 255u * 65535u);
  ASSERT_TRUE(layout);
  // The formula's 1023 sectors hold 130944 entries, but 130943 clusters need 130945. One more
  // sector, 1024 in all, covers them.
  EXPECT_EQ(layout->fatSectors, (t - 95) / 1026 + 2);
  EXPECT_TRUE(volume_sound(layout->shape()));
}

TEST(AlignedLayout, UnitWithoutAnyHitEndsUnaligned) {
  // Every sum is even, and the only multiple of this odd unit in reach is odd:
  // the whole search runs without a hit.
  const auto layout = plan_aligned_layout(40000, 40001);
  ASSERT_TRUE(layout);
  EXPECT_FALSE(layout->aligned);
  EXPECT_EQ(layout->partitionStart, 63u);
}

}  // namespace
}  // namespace ufdk::format
