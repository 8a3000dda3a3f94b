// The controller's command set: one function per command, each filling one
// pass-through request (or a chunked series) and returning success or the
// decoded value. Every failure passes the command's line to DbgTrace.
#pragma once

#include <cstdint>
#include <span>

#include "common/sector.h"
#include "transport/device_handle.h"

namespace ufdk::transport {

using ufdk::kSectorSize;
inline constexpr uint32_t kMaxSectorsPerRequest = 128;

// 0xCA: the identification word (big-endian data bytes 0..3); 0 on failure.
uint32_t ReadFWVersion(DeviceHandle& handle);

// 0xD4 / 0xD3: one configuration sector by its resolved index.
bool ReadUBlockPage(DeviceHandle& handle, std::span<uint8_t, 512> buffer, uint8_t index);
bool WriteUBlockPage(DeviceHandle& handle, std::span<const uint8_t, 512> buffer, uint8_t index);

// 0xC0: the 512 bytes of controller memory from address on.
bool ReadMemory(DeviceHandle& handle, uint16_t address, std::span<uint8_t, 512> buffer);
// 0xC1: one memory byte.
bool WriteMemory(DeviceHandle& handle, uint16_t address, uint8_t value);

// Raw flash (chunked, at most 128 sectors a request).
bool ReadAbs(DeviceHandle& handle, std::span<uint8_t> buffer, uint32_t sectorAddress,
             uint32_t count);
bool WriteAbs(DeviceHandle& handle, std::span<const uint8_t> buffer, uint32_t sectorAddress,
              uint32_t count);
bool ReadHeader(DeviceHandle& handle, uint32_t pageAddress, std::span<uint8_t, 512> buffer);
bool EraseAbs(DeviceHandle& handle, uint16_t block, uint8_t unit, uint8_t step);

// Area data (chunked). Chip AA uses the standard READ(10)/WRITE(10).
bool USBReadData(DeviceHandle& handle, std::span<uint8_t> buffer, uint32_t lba, uint32_t count);
bool USBWriteData(DeviceHandle& handle, std::span<const uint8_t> buffer, uint32_t lba,
                  uint32_t count);

// SYNCHRONIZE CACHE(10), 0x35: every write the drive took is on its flash.
bool SynchronizeCache(DeviceHandle& handle);

// 0xD8 0x02: byte 1 LUN shown, byte 2 its flags, bytes 8..11 a size.
bool ReadLUNStatus(DeviceHandle& handle, std::span<uint8_t, 512> buffer);
bool ActivePrivateZone(DeviceHandle& handle);
// Reloads the configuration, closes the handle whatever the result, waits 5 s.
bool ReloadUBlock(DeviceHandle& handle);
bool ReplugUSB(DeviceHandle& handle);
bool USBDriveRefresh(DeviceHandle& handle);
bool _SCSI_VENDOR_WriteProtect_0xD8_0x0D(DeviceHandle& handle, uint8_t state);
bool _SCSI_StartStopUnit_0x1B(DeviceHandle& handle, uint8_t control);
// READ CAPACITY(10): last block address + 1; 0 on failure.
uint32_t ReadVisibleCapacity(DeviceHandle& handle);
// After an area or protection switch: a settling wait, then READ CAPACITY
// until the drive reports its medium again, 10 tries at most.
void WaitForMedium(DeviceHandle& handle);
// 0xD8 0x0A in the form of the controller; false for a controller with neither form.
bool SendWriteCapacity(DeviceHandle& handle, uint32_t publicSize, uint32_t privateSize);

}  // namespace ufdk::transport
