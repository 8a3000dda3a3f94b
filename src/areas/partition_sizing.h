// Laying down a new division of the flash: hidden area, CD-ROM LUN and data
// LUNs. The LUN fields of the configuration block are rewritten, the block is
// written back and every new data area is formatted; the controller takes the
// new layout at its next configuration reload.
#pragma once

#include <cstdint>
#include <span>

#include "protection/key_wrap.h"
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

// Wrong attempts each new (or kept) password allows after a new layout.
inline constexpr uint8_t kNewPasswordTries = 5;

// Every refusal of a layout request, decided before anything is written: 0,
// or 23 (also when the total size cannot be read), 25, 26, 27, 28 (more data
// entries than LUN records), 29 (TV7140AA: public and private areas of one
// size, which it cannot tell apart), 30 (a data area of LUN 0 or 1 that no
// sound volume fits) or 0xFFFFFFFF (a CD-ROM entry where the family has no
// LUN records). The request is checked before anything is read from the
// drive, except against the total size.
uint32_t CheckLayout(transport::DeviceHandle& handle, std::span<const PartitionEntry> entries);

// CheckLayout's refusals, or 10, 24 or a code of the aligned formatter; the
// block is written and the data areas formatted. privateKeys[i], where given,
// is the data key loaded into controller memory before data entry i is
// formatted (a cipher-engine drive's new private part under a key of its
// own). The handle stays open.
uint32_t LayoutPartitions(transport::DeviceHandle& handle, std::span<const PartitionEntry> entries,
                          std::span<const protection::DataKeyHalves* const> privateKeys = {});

// The hidden area and CD-ROM of the given sizes and one data LUN of what the
// total leaves beside them and the spare sectors; then the configuration is
// reloaded, which closes the handle. True when all of it was done. A
// password set on the first data LUN stays with the new private part (its
// text and hint stored again, or on the cipher-engine TV7122 the key record
// that opens with it), with a new allowance of wrong attempts. Refused with
// nothing written while a TV7140AA or TV7126 shows its private area (the
// public-area writes would land in it), on a cipher-engine TV7122 whose rest
// goes to the private area while no data key is loaded, when a read it
// decides by fails, and for every refusal of CheckLayout.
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
