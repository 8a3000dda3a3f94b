// Formatting the data areas of a layout just written to the configuration
// block: the public or private area of one LUN, reached through the area
// writes at the addresses of the new block.
#pragma once

#include <cstdint>
#include <string_view>

#include "transport/device_handle.h"

namespace ufdk::areas {

// Formats a new LUN's public area of `publicSize` sectors and its private
// area of `privateSize` behind it, each by its size (an empty one is left
// alone). 0, or the aligned formatter's code, which stops the rest.
uint32_t FormatNewLun(transport::DeviceHandle& handle, std::string_view label, uint8_t lun,
                      uint32_t publicSize, uint32_t privateSize);

}  // namespace ufdk::areas
