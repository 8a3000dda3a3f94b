// Pieces shared by both formatters: partition-table addresses, the volume
// label, the directory entry that carries it, the FSInfo sector and the head
// of each FAT.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/fat_fields.h"
#include "format/aligned_layout.h"
#include "format/fat_volume.h"

namespace ufdk::format {

using fat::kLabelSize;
using VolumeLabel = std::array<uint8_t, kLabelSize>;

// The label's bytes up to its first zero byte, at most 11, padded with `pad`.
VolumeLabel volume_label(std::string_view label, uint8_t pad);
bool label_is_empty(std::string_view label);
// The boot record's label field: the label padded with spaces, or "NO NAME"
// for an empty one. The FAT checkers take zero bytes in the field for an
// invalid label, and a field that differs from the root directory's label
// entry for a damaged volume.
VolumeLabel boot_label_field(std::string_view label);

// A cylinder-head-sector address as the partition entry stores it: head,
// sector with cylinder bits 8..9 in bits 6..7, cylinder bits 0..7.
std::array<uint8_t, 3> chs_address(uint32_t sector, DiskGeometry geometry);

// A volume-label directory entry: the name, attribute 0x08, and the given
// bytes 22..25 (write time, then write date), everything else zero.
std::array<uint8_t, 32> volume_label_entry(const VolumeLabel& name, uint32_t timeAndDate);

// The FSInfo sector with its three signatures.
void fill_fs_info(std::span<uint8_t, 512> sector, uint32_t freeClusters, uint32_t nextFree);

// The first bytes of each FAT: the media entry, the end-of-chain entry 1
// and, on FAT32, the root directory's cluster 2 as the end of its chain.
std::span<const uint8_t> fat_head(FatType type);

}  // namespace ufdk::format
