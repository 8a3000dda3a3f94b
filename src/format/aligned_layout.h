// The layout of the aligned formatter: FAT type and cluster size by the area's
// size class, the disk geometry, the controller's flash allocation unit, and
// the search for a layout whose data region starts on an allocation unit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "format/fat_volume.h"

namespace ufdk::format {

// T × 512 / 1 MiB, rounded down.
uint32_t size_class_mb(uint32_t sectors);

// Sectors per cluster by size class; 0 where the type is not available.
struct ClusterSizes {
  uint8_t fat16Family = 0;
  uint8_t fat32 = 0;
};
ClusterSizes cluster_sizes(uint32_t mb);

struct DiskGeometry {
  uint16_t heads = 0;
  uint16_t sectorsPerTrack = 0;
};
// Areas above the table's last limit (32 768 MB) take its last row.
DiskGeometry disk_geometry(uint32_t mb);

// The fixed unit of the families that keep none in memory (and the fallback
// when the memory gives 0).
inline constexpr uint32_t kDefaultAllocationUnit = 32 * 256;
// U = a × b sectors from the first 512 bytes of controller memory.
uint32_t allocation_unit(uint32_t fwVersion, std::span<const uint8_t, 512> memory);

struct AlignedLayout {
  FatType type = FatType::Fat16;
  uint8_t sectorsPerCluster = 0;
  DiskGeometry geometry;
  uint32_t areaSectors = 0;       // T′: the last T − T′ sectors stay outside
  uint32_t reservedSectors = 0;   // R
  uint32_t partitionStart = 0;    // h
  uint32_t fatSectors = 0;        // F
  uint32_t partitionSectors = 0;  // P = T′ − h
  uint32_t clusters = 0;          // of the data region
  bool aligned = false;           // false: the unaligned layout at h = 63

  VolumeShape shape() const;
  // Sectors of the metadata image: up to the end of the root directory.
  uint32_t image_sectors() const;
};

// Whether the size class has a FAT type at all (16 MB and more).
bool size_class_has_type(uint32_t areaSectors);

// With file-system choice 2 (the only one any caller passes). nullopt when no
// FAT type fits the area (below 16 MB) or no sound layout exists.
std::optional<AlignedLayout> plan_aligned_layout(uint32_t areaSectors, uint32_t allocationUnit);

}  // namespace ufdk::format
