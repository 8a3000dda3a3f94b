// Passwords and hints of the LUN a drive letter shows.
#include <cstdint>
#include <string_view>

#include "api/caller_text.h"
#include "api/export_guard.h"
#include "protection/password_access.h"
#include "transport/open_usb.h"
#include "ufdk/ufdk.h"

namespace {

using ufdk::api::caller_text;
using ufdk::api::kLongestHint;
using ufdk::api::kLongestPassword;
using ufdk::transport::DeviceHandle;

}  // namespace

// Each handle closes when it leaves scope, on every path. A missing text is
// refused before the drive is opened.

extern "C" UFDK_API int UFDK_CALL UFDK_CheckPasswdExist(char letter) {
  return ufdk::api::guarded_query(true, 0, [&] {
    DeviceHandle handle = ufdk::transport::OpenUsbOrTrace(letter, "UFDK_CheckPasswdExist:");
    if (!handle) return 0;
    return ufdk::protection::PasswordExistsOnShownLun(handle) ? 1 : 0;
  });
}

extern "C" UFDK_API int UFDK_CALL UFDK_GetHints(char* hint, int32_t maxLength, char letter) {
  return ufdk::api::guarded(hint != nullptr || maxLength <= 0, 0, [&] {
    DeviceHandle handle = ufdk::transport::OpenUsbOrTrace(letter, "UFDK_GetHints:");
    if (!handle) return 0;
    return ufdk::protection::CopyHintOfShownLun(handle, hint, maxLength) ? 1 : 0;
  });
}

extern "C" UFDK_API int UFDK_CALL UFDK_CheckPassword(const char* password, char letter) {
  return ufdk::api::guarded(password != nullptr, 0, [&] {
    DeviceHandle handle = ufdk::transport::OpenUsbOrTrace(letter, "UFDK_CheckPassword:");
    if (!handle) return 0;
    return ufdk::protection::CheckPasswordOfShownLun(handle,
                                                     caller_text(password, kLongestPassword))
               ? 1
               : 0;
  });
}

extern "C" UFDK_API int UFDK_CALL UFDK_ChangePassword(const char* oldPassword,
                                                      const char* newPassword, const char* hint,
                                                      char letter) {
  return ufdk::api::guarded(
      oldPassword != nullptr && newPassword != nullptr && hint != nullptr, 0, [&] {
        DeviceHandle handle = ufdk::transport::OpenUsbOrTrace(letter, "UFDK_ChangePassword:");
        if (!handle) return 0;
        return ufdk::protection::ChangePasswordOfShownLun(
                   handle, caller_text(oldPassword, kLongestPassword),
                   caller_text(newPassword, kLongestPassword), caller_text(hint, kLongestHint))
                   ? 1
                   : 0;
      });
}

extern "C" UFDK_API int UFDK_CALL UFDK_GetProtection(char letter, UFDK_Protection* protection) {
  return ufdk::api::guarded(protection != nullptr, 0, [&] {
    DeviceHandle handle = ufdk::transport::OpenUsbOrTrace(letter, "UFDK_GetProtection:");
    if (!handle) return 0;
    const auto told = ufdk::protection::ProtectionOfShownLun(handle);
    if (!told) return 0;
    using Kind = ufdk::protection::ProtectionKind;
    protection->Kind = told->kind == Kind::Enciphered  ? UFDK_PROTECTION_ENCIPHERED
                       : told->kind == Kind::PlainText ? UFDK_PROTECTION_PLAIN_TEXT
                                                       : UFDK_PROTECTION_NONE;
    protection->LongestPassword = static_cast<uint32_t>(told->longestPassword);
    protection->LongestHint = static_cast<uint32_t>(told->longestHint);
    return 1;
  });
}
