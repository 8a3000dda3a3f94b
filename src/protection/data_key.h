// The private area's data key in controller memory, where the password check
// loads it and the private-area transfers find it (memory_map.h): half B
// reversed, then half A reversed; the loaded mark follows the load.
#pragma once

#include <cstdint>

#include "controller/area_access.h"
#include "controller/memory_map.h"
#include "protection/key_wrap.h"
#include "transport/device_handle.h"

namespace ufdk::protection {

inline constexpr uint16_t kDataKeyFirstAddress =
    controller::memory_map::kDataKey.page + controller::memory_map::kDataKey.offset;
inline constexpr uint16_t kDataKeyLastAddress = kDataKeyFirstAddress + kDataKeySize - 1;
// Byte j of half A at the last key address - j, byte j of half B 16 lower.
inline constexpr uint16_t kHalfAFirstByteAddress = kDataKeyLastAddress;
inline constexpr uint16_t kHalfBFirstByteAddress = kDataKeyLastAddress - kKeyHalfSize;
inline constexpr uint16_t kKeyLoadedAddress = controller::memory_map::kKeyLoaded;
inline constexpr uint8_t kKeyLoadedValue = 0x10;

// A new data key from the operating system's secure random source; false
// (halves zeroed) when the source gives none.
bool make_data_key(DataKeyHalves& halves);

// Writes half A, then half B (byte 0 first); the results of the single writes
// are not examined.
void write_data_key_halves(transport::DeviceHandle& handle, const DataKeyHalves& halves);

// The halves, then the loaded mark.
void load_data_key(transport::DeviceHandle& handle, const DataKeyHalves& halves);

// Whether the key bytes hold a key: not all zero, as a logout or a fresh
// controller leaves them. False when memory cannot be read.
bool data_key_loaded(transport::DeviceHandle& handle);

// Whether private sectors written now would be written under a data key: on
// a TV7122 with the cipher engine on, only once a password check loaded one
// (a logout or a fresh controller leaves the key bytes zero). Always true
// elsewhere.
bool private_key_at_hand(transport::DeviceHandle& handle);

// Zeroes the 32 key bytes in rising order; results not examined.
void clear_data_key(transport::DeviceHandle& handle);

}  // namespace ufdk::protection
