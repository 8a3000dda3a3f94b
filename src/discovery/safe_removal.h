// Taking a device off the bus: from the drive letter to the storage device
// number, to the device and its parent, which is ejected.
#pragma once

#include <cstdint>

#include "platform/host.h"

namespace ufdk::discovery {

inline constexpr uint32_t kEjectAttempts = 3;
inline constexpr uint32_t kEjectRetryWaitMs = 500;
inline constexpr uint32_t kNoDeviceNumber = 0xFFFFFFFF;

// 1 when the device was removed (every letter of it is gone), else 0. A
// removal the system vetoes (an open file, say) is tried three times, with a
// 500 ms wait after each attempt.
uint32_t SafeRemove(char letter);
// The same through a given host.
uint32_t SafeRemove(char letter, platform::Host& host);

}  // namespace ufdk::discovery
