#pragma once

#include "transport/device_handle.h"

namespace ufdk::transport {

// Opens the drive behind a letter and accepts its controller: FWVersion and
// UBlockUnit are set. Returns an invalid handle on any failure.
DeviceHandle OpenUsb(char letter);

// OpenUsb for a caller that names itself in the trace: lineStart begins the
// failure line, e.g. "UFDK_GetHints:" gives "UFDK_GetHints: Disk Q: could not
// be opened".
DeviceHandle OpenUsbOrTrace(char letter, const char* lineStart);

// The same open without the family gate (the disk scan identifies by itself).
DeviceHandle OpenVolume(char letter);

}  // namespace ufdk::transport
