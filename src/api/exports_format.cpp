// Formatting a drive's public or private area.
#include "api/export_guard.h"
#include "api/long_call.h"
#include "controller/status.h"
#include "format/format_disk.h"
#include "transport/open_usb.h"
#include "ufdk/ufdk.h"

namespace {
using ufdk::transport::DeviceHandle;
}  // namespace

// A drive that cannot be opened answers 0 without a line. A format asked to
// end (UFDK_CancelCall) stops between its writes and leaves no volume at all.

extern "C" UFDK_API int UFDK_CALL UFDK_FormatDisk(char letter, uint32_t privateArea) {
  return ufdk::api::guarded(true, 0, [&] {
    const ufdk::api::LongCall call(letter);
    DeviceHandle handle = ufdk::transport::OpenUsb(letter);
    if (!handle) return 0;
    return ufdk::format::FormatDisk(handle, privateArea != 0) ? 1 : 0;
  });
}

extern "C" UFDK_API int UFDK_CALL UFDK_FormatPrivateDisk(char letter) {
  return ufdk::api::guarded(true, 0, [&] {
    {
      DeviceHandle handle = ufdk::transport::OpenUsb(letter);
      if (!handle) return 0;
      // Asked for its side effect: the identification word is read again.
      ufdk::controller::GetActiveLun(handle);
    }
    return UFDK_FormatDisk(letter, 1) != 0 ? 1 : 0;
  });
}
