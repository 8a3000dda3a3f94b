// Laying down a new division of the flash: hidden area, CD-ROM LUN and data
// LUNs. The LUN fields of the configuration block are rewritten, the block is
// written back and every new data area is formatted; the controller takes the
// new layout at its next configuration reload.
#pragma once

#include <cstdint>
#include <span>

#include "transport/device_handle.h"

namespace ufdk::areas {

// One element of a layout request. Sizes are in 512-byte sectors.
struct PartitionEntry {
  uint32_t Kind = 0;
  uint32_t PublicSectors = 0;   // hidden: its size; CD-ROM: its size; data: its public area
  uint32_t PrivateSectors = 0;  // data: its private area; 0 otherwise
  uint64_t Stamp = 0;           // hidden only: kept as PartitionStamp, never 0
};

// Kinds; any other value makes an entry ignored.
inline constexpr uint32_t kHiddenEntry = 1;
inline constexpr uint32_t kFlaggedDataEntry = 2;  // a data LUN whose flag byte is 0x80
inline constexpr uint32_t kDataEntry = 3;
inline constexpr uint32_t kCdromEntry = 4;

// The stamp every caller gives its hidden entry.
inline constexpr uint64_t kPartitionStamp = 12345678;

// 0, or 10, 23, 24, 25, 26, 27, 28 (more data entries than LUN records), 29
// (TV7140AA: public and private areas of one size, which it cannot tell apart),
// 0xFFFFFFFF (a CD-ROM entry where the family has no LUN records) or a code
// of the aligned formatter. The request is checked before anything is read
// from the drive, except against the total size. The handle stays open.
uint32_t LayoutPartitions(transport::DeviceHandle& handle, std::span<const PartitionEntry> entries);

// The hidden area and CD-ROM of the given sizes and one data LUN of what the
// total leaves beside them and the spare sectors; then the configuration is
// reloaded, which closes the handle. True when all of it was done. Refused
// with nothing written while a TV7140AA or TV7126 shows its private area
// (the public-area writes would land in it), and on a cipher-engine TV7122
// whose rest goes to the private area while no data key is loaded.
bool SettingPartitionSize(transport::DeviceHandle& handle, uint32_t cdromSize, uint32_t spareSize,
                          uint32_t hiddenSize);

struct PartitionSizes {
  uint32_t publicSize = 0;
  uint32_t cdromSize = 0;
  uint32_t hiddenSize = 0;
};
// The public area of the LUN shown, the CD-ROM and the hidden area.
PartitionSizes GetPartitionSize(transport::DeviceHandle& handle);

}  // namespace ufdk::areas
