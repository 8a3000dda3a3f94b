// The sizes of a drive's areas, in 512-byte sectors, from the LUN records of
// the configuration block, size fields in controller memory, or the capacity
// the host sees. 0 means no such area or a failed read; nothing is cached.
#pragma once

#include <cstdint>
#include <optional>

#include "controller/ublock_layout.h"
#include "transport/device_handle.h"

namespace ufdk::controller {

uint32_t ReadTotalCapacity(transport::DeviceHandle& handle);
uint32_t _UFDReadHiddenCapacity(transport::DeviceHandle& handle);
// The same from a main sector the caller has already read (one export call
// reads it once); the TV7140AA and TV7101 families still ask their memory.
uint32_t hidden_capacity_of(transport::DeviceHandle& handle, const ConstUBlockSector& sector);
// The same with a failed read told apart from no hidden area, for a new
// division that keeps the area: a 0 taken on trust would leave it out.
std::optional<uint32_t> checked_hidden_capacity_of(transport::DeviceHandle& handle,
                                                   const ConstUBlockSector& sector);
uint32_t ReadCDROMCapacity(transport::DeviceHandle& handle);
// The CD-ROM record's size in a main sector already read; 0 without one.
uint32_t cdrom_capacity_of(const ConstUBlockSector& sector);
uint32_t ReadLUN0Capacity(transport::DeviceHandle& handle);
uint32_t _UFD_ReadLUN1Capacity(transport::DeviceHandle& handle);
uint32_t ReadPublicCapacity(transport::DeviceHandle& handle, uint8_t lunIndex);
uint32_t ReadPrivateCapacity(transport::DeviceHandle& handle, uint8_t lunIndex);

// Whether an area of `sectors` fits on the flash the controller reports. A
// size from the block or from READ CAPACITY that does not is not believed:
// nothing may be planned, allocated or written for it.
bool area_fits_flash(transport::DeviceHandle& handle, uint32_t sectors);

}  // namespace ufdk::controller
