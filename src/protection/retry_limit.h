// The limit on wrong password attempts: a per-LUN count kept in the
// configuration block, lowered on every refused attempt, and the wipe when
// the last allowed attempt fails.
#pragma once

#include <cstdint>

#include "transport/device_handle.h"

namespace ufdk::protection {

// 0, or TARVEX_ERROR_UBLOCK_READ (count untouched).
uint32_t ReadPasswordTriesLeft(transport::DeviceHandle& handle, uint8_t lunIndex, uint8_t& count);
// 0, TARVEX_ERROR_UBLOCK_READ or TARVEX_ERROR_UBLOCK_WRITE.
uint32_t WritePasswordTriesLeft(transport::DeviceHandle& handle, uint8_t lunIndex, uint8_t count);

// Run after every refused password: 0 = no limit; above 1 the count drops;
// at 1 the hidden area is wiped and, where the private data is not
// enciphered, the private area too and the password is removed.
bool HandleWrongPassword(transport::DeviceHandle& handle, uint8_t lunIndex);

// Overwrite the whole area with 0xFF bytes, whichever area is shown; every
// chunk is tried. False when a write failed, when the size the drive reports
// is more than the flash holds (nothing written), or when the area could not
// be reached (a TV7126 that would not show the area the wipe needs).
bool WipeHiddenArea(transport::DeviceHandle& handle);
bool WipePrivateArea(transport::DeviceHandle& handle, uint8_t lunIndex);

}  // namespace ufdk::protection
