// Raw sectors of the hidden area as the hidden-area exports offer them: every
// request is bounded by the hidden-area size before anything is sent, and a
// write lifts the drive's write protection around itself.
#pragma once

#include <cstdint>
#include <span>

#include "transport/device_handle.h"

namespace ufdk::controller {

// [start, start + count) inside an area of `size` sectors, without wrap-around;
// an area of size 0 takes nothing.
bool hidden_request_fits(uint32_t size, uint32_t startSector, uint32_t count);

// buffer holds count * 512 bytes.
bool ReadHiddenAreaSectors(transport::DeviceHandle& handle, std::span<uint8_t> buffer,
                           uint32_t startSector, uint32_t count);
bool WriteHiddenAreaSectors(transport::DeviceHandle& handle, std::span<const uint8_t> buffer,
                            uint32_t startSector, uint32_t count);

}  // namespace ufdk::controller
