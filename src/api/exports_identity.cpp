// USB identity and serial number.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "api/caller_text.h"
#include "api/export_guard.h"
#include "common/result_codes.h"
#include "discovery/identity.h"
#include "transport/open_usb.h"
#include "ufdk/ufdk.h"

namespace {

using ufdk::api::field_text;

using ufdk::transport::DeviceHandle;

constexpr size_t kIdTextSize = 5;  // four hexadecimal digits and the terminator

// An ID text that is no hexadecimal number is the caller's error.
int refused_id() {
  ufdk::note_failure(ufdk::Result::kBadArgument);
  return 0;
}

}  // namespace

// Every handle closes when it leaves scope, on every path.

extern "C" UFDK_API int UFDK_CALL UFDK_GetSysInfo(char letter, char* vidText, char* pidText) {
  return ufdk::api::guarded(vidText != nullptr && pidText != nullptr, 0, [&] {
    DeviceHandle handle = ufdk::transport::OpenUsb(letter);
    if (!handle) return 0;
    uint32_t vidPid = 0;
    if (ufdk::discovery::ReadSysInfo(handle, vidPid) != ufdk::kOk) return 0;
    std::snprintf(vidText, kIdTextSize, "%X", static_cast<unsigned>(vidPid >> 16));
    std::snprintf(pidText, kIdTextSize, "%X", static_cast<unsigned>(vidPid & 0xFFFF));
    return 1;
  });
}

extern "C" UFDK_API int UFDK_CALL UFDK_ReadSerialNumber(char* serial, char letter) {
  return ufdk::api::guarded(serial != nullptr, 0, [&] {
    DeviceHandle handle = ufdk::transport::OpenUsbOrTrace(letter, "UFDK_ReadSerialNumber");
    if (!handle) return 0;
    return ufdk::discovery::ReadSerialNumber(
               handle, std::span<char, ufdk::discovery::kSerialNumberLength>(
                           serial, ufdk::discovery::kSerialNumberLength)) == ufdk::kOk
               ? 1
               : 0;
  });
}

extern "C" UFDK_API int UFDK_CALL UFDK_WriteSerialNumber(const char* serial, char letter) {
  return ufdk::api::guarded(serial != nullptr, 0, [&] {
    // A serial the record cannot hold whole is refused, not cut: the drive
    // would present another serial than the one the caller recorded.
    const size_t length = strnlen(serial, ufdk::discovery::kSerialNumberLength + 1);
    if (length > ufdk::discovery::kSerialNumberLength) {
      ufdk::note_failure(ufdk::Result::kNameTooLong);
      return 0;
    }
    DeviceHandle handle = ufdk::transport::OpenUsbOrTrace(letter, "UFDK_WriteSerialNumber");
    if (!handle) return 0;
    const std::string_view text(serial, length);
    return ufdk::discovery::WriteSerialNumber(handle, text) == ufdk::kOk ? 1 : 0;
  });
}

extern "C" UFDK_API int UFDK_CALL UFDK_UpdateSysInfo(const UFDK_SysInfo* info, char letter) {
  return ufdk::api::guarded(info != nullptr, 0, [&] {
    ufdk::discovery::IdentityUpdate update;
    // The IDs are parsed before the drive is opened.
    if (!ufdk::discovery::ParseIdText(field_text(info->VidText), update.vid)) return refused_id();
    if (!ufdk::discovery::ParseIdText(field_text(info->PidText), update.pid)) return refused_id();
    update.vendor = field_text(info->VendorText);
    update.product = field_text(info->ProductText);
    update.revision = field_text(info->RevisionText);
    update.serial = field_text(info->SerialText);
    DeviceHandle handle = ufdk::transport::OpenUsb(letter);
    if (!handle) return 0;
    return ufdk::discovery::UpdateSysInfo(handle, update) ? 1 : 0;
  });
}
