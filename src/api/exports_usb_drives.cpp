// Attaching the real USB drives of the machine.
#include <cstring>
#include <string>

#include "platform/drive_table.h"
#include "api/export_guard.h"
#include "platform/host.h"
#include "platform/os_devices.h"
#include "ufdk/ufdk.h"

extern "C" UFDK_API int UFDK_CALL UFDK_AttachUsbDrives(char firstLetter) {
  return ufdk::api::guarded_count(
      ufdk::platform::normalize_letter(firstLetter).has_value(), 0, [&] {
        const auto normalized = ufdk::platform::normalize_letter(firstLetter);
        if (!normalized) return 0;
        return ufdk::platform::attach_usb_drives(*normalized);
      });
}

extern "C" UFDK_API int UFDK_CALL UFDK_GetDriveAccessProblem(char letter, char* text,
                                                             uint32_t size) {
  return ufdk::api::guarded_query(
      ufdk::platform::normalize_letter(letter) && text != nullptr && size != 0, 0, [&] {
        const auto normalized = ufdk::platform::normalize_letter(letter);
        if (!normalized || text == nullptr || size == 0) return 0;
        std::string problem = ufdk::platform::DriveTable::instance().access_problem(*normalized);
        if (problem.empty()) problem = ufdk::platform::os_device_access_problem(*normalized);
        if (problem.empty()) return 0;
        const size_t n = problem.size() < size - 1 ? problem.size() : size - 1;
        std::memcpy(text, problem.data(), n);
        text[n] = '\0';
        return 1;
      });
}
