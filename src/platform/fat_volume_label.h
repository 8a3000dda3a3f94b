// The volume label of a FAT volume, read and written on the volume itself:
// the label entry of the root directory (what the host reports) and the copy
// in the boot record. Shared by the backends that see a LUN as raw sectors.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ufdk::platform {

// 512-byte sectors of one LUN, numbered from the LUN's first sector.
class SectorDevice {
 public:
  virtual ~SectorDevice() = default;
  virtual bool read_sector(uint32_t sector, std::span<uint8_t, 512> out) = 0;
  virtual bool write_sector(uint32_t sector, std::span<const uint8_t, 512> data) = 0;
};

// The label without its padding ("" when the volume has none); nullopt when
// the LUN holds no FAT volume (the volume at sector 0 or in the first
// partition) or a sector cannot be read.
std::optional<std::string> read_fat_volume_label(SectorDevice& device);

// Writes up to 11 bytes of label, padded with blanks; an empty label removes
// it. False when no FAT volume is found, the label holds a control
// character, or the root directory has no free entry for a new label.
bool write_fat_volume_label(SectorDevice& device, std::string_view label);

// "FAT12", "FAT16" or "FAT32" by the volume's cluster count; nullopt when the
// LUN holds no FAT volume or it cannot be read.
std::optional<std::string> read_fat_volume_type(SectorDevice& device);

}  // namespace ufdk::platform
