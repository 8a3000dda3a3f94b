#include "format/aligned_layout.h"

#include <algorithm>
#include <array>
#include <numeric>

#include "common/byte_order.h"
#include "controller/memory_map.h"
#include "transport/families.h"

namespace ufdk::format {
namespace {

struct GeometryRow {
  uint32_t mbUpTo;
  DiskGeometry geometry;
};
constexpr std::array<GeometryRow, 10> kGeometry = {{
    {2, {2, 16}},
    {16, {2, 32}},
    {32, {4, 32}},
    {128, {8, 32}},
    {256, {16, 32}},
    {504, {16, 63}},
    {1008, {32, 63}},
    {2016, {64, 63}},
    {2048, {128, 63}},
    {32768, {128, 63}},
}};

constexpr uint32_t kFirstReserved = 32;
constexpr uint32_t kLastReserved = 38;
constexpr uint32_t kFirstStart = 8;
constexpr uint32_t kLastStart = 65528;
constexpr uint32_t kMaxShortening = 65535;
constexpr uint32_t kUnalignedStart = 63;

// FAT entries per FAT sector times sectors per cluster.
uint32_t entries_span(FatType type, uint32_t spc) {
  return (type == FatType::Fat32 ? 128 : 256) * spc;
}

uint32_t fat_sectors_for(uint32_t areaSectors, uint32_t reserved, uint32_t start, uint32_t span) {
  return (areaSectors - reserved - start) / (span + 2) + 1;
}

AlignedLayout make_layout(FatType type, uint8_t spc, DiskGeometry geometry, uint32_t areaSectors,
                          uint32_t reserved, uint32_t start, uint32_t fatSectors, bool aligned) {
  AlignedLayout layout;
  layout.type = type;
  layout.sectorsPerCluster = spc;
  layout.geometry = geometry;
  layout.areaSectors = areaSectors;
  layout.reservedSectors = reserved;
  layout.partitionStart = start;
  layout.fatSectors = fatSectors;
  layout.partitionSectors = areaSectors - start;
  layout.aligned = aligned;
  layout.clusters = data_clusters(layout.shape());
  return layout;
}

bool fits(const AlignedLayout& layout) {
  return volume_sound(layout.shape()) && layout.image_sectors() <= layout.areaSectors;
}

// The FAT12/16 choice: the estimate decides FAT12 below 4085 clusters and FAT16
// otherwise; an estimate of 65 525 or more stays FAT16 because the true count,
// net of the metadata, is below 65 525 for every area of the size classes with
// FAT16 clusters (the soundness test stands guard if it were not).
FatType fat16_family_type(uint32_t areaSectors, uint32_t spc) {
  const uint32_t estimate = static_cast<uint32_t>((uint64_t{areaSectors} + spc - 1) / spc);
  return estimate <= kMaxFat12Clusters ? FatType::Fat12 : FatType::Fat16;
}

// The largest sum R + h + spc + 2F the search can meet: no hit exists when the
// allocation unit is above it.
uint64_t largest_sum(uint32_t areaSectors, uint32_t spc, uint32_t span) {
  if (areaSectors <= kFirstReserved + kFirstStart) return 0;
  const uint64_t fat = fat_sectors_for(areaSectors, kFirstReserved, kFirstStart, span);
  return uint64_t{kLastReserved} + kLastStart + spc + 2 * fat;
}

struct SearchFrame {
  FatType type;
  uint8_t spc;
  DiskGeometry geometry;
  uint32_t span;  // E
  uint64_t unit;  // U
};

// The first h (8, 16, ... up to 65 528) of one T′ and R whose sum R + h + spc + 2F
// is a multiple of U and whose layout is sound. F is constant over runs of h,
// so each run is solved for its multiples of U instead of stepping through it;
// the order of the hits is the order of h.
std::optional<AlignedLayout> search_starts(const SearchFrame& frame, uint32_t length,
                                           uint32_t reserved) {
  const uint64_t room = uint64_t{length} - reserved;  // T′ − R
  const uint64_t period = uint64_t{frame.span} + 2;
  const uint64_t lastStart = std::min<uint64_t>(kLastStart, room - 1) / 8 * 8;
  const uint64_t hitStep = std::lcm(frame.unit, uint64_t{8});
  for (uint64_t runStart = kFirstStart; runStart <= lastStart;) {
    const uint64_t fat = (room - runStart) / period + 1;
    const uint64_t runEnd = std::min(lastStart, (room - (fat - 1) * period) / 8 * 8);
    const uint64_t base = reserved + frame.spc + 2 * fat;  // the sum less h
    uint64_t h = runStart + (frame.unit - (base + runStart) % frame.unit) % frame.unit;
    for (int k = 0; k < 8 && h % 8 != 0; ++k) h += frame.unit;
    for (; h % 8 == 0 && h <= runEnd; h += hitStep) {
      // A hit whose volume the FAT drivers would misread is passed over: the
      // next hit in the same order is the nearest sound layout.
      const auto layout = make_layout(frame.type, frame.spc, frame.geometry, length, reserved,
                                      static_cast<uint32_t>(h), static_cast<uint32_t>(fat), true);
      if (fits(layout)) return layout;
    }
    runStart = runEnd + 8;
  }
  return std::nullopt;
}

std::optional<AlignedLayout> search_aligned(const SearchFrame& frame, uint32_t areaSectors) {
  if (largest_sum(areaSectors, frame.spc, frame.span) < frame.unit) return std::nullopt;
  for (uint32_t cut = 0; cut <= kMaxShortening && cut < areaSectors; ++cut) {
    const uint32_t length = areaSectors - cut;
    for (uint32_t reserved = kFirstReserved; reserved <= kLastReserved; reserved += 2) {
      if (uint64_t{reserved} + kFirstStart >= length) break;
      if (auto layout = search_starts(frame, length, reserved)) return layout;
    }
  }
  return std::nullopt;
}

// No aligned hit: T, R = 32, h = 63, with one more FAT sector when the formula
// leaves the last cluster without an entry.
std::optional<AlignedLayout> unaligned_layout(FatType type, uint8_t spc, DiskGeometry geometry,
                                              uint32_t areaSectors) {
  if (areaSectors <= kFirstReserved + kUnalignedStart) return std::nullopt;
  const uint32_t fat =
      fat_sectors_for(areaSectors, kFirstReserved, kUnalignedStart, entries_span(type, spc));
  for (uint32_t extra = 0; extra <= 1; ++extra) {
    const auto layout = make_layout(type, spc, geometry, areaSectors, kFirstReserved,
                                    kUnalignedStart, fat + extra, false);
    if (fits(layout)) return layout;
  }
  return std::nullopt;
}

}  // namespace

uint32_t size_class_mb(uint32_t sectors) {
  return static_cast<uint32_t>(uint64_t{sectors} * 512 / (1024 * 1024));
}

ClusterSizes cluster_sizes(uint32_t mb) {
  if (mb < 16) return {0, 0};
  if (mb <= 127) return {4, 0};
  if (mb <= 255) return {8, 0};
  if (mb <= 511) return {16, 0};
  if (mb <= 8191) return {0, 8};
  if (mb <= 16383) return {0, 16};
  if (mb <= 32767) return {0, 32};
  return {0, 64};
}

DiskGeometry disk_geometry(uint32_t mb) {
  for (const GeometryRow& row : kGeometry)
    if (row.mbUpTo >= mb) return row.geometry;
  return kGeometry.back().geometry;
}

uint32_t allocation_unit(uint32_t fw, std::span<const uint8_t, 512> m) {
  uint32_t a = 32;
  uint32_t b = 256;
  namespace mm = controller::memory_map;
  if (fw == kFirmwareTv7126v0200) {
    a = m[mm::kUnitATv7126];
    b = load_be16(m, mm::kUnitBTv7126);
  } else if (fw == kFirmwareTv7122v0200) {
    a = m[mm::kUnitA];
    b = m[mm::kUnitB];
  } else if (fw == kFirmwareTv7122v0300) {
    a = m[mm::kUnitA];
    b = load_be16(m, mm::kUnitB);
  } else if (is_tv7140_chip(fw)) {
    a = m[mm::kUnitA];
    b = m[mm::kUnitB];
  }
  const uint32_t unit = a * b;
  // A zero byte (or a memory read that failed and left the buffer zero) would
  // make the alignment test divide by zero; the fixed unit stands in.
  return unit == 0 ? kDefaultAllocationUnit : unit;
}

bool size_class_has_type(uint32_t areaSectors) {
  const ClusterSizes sizes = cluster_sizes(size_class_mb(areaSectors));
  return sizes.fat16Family != 0 || sizes.fat32 != 0;
}

VolumeShape AlignedLayout::shape() const {
  return {type, sectorsPerCluster, partitionSectors, reservedSectors, fatSectors};
}

uint32_t AlignedLayout::image_sectors() const {
  const uint32_t root = type == FatType::Fat32 ? sectorsPerCluster : kRootDirSectors;
  return partitionStart + reservedSectors + 2 * fatSectors + root;
}

std::optional<AlignedLayout> plan_aligned_layout(uint32_t areaSectors, uint32_t allocationUnit) {
  const uint32_t mb = size_class_mb(areaSectors);
  const ClusterSizes sizes = cluster_sizes(mb);
  FatType type;
  uint8_t spc;
  if (sizes.fat32 != 0) {
    type = FatType::Fat32;
    spc = sizes.fat32;
  } else if (sizes.fat16Family != 0) {
    spc = sizes.fat16Family;
    type = fat16_family_type(areaSectors, spc);
  } else {
    return std::nullopt;
  }
  const DiskGeometry geometry = disk_geometry(mb);
  const uint32_t unit = allocationUnit == 0 ? kDefaultAllocationUnit : allocationUnit;
  const SearchFrame frame{type, spc, geometry, entries_span(type, spc), unit};
  if (auto layout = search_aligned(frame, areaSectors)) return layout;
  return unaligned_layout(type, spc, geometry, areaSectors);
}

}  // namespace ufdk::format
