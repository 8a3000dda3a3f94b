// Controller memory that holds one record per LUN: the sizes the capacity
// writer leaves, the switch bytes, the refresh byte.
#pragma once

#include <cstdint>

#include "controller/memory_map.h"
#include "transport/device_handle.h"

namespace ufdk::controller {

constexpr uint16_t lun_memory_address(uint16_t lun0Address, uint8_t lun) {
  return static_cast<uint16_t>(lun0Address + memory_map::kLunStride * lun);
}

// Four bytes, big-endian, one memory write each; the results are not examined.
void WriteMemoryBe32(transport::DeviceHandle& handle, uint16_t address, uint32_t value);

// The LUN's refresh byte set to 0x42 and, a second later, to 0x36, which
// makes the host read the drive anew; the results are not examined.
void ToggleLunRefresh(transport::DeviceHandle& handle, uint8_t lun);

}  // namespace ufdk::controller
