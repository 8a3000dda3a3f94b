// Sectors of the hidden area and of a LUN's public and private areas, read and
// written through the data commands at the address each controller family
// gives the area. On the TV7122 family with the cipher engine on, private-area
// data is enciphered on the host around the transfer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "controller/ublock_layout.h"
#include "transport/device_handle.h"

namespace ufdk::controller {

enum class Area : uint8_t { Hidden, Public, Private };

// The lba of an area sector as the family's table places it. nullopt when the
// controller is of no listed kind or the LUN index has no record.
// privateShown matters only for the private area on chip AA.
struct AreaAddress {
  enum class Status : uint8_t { Ok, InvalidFirmware, InvalidLun } status = Status::Ok;
  uint32_t lba = 0;
};
AreaAddress area_lba(Area area, const ConstUBlockSector& sector, uint32_t startSector,
                     uint8_t lunIndex, bool privateShown);

// buffer holds count * 512 bytes.
bool _UFD_ReadHiddenData(transport::DeviceHandle& handle, std::span<uint8_t> buffer,
                         uint32_t startSector, uint32_t count);
bool USBWriteHiddenData(transport::DeviceHandle& handle, std::span<const uint8_t> buffer,
                        uint32_t startSector, uint32_t count);
// The same with the main sector the export call has already read: the
// configuration block is not asked for again.
bool read_hidden_data(transport::DeviceHandle& handle, const ConstUBlockSector& sector,
                      std::span<uint8_t> buffer, uint32_t startSector, uint32_t count);
bool write_hidden_data(transport::DeviceHandle& handle, const ConstUBlockSector& sector,
                       std::span<const uint8_t> buffer, uint32_t startSector, uint32_t count);
bool USBReadPublicData(transport::DeviceHandle& handle, std::span<uint8_t> buffer,
                       uint32_t startSector, uint32_t count, uint8_t lunIndex);
bool USBWritePublicData(transport::DeviceHandle& handle, std::span<const uint8_t> buffer,
                        uint32_t startSector, uint32_t count, uint8_t lunIndex);
bool USBReadPrivateData(transport::DeviceHandle& handle, std::span<uint8_t> buffer,
                        uint32_t startSector, uint32_t count, uint8_t lunIndex);
// The caller's buffer is never changed, whether the write succeeds or not.
bool USBWritePrivateData(transport::DeviceHandle& handle, std::span<const uint8_t> buffer,
                         uint32_t startSector, uint32_t count, uint8_t lunIndex);
// The same for sectors the caller knows to be zero (a format's FATs and
// gaps): with the cipher engine their one stored form is built once and sent
// for all of them, without looking at `zeros`.
bool USBWritePrivateZeros(transport::DeviceHandle& handle, std::span<const uint8_t> zeros,
                          uint32_t startSector, uint32_t count, uint8_t lunIndex);

}  // namespace ufdk::controller
