// The one sector size of the library: commands, areas, the configuration
// block, the FAT structures and the hidden store all count 512-byte sectors.
#pragma once

#include <cstdint>

namespace ufdk {

inline constexpr uint32_t kSectorSize = 512;

}  // namespace ufdk
