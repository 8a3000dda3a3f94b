// What the drive shows and how it is set: the LUN shown, private or public
// area, write protection, the CD-ROM LUN, passwords, the cipher engine; and
// the write-protect toggle used around writes.
#pragma once

#include <cstdint>
#include <optional>

#include "transport/device_handle.h"

namespace ufdk::controller {

// GetActiveLun's answer when the LUN cannot be told; never a valid index.
inline constexpr uint8_t kUnknownLun = 0xFF;

// The LUN status answer (0xD8 0x02): the LUN shown and its flags.
struct LunStatus {
  uint8_t shownLun = 0;
  uint8_t flags = 0;
};
// nullopt when the command fails.
std::optional<LunStatus> ReadShownLunStatus(transport::DeviceHandle& handle);

// Refreshes FWVersion from the controller, then answers the LUN shown.
uint8_t GetActiveLun(transport::DeviceHandle& handle);
bool IsPrivateArea(transport::DeviceHandle& handle);
// The same, nullopt when the drive cannot be asked: for callers that must
// not take a failed query for "public area shown".
std::optional<bool> ReadPrivateAreaShown(transport::DeviceHandle& handle);
bool IsWriteProtect(transport::DeviceHandle& handle);
bool IsAESEnable(transport::DeviceHandle& handle);
// The same, nullopt when the controller could not be asked: a division must
// not take a failed read for a drive without the engine.
std::optional<bool> ReadAesEnable(transport::DeviceHandle& handle);
// Whether the private area's data is enciphered: the engine bit on a TV7122.
// A TV7126 may carry the bit, but keeps its private area plain.
bool PrivateAreaEnciphered(transport::DeviceHandle& handle);
// Whether LUN lunIndex is the CD-ROM (either CD-ROM flag bit); nullopt when
// the block cannot be read, for callers that must not write over a CD-ROM
// they cannot rule out.
std::optional<bool> ReadCdromFlag(transport::DeviceHandle& handle, uint8_t lunIndex);
// The same, a block that cannot be read answering no.
bool IsCDROM(transport::DeviceHandle& handle, uint8_t lunIndex);
// A literal index (an int) means the by-index form too.
inline bool IsCDROM(transport::DeviceHandle& handle, int lunIndex) {
  return IsCDROM(handle, static_cast<uint8_t>(lunIndex));
}
// The first CD-ROM LUN, stored in *foundIndex; false when there is none.
bool IsCDROM(transport::DeviceHandle& handle, uint8_t* foundIndex);
bool IsPasswordSet(transport::DeviceHandle& handle, uint8_t lunIndex);
// The same, nullopt when a block it needs cannot be read.
std::optional<bool> ReadPasswordSet(transport::DeviceHandle& handle, uint8_t lunIndex);
// Whether the operating system reports the letter's drive as a CD-ROM drive.
bool IsCDROMDrive(char letter);

// protect 1 switches protection on, 0 off. mode 0 keeps the setting in the
// LUN flags (or the TV7140AA byte), mode 1 in the TV7101's block byte.
bool SetWriteProtection(transport::DeviceHandle& handle, uint8_t protect, uint8_t mode,
                        uint8_t lunIndex);

}  // namespace ufdk::controller
