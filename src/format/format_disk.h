// Formatting a drive's public or private area as the format exports do: the
// aligned formatter, then the fixed-geometry one over the same area, then a
// re-attach so that the host mounts the new volume.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transport/device_handle.h"

namespace ufdk::format {

// The area of a LUN to format: where its volume starts in the address space
// of the area writes, and its length.
struct FormatBounds {
  uint32_t first = 0;
  uint32_t sectors = 0;
};

// The private area's bounds of LUN `lun` (its record on the families with
// LUN records) from configuration sector 0, by the family's own layout;
// nullopt when the block cannot be read.
std::optional<FormatBounds> private_area_bounds(transport::DeviceHandle& handle, uint8_t lun);

// On the TV7140AA and TV7126 the public area and the shown private area share
// their addresses: while the private area is shown, public-area writes reach
// the private area. False then; true on the other families.
bool public_area_reachable(transport::DeviceHandle& handle);

// The work of UFDK_FormatDisk on an open drive, on the data LUN the letter
// shows. False when nothing could be formatted (the letter's LUN cannot be
// told or is the CD-ROM, the private area's bounds cannot be read, or the
// public area cannot be reached without writing into the shown private area),
// when a pass failed (the aligned pass refusing an area below 16 MB is no
// failure: the second pass formats it alone), or when the drive did not
// re-attach.
bool FormatDisk(transport::DeviceHandle& handle, bool privateArea);

// Whether FormatNewArea can lay a sound volume on an area of `sectors` (an
// empty area needs none): a layout checks every new area with it before it
// writes anything.
bool area_formattable(uint32_t sectors);

// Formats an area of a layout just written to the configuration block, from
// sector `first` of the LUN's public or private area writes: the aligned
// formatter from 16 MB on, the fixed-geometry FAT16 writers below (an empty
// area is left alone). 0, or the code of the formatter's failed step.
uint32_t FormatNewArea(transport::DeviceHandle& handle, std::string_view label, uint32_t first,
                       uint32_t length, uint8_t lun, bool privateArea);

}  // namespace ufdk::format
