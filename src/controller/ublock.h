// The configuration block (UBlock), read and written in whole 512-byte
// sectors: through the controller's page commands, or as raw flash pages when
// the controller reports a USB 1 connection.
#pragma once

#include <cstdint>
#include <span>

#include "transport/device_handle.h"

namespace ufdk::controller {

inline constexpr uint8_t kMainSectorIndex = 0;  // replaced by UBlockUnit
inline constexpr uint8_t kKeySectorIndex = 2;

// Index 0 names the main sector, which sits at UBlockUnit.
uint8_t resolve_ublock_index(uint8_t index);

// True when the controller reports a USB 1 connection (the block is then
// reached through raw flash).
bool IsUSB1(transport::DeviceHandle& handle);

bool ReadUBlock(transport::DeviceHandle& handle, std::span<uint8_t, 512> buffer, uint8_t index);
bool WriteUBlock(transport::DeviceHandle& handle, std::span<const uint8_t, 512> buffer,
                 uint8_t index);

// The main sector; a failed read passes failureLine to the trace.
bool ReadMainSector(transport::DeviceHandle& handle, std::span<uint8_t, 512> buffer,
                    const char* failureLine);

}  // namespace ufdk::controller
