// Formatting a drive's public or private area as the format exports do: the
// aligned formatter, then the fixed-geometry one over the same area, then a
// re-attach so that the host mounts the new volume.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "transport/device_handle.h"

namespace ufdk::format {

// The area of LUN 0 to format: where its volume starts in the address space
// of the area writes, and its length.
struct FormatBounds {
  uint32_t first = 0;
  uint32_t sectors = 0;
};

// The private area's bounds from configuration sector 0, by the family's own
// layout; nullopt when the block cannot be read.
std::optional<FormatBounds> private_area_bounds(transport::DeviceHandle& handle);

// The work of UFDK_FormatDisk on an open drive. False when nothing could be
// formatted: the private area's bounds cannot be read, or the public area
// cannot be reached without writing into the shown private area. The
// formatting passes report nothing.
bool FormatDisk(transport::DeviceHandle& handle, bool privateArea);

}  // namespace ufdk::format
