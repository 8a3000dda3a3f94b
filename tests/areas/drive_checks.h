// What the area tests read back from a virtual drive (its stored block, and
// the volume a formatter left at a flash sector) and the division records
// they hand in.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "common/byte_order.h"
#include "controller/ublock_layout.h"
#include "ufdk/ufdk.h"
#include "ufdk_emu/virtual_drive.h"

namespace ufdk::testing {

// The stored main sector and a view of it in the drive's family.
struct StoredBlock {
  explicit StoredBlock(const emu::VirtualDrive& drive) : fw(drive.fw_version()) {
    const auto bytes = drive.read_ublock_sector(0);
    std::copy_n(bytes.begin(), bytes.size(), block.begin());
  }
  controller::ConstUBlockSector sector() const { return {block, fw}; }
  controller::ConstLunRecord record(uint8_t i) const { return *sector().lun_record(i); }
  std::array<uint8_t, 512> block{};
  uint32_t fw;
};

// A volume as the two formatters leave it: the master boot record at the
// area's first sector, the boot record at the partition's start.
struct Volume {
  bool present = false;  // 0x55 0xAA closes the master boot record and the boot record
  uint32_t partitionStart = 0;
  uint8_t partitionType = 0;
  std::string label;  // the boot record's label field, spaces cut

  bool fat32() const { return partitionType == 0x0B || partitionType == 0x0C; }
};

// A record for UFDK_SetRemovableDrivePartitions; a text as long as its field
// fills it without a terminator, as a caller's may.
inline UFDK_RemovablePartition partition(uint32_t total, uint32_t priv, const char* password,
                                         const char* hint, const char* label) {
  UFDK_RemovablePartition p{};
  p.TotalSectors = total;
  p.PrivateSectors = priv;
  std::memcpy(p.PasswordText, password, std::min(std::strlen(password), sizeof p.PasswordText));
  std::memcpy(p.HintText, hint, std::min(std::strlen(hint), sizeof p.HintText));
  std::memcpy(p.VolumeLabel, label, std::min(std::strlen(label), sizeof p.VolumeLabel));
  return p;
}

inline Volume volume_at(const emu::VirtualDrive& drive, uint32_t flashSector) {
  Volume v;
  const auto mbr = drive.read_flash(flashSector, 1);
  if (mbr[510] != 0x55 || mbr[511] != 0xAA) return v;
  v.partitionType = mbr[446 + 4];
  v.partitionStart = load_le32(mbr, 446 + 8);
  const auto boot = drive.read_flash(flashSector + v.partitionStart, 1);
  v.present = boot[510] == 0x55 && boot[511] == 0xAA;
  const size_t labelAt = v.fat32() ? 71 : 43;
  v.label.assign(boot.begin() + labelAt, boot.begin() + labelAt + 11);
  while (!v.label.empty() && (v.label.back() == ' ' || v.label.back() == '\0')) v.label.pop_back();
  return v;
}

}  // namespace ufdk::testing
