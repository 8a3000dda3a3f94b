/*
 * Derives the cluster count from a volume's shape and judges the shape by it. volume_sound joins
 * the other functions: a shape without a data region counts 0 clusters and is refused.
 */
#include "format/fat_volume.h"

namespace ufdk::format {

uint32_t root_dir_sectors(FatType type) {
  return type == FatType::Fat32 ? 0 : kRootDirSectors;
}

uint32_t data_clusters(const VolumeShape& shape) {
  if (shape.sectorsPerCluster == 0) return 0;
  // Summed in 64 bits so that large FAT sizes cannot wrap and pass the test below.
  const uint64_t metadata = uint64_t{shape.reservedSectors} + 2 * uint64_t{shape.fatSectors} +
                            root_dir_sectors(shape.type);
  if (metadata >= shape.partitionSectors) return 0;
  return static_cast<uint32_t>((shape.partitionSectors - metadata) / shape.sectorsPerCluster);
}

uint64_t fat_entries(FatType type, uint32_t fatSectors) {
  // Counted in bits because a FAT12 entry takes one and a half bytes: one sector holds 4096 / 12 =
  // 341 whole entries.
  const uint64_t bits = uint64_t{fatSectors} * 512 * 8;
  return bits / static_cast<uint8_t>(type);
}

FatType type_for_clusters(uint32_t clusters) {
  if (clusters <= kMaxFat12Clusters) return FatType::Fat12;
  if (clusters <= kMaxFat16Clusters) return FatType::Fat16;
  return FatType::Fat32;
}

bool volume_sound(const VolumeShape& shape) {
  const uint32_t clusters = data_clusters(shape);
  if (clusters == 0) return false;
  if (type_for_clusters(clusters) != shape.type) return false;
  if (clusters > kMaxFat32Clusters) return false;
  return fat_entries(shape.type, shape.fatSectors) >= uint64_t{clusters} + 2;
}

}  // namespace ufdk::format
