// Attaching the real USB drives of the machine.
#include "platform/host.h"
#include "platform/os_devices.h"
#include "ufdk/ufdk.h"

extern "C" UFDK_API int UFDK_CALL UFDK_AttachUsbDrives(char firstLetter) {
  const auto normalized = ufdk::platform::normalize_letter(firstLetter);
  if (!normalized) return 0;
  return ufdk::platform::attach_usb_drives(*normalized);
}
