// What makes a FAT volume one that every FAT driver reads as the type it
// declares: the cluster count decides the type, the FATs must hold an entry
// for every cluster, and the structures must fit the partition.
#pragma once

#include <cstdint>

namespace ufdk::format {

enum class FatType : uint8_t { Fat12 = 12, Fat16 = 16, Fat32 = 32 };

inline constexpr uint32_t kMaxFat12Clusters = 4084;
inline constexpr uint32_t kMaxFat16Clusters = 65524;
inline constexpr uint32_t kMaxFat32Clusters = 0x0FFFFFF5;  // 28-bit entries, less the marks
inline constexpr uint32_t kRootDirSectors = 32;            // FAT12/16: 512 entries

struct VolumeShape {
  FatType type = FatType::Fat16;
  uint32_t sectorsPerCluster = 0;
  uint32_t partitionSectors = 0;  // P, from the boot record on
  uint32_t reservedSectors = 0;
  uint32_t fatSectors = 0;  // per FAT; there are two
};

// Sectors of the fixed root directory (0 on FAT32, whose root is a cluster).
uint32_t root_dir_sectors(FatType type);
// Clusters of the data region; 0 when the metadata does not leave one.
uint32_t data_clusters(const VolumeShape& shape);
// FAT entries one FAT of the shape's size holds.
uint64_t fat_entries(FatType type, uint32_t fatSectors);
// The type the cluster count makes of a volume.
FatType type_for_clusters(uint32_t clusters);
// Sound: at least one cluster, every cluster (and entries 0 and 1) in the FAT,
// and a cluster count that tells the declared type.
bool volume_sound(const VolumeShape& shape);

}  // namespace ufdk::format
