/*
 * Encodes small on-disk pieces of a FAT volume as bytes, independent of where the caller writes
 * them. Labels pass through volume_label, which fixes their length, before they reach the boot
 * record or the directory entry. Nothing here keeps state or reads the clock; the timestamp comes
 * in as an argument.
 */
#include "format/fat_structures.h"

#include <algorithm>

#include "common/byte_order.h"
#include "common/fat_fields.h"
#include "format/boot_code.h"

namespace ufdk::format {
namespace {

// Two 12-bit entries packed into three bytes: 0xFF8, then 0xFFF.
constexpr std::array<uint8_t, 3> kFat12Head = {0xF8, 0xFF, 0xFF};
constexpr std::array<uint8_t, 4> kFat16Head = {0xF8, 0xFF, 0xFF, 0xFF};
// Three little-endian entries whose top four bits stay zero, as FAT32 uses only 28 bits of each.
constexpr std::array<uint8_t, 12> kFat32Head = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF,
                                                0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F};

}  // namespace

VolumeLabel volume_label(std::string_view label, uint8_t pad) {
  VolumeLabel name;
  name.fill(pad);
  // Without a zero byte find gives npos, which min turns into the full size, so the view needs no
  // terminator.
  const size_t end = std::min(label.find('\0'), label.size());
  const size_t length = std::min(end, kLabelSize);
  std::copy_n(label.begin(), length, name.begin());
  return name;
}

bool label_is_empty(std::string_view label) {
  return label.empty() || label.front() == '\0';
}

VolumeLabel boot_label_field(std::string_view label) {
  return volume_label(label_is_empty(label) ? std::string_view("NO NAME") : label, ' ');
}

// Both geometry values must be nonzero, as they are divisors. With 128 heads and 63 sectors,
// sector 8192 is cylinder 1, head 2, sector 3, stored as 02 03 01. Cylinder bits above bit 9 are
// dropped.
std::array<uint8_t, 3> chs_address(uint32_t sector, DiskGeometry geometry) {
  const uint32_t perCylinder = uint32_t{geometry.heads} * geometry.sectorsPerTrack;
  const uint32_t cylinder = sector / perCylinder;
  const uint32_t head = (sector % perCylinder) / geometry.sectorsPerTrack;
  const uint32_t sectorInTrack = sector % geometry.sectorsPerTrack + 1;
  return {static_cast<uint8_t>(head),
          static_cast<uint8_t>((sectorInTrack & 0x3F) | ((cylinder >> 2) & 0xC0)),
          static_cast<uint8_t>(cylinder)};
}

std::array<uint8_t, 32> volume_label_entry(const VolumeLabel& name, uint32_t timeAndDate) {
  std::array<uint8_t, 32> entry{};
  std::copy(name.begin(), name.end(), entry.begin());
  entry[fat::kDirAttributes] = fat::kAttrVolumeId;
  // One store fills both fields: the low half lands in the time, the high half in the date.
  store_le32(entry, fat::kDirWriteTime, timeAndDate);
  return entry;
}

void fill_fs_info(std::span<uint8_t, 512> sector, uint32_t freeClusters, uint32_t nextFree) {
  std::fill(sector.begin(), sector.end(), uint8_t{0});
  store_le32(sector, fat::kFsInfoLeadSignature, fat::kFsInfoLeadValue);
  store_le32(sector, fat::kFsInfoStructSignature, fat::kFsInfoStructValue);
  store_le32(sector, fat::kFsInfoFreeCount, freeClusters);
  store_le32(sector, fat::kFsInfoNextFree, nextFree);
  put_boot_signature(sector);
}

// The spans view constants of this file, so they stay valid after the call.
std::span<const uint8_t> fat_head(FatType type) {
  switch (type) {
    case FatType::Fat12:
      return kFat12Head;
    case FatType::Fat16:
      return kFat16Head;
    case FatType::Fat32:
      break;
  }
  return kFat32Head;
}

}  // namespace ufdk::format
