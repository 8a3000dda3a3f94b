// Safe removal through the device tree: from a volume's storage device number
// to the disk or CD-ROM device with that number, to its parent, which is
// ejected.
#pragma once

#include <cstdint>

#include "platform/host.h"

namespace ufdk::platform::windows {

// The device instance of the present disk (or, for a CD-ROM drive type,
// CD-ROM) interface whose storage device number is deviceNumber; 0 for none.
uint32_t FindDiskDevInst(uint32_t deviceNumber, DriveType driveType);

// The parent of a device instance in the device tree; 0 for none.
uint32_t FindParentDevInst(uint32_t devInst);

// One request to eject a device instance, and removal of its subtree when
// the eject is refused; true when either went.
bool request_eject(uint32_t devInst);

}  // namespace ufdk::platform::windows
