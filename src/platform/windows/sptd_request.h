// The 80-byte request block the Windows backend hands to the pass-through
// ioctl: the platform's 32-bit direct pass-through structure and room for sense.
#pragma once

#include <array>
#include <cstdint>

#include "platform/pass_through.h"

namespace ufdk::platform {

inline constexpr uint32_t kIoctlScsiPassThroughDirect = 0x0004D014;
inline constexpr size_t kSptdRequestSize = 80;
inline constexpr size_t kSptdStructSize = 44;
inline constexpr size_t kSptdSenseOffset = 48;
inline constexpr uint8_t kSptdSenseLength = 24;

// Field offsets of the 32-bit structure.
namespace sptd {
inline constexpr size_t Length = 0, ScsiStatus = 2, PathId = 3, TargetId = 4, Lun = 5,
                        CdbLength = 6, SenseInfoLength = 7, DataIn = 8, DataTransferLength = 12,
                        TimeOutValue = 16, DataBuffer = 20, SenseInfoOffset = 24, CdbBytes = 28;
}

// Lays out one request; `bufferAddress` is the 32-bit address of the data.
std::array<uint8_t, kSptdRequestSize> build_sptd_request(const PassThroughRequest& request,
                                                         uint32_t bufferAddress);

}  // namespace ufdk::platform
