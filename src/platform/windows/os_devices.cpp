// Windows gives drive letters itself: nothing is attached by device node.
#include "platform/os_devices.h"

namespace ufdk::platform {

std::optional<bool> attach_os_device(char, const char*) {
  return std::nullopt;
}

int attach_usb_drives(char) {
  return 0;
}

std::string os_device_access_problem(char) {
  return {};
}

}  // namespace ufdk::platform
