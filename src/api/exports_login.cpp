// Private-area login and logout, and which area a drive shows.
#include "api/caller_text.h"
#include "api/export_guard.h"
#include "areas/login.h"
#include "controller/status.h"
#include "transport/open_usb.h"
#include "ufdk/ufdk.h"

namespace {
using ufdk::transport::DeviceHandle;
}  // namespace

// No open-failure lines here: a drive that cannot be opened just answers 0.

extern "C" UFDK_API int UFDK_CALL UFDK_LoginPrivateArea(char letter, const char* password) {
  return ufdk::api::guarded(password != nullptr, 0, [&] {
    DeviceHandle handle = ufdk::transport::OpenUsb(letter);
    if (!handle) return 0;
    return ufdk::areas::LoginPrivateArea(
               handle, ufdk::api::caller_text(password, ufdk::api::kLongestPassword))
               ? 1
               : 0;
  });
}

extern "C" UFDK_API int UFDK_CALL UFDK_LogoutPrivateArea(char letter) {
  return ufdk::api::guarded(true, 0, [&] {
    DeviceHandle handle = ufdk::transport::OpenUsb(letter);
    if (!handle) return 0;
    return ufdk::areas::LogoutPrivateArea(handle) ? 1 : 0;
  });
}

extern "C" UFDK_API int UFDK_CALL UFDK_IsPrivateArea(char letter) {
  return ufdk::api::guarded_query(true, 0, [&] {
    DeviceHandle handle = ufdk::transport::OpenUsb(letter);
    if (!handle) return 0;
    return ufdk::controller::IsPrivateArea(handle) ? 1 : 0;
  });
}
