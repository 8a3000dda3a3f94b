// The open step of an export: the drive of the caller's letter, or the
// export's line when it cannot be opened.
#pragma once

#include "api/trace.h"
#include "transport/device_handle.h"
#include "transport/open_usb.h"

namespace ufdk {

// lineStart begins the line, e.g. "UFDK_GetHints:" gives
// "UFDK_GetHints: Disk Q: could not be opened". The handle closes when it
// leaves scope, on every path.
inline transport::DeviceHandle OpenDriveOrTrace(char letter, const char* lineStart) {
  transport::DeviceHandle handle = transport::OpenUsb(letter);
  if (!handle) DbgTrace("%s Disk %c: could not be opened\n", lineStart, letter);
  return handle;
}

}  // namespace ufdk
