/*
 * Plans volumes that begin at a fixed partition start, deriving cluster and FAT size from the
 * partition length p alone. Each planner fills a layout and passes it to sound, which stores the
 * cluster count and turns an unsound result into nullopt.
 */
#include "format/fixed_layout.h"

namespace ufdk::format {
namespace {

// Each limit is 65536 times its cluster size, so the count stays near FAT16's reach before
// metadata is taken off.
uint8_t fat16_cluster_size(uint32_t p) {
  if (p <= 131072) return 2;
  if (p <= 262144) return 4;
  if (p <= 524288) return 8;
  if (p <= 1048576) return 16;
  if (p <= 2097152) return 32;
  return 64;
}

uint8_t fat32_cluster_size(uint32_t p) {
  if (p <= 262144) return 2;
  if (p <= 524288) return 4;
  return 8;
}

constexpr uint8_t kLargestCluster = 64;

std::optional<FixedLayout> sound(FixedLayout layout) {
  layout.clusters = data_clusters(layout.shape());
  if (!volume_sound(layout.shape())) return std::nullopt;
  return layout;
}

}  // namespace

VolumeShape FixedLayout::shape() const {
  return {type, sectorsPerCluster, partitionSectors, reservedSectors, fatSectors};
}

std::optional<FixedLayout> fixed_fat16_layout(uint32_t p) {
  FixedLayout layout;
  layout.sectorsPerCluster = fat16_cluster_size(p);
  layout.reservedSectors = kFixedFat16Reserved;
  layout.partitionSectors = p;
  // The estimate counts metadata sectors as clusters too, so it exceeds the true count; the FAT is
  // sized for 16-bit entries even if the type becomes FAT12.
  const uint32_t clusterEstimate = p / layout.sectorsPerCluster;
  layout.fatSectors = (clusterEstimate + 255) / 256;
  layout.type = FatType::Fat16;
  if (type_for_clusters(data_clusters(layout.shape())) == FatType::Fat12)
    layout.type = FatType::Fat12;
  return sound(layout);
}

std::optional<FixedLayout> fixed_fat32_layout(uint32_t p) {
  FixedLayout layout;
  layout.type = FatType::Fat32;
  layout.reservedSectors = kFixedFat32Reserved;
  layout.partitionSectors = p;
  const auto with_clusters_of = [&](uint32_t spc) {
    layout.sectorsPerCluster = static_cast<uint8_t>(spc);
    layout.fatSectors = p / (128 * spc);
    return data_clusters(layout.shape());
  };
  // The loops first grow clusters while there are too many, then shrink them while the count would
  // not read as FAT32. At p = 131072, size 2 gives at most 65024 clusters, so it drops to 1.
  uint32_t spc = fat32_cluster_size(p);
  while (spc < kLargestCluster && with_clusters_of(spc) > kMaxFat32Clusters) spc *= 2;
  while (spc > 1 && with_clusters_of(spc) <= kMaxFat16Clusters) spc /= 2;
  // The loops can change spc after the last measurement, so the layout is set again for the final
  // value.
  with_clusters_of(spc);
  return sound(layout);
}

std::optional<FixedLayout> fixed_layout_for_area(bool fat16, uint32_t areaSectors) {
  // Keeps the subtraction below from wrapping and p at least 1.
  if (areaSectors <= kFixedPartitionStart) return std::nullopt;
  const uint32_t p = areaSectors - kFixedPartitionStart;
  return fat16 ? fixed_fat16_layout(p) : fixed_fat32_layout(p);
}

}  // namespace ufdk::format
