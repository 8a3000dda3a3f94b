// The CD-ROM area: an image written into it, and the refresh of its LUN.
#include <cstdint>

#include "api/export_guard.h"
#include "api/long_call.h"
#include "areas/cdrom_area.h"
#include "common/result_codes.h"
#include "common/trace.h"
#include "controller/status.h"
#include "transport/open_usb.h"
#include "ufdk/ufdk.h"

namespace {

using ufdk::DbgTrace;
using ufdk::transport::DeviceHandle;

}  // namespace

// Each handle closes when it leaves scope, on every path.

extern "C" UFDK_API int UFDK_CALL UFDK_WriteToCDROM(const char* imagePath, uint32_t /*unused*/,
                                                    char letter) {
  return ufdk::api::guarded(imagePath != nullptr, 0, [&] {
    const ufdk::api::LongCall call(letter);
    DeviceHandle handle = ufdk::transport::OpenUsb(letter);
    if (!handle) return 0;
    const uint32_t code = ufdk::areas::_UpdateCDROM(handle, imagePath);
    ufdk::note_failure(ufdk::result_of_code(code));
    return code == ufdk::kOk ? 1 : 0;
  });
}

extern "C" UFDK_API int UFDK_CALL UFDK_RefreshCDROM(char letter) {
  return ufdk::api::guarded(true, 0, [&] {
    if (!ufdk::controller::IsCDROMDrive(letter)) {
      ufdk::note_failure(ufdk::Result::kNotSupported);
      DbgTrace("UFDK_RefreshCDROM: Disk %c: is not CDROM\n", letter);
      return 0;
    }
    DeviceHandle handle = ufdk::transport::OpenUsbOrTrace(letter, "UFDK_RefreshCDROM:");
    if (!handle) return 0;
    return ufdk::areas::RefreshCDROMLun(handle) ? 1 : 0;
  });
}
