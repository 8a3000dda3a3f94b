// The virtual drive the end-to-end test presents through the kernel: the
// gadget creates it with these values, the guest tests expect them.
#pragma once

#include <cstdint>

namespace ufdk::e2e {

inline constexpr const char* kFamily = "tv7122";
inline constexpr uint32_t kTotalSectors = 131072;  // 64 MiB of flash
inline constexpr uint32_t kHiddenSectors = 2048;
inline constexpr uint16_t kVid = 0x1234;
inline constexpr uint16_t kPid = 0x5678;
inline constexpr const char* kSerial = "UFDKE2E0000000000000001";
// The data LUN's split, set when the gadget creates the drive.
inline constexpr uint32_t kPublicSectors = 98304;
inline constexpr uint32_t kPrivateSectors = 28672;
// LUN record 0: an emulated CD-ROM behind the data LUN (record 1).
inline constexpr uint32_t kCdromSectors = 2048;

}  // namespace ufdk::e2e
