// The layout of the fixed-geometry writers: 255 heads, 63 sectors per track,
// the partition at sector 63 of the area, cluster and FAT sizes by table.
#pragma once

#include <cstdint>
#include <optional>

#include "format/fat_volume.h"

namespace ufdk::format {

inline constexpr uint32_t kFixedPartitionStart = 63;
inline constexpr uint8_t kFixedFat16Reserved = 6;
inline constexpr uint8_t kFixedFat32Reserved = 36;
inline constexpr uint16_t kFixedHeads = 255;
inline constexpr uint16_t kFixedSectorsPerTrack = 63;

struct FixedLayout {
  FatType type = FatType::Fat16;
  uint8_t sectorsPerCluster = 0;
  uint8_t reservedSectors = 0;
  uint32_t partitionSectors = 0;  // P = area length − 63
  uint32_t fatSectors = 0;
  uint32_t clusters = 0;

  VolumeShape shape() const;
};

// The FAT16 writer's layout of a partition of P sectors. A partition too
// small for the 4085 clusters of FAT16 is laid out as FAT12 with the same
// numbers (FAT16's FAT size is ample for FAT12). nullopt when no sound volume
// of that kind fits.
std::optional<FixedLayout> fixed_fat16_layout(uint32_t partitionSectors);

// The FAT32 writer's layout. Where the table's cluster size gives more
// clusters than FAT32's 28-bit entries number (above 2^31 sectors) it doubles,
// and where it gives fewer than FAT32's 65 525 (just above 256 MB) it halves,
// until the count fits. nullopt when no cluster size does.
std::optional<FixedLayout> fixed_fat32_layout(uint32_t partitionSectors);

// The layout of an area of `areaSectors` for the FAT16 flag; nullopt when the
// area is too small for a partition at 63 or no sound volume fits.
std::optional<FixedLayout> fixed_layout_for_area(bool fat16, uint32_t areaSectors);

}  // namespace ufdk::format
