// Attaching devices to drive letters.
#include <string>

#include "api/export_guard.h"
#include "platform/drive_table.h"
#include "platform/host.h"
#include "platform/os_devices.h"
#include "ufdk/ufdk.h"

extern "C" UFDK_API int UFDK_CALL UFDK_AttachDrive(char letter, const char* target) {
  return ufdk::api::guarded(
      ufdk::platform::normalize_letter(letter) && target != nullptr && *target != '\0', 0, [&] {
        const auto normalized = ufdk::platform::normalize_letter(letter);
        if (!normalized || target == nullptr || *target == '\0') return 0;
        if (const auto attached = ufdk::platform::attach_os_device(*normalized, target))
          return *attached ? 1 : 0;
        return ufdk::platform::DriveTable::instance().attach_image(*normalized, target) ? 1 : 0;
      });
}

extern "C" UFDK_API int UFDK_CALL UFDK_DetachDrive(char letter) {
  return ufdk::api::guarded(ufdk::platform::normalize_letter(letter).has_value(), 0, [&] {
    const auto normalized = ufdk::platform::normalize_letter(letter);
    if (!normalized) return 0;
    return ufdk::platform::DriveTable::instance().detach(*normalized) ? 1 : 0;
  });
}
