#include "protection/password_access.h"

#include <algorithm>
#include <optional>

#include "common/failure_cause.h"
#include "common/result_codes.h"
#include "common/trace.h"
#include "controller/status.h"
#include "protection/password.h"
#include "protection/retry_limit.h"
#include "protection/secret_bytes.h"

namespace ufdk::protection {
namespace {

using transport::DeviceHandle;

std::optional<uint8_t> shown_lun(DeviceHandle& handle) {
  const uint8_t lun = controller::GetActiveLun(handle);
  if (lun == controller::kUnknownLun) return std::nullopt;
  return lun;
}

}  // namespace

bool PasswordExistsOnShownLun(DeviceHandle& handle) {
  const auto lun = shown_lun(handle);
  return lun && controller::IsPasswordSet(handle, *lun);
}

bool CopyHintOfShownLun(DeviceHandle& handle, char* hint, int32_t maxLength) {
  const auto lun = shown_lun(handle);
  if (!lun) return false;
  SecretBytes<kHintBufferSize> text;
  const uint32_t result = ReadHint(handle, text.span(), *lun);
  const char letter = handle.letter();
  handle.close();
  if (result != kOk) {
    DbgTrace("UFDK_GetHints: Disk %c: read hint fail\n", letter);
    return false;
  }
  const auto length = static_cast<size_t>(
      std::find(text.data(), text.data() + kHintBufferSize, uint8_t{0}) - text.data());
  if (maxLength > 0 && hint != nullptr)
    std::copy_n(text.data(), std::min(length, static_cast<size_t>(maxLength)), hint);
  return true;
}

bool CheckPasswordOfShownLun(DeviceHandle& handle, std::string_view password) {
  const auto lun = shown_lun(handle);
  if (!lun) return false;
  if (!controller::IsPasswordSet(handle, *lun)) {
    note_failure(Result::kNoPassword);
    DbgTrace("UFDK_CheckPassword: Password not set\n");
    return false;
  }
  if (CheckPassword(handle, password, *lun)) return true;
  HandleWrongPassword(handle, *lun);
  note_failure(Result::kWrongPassword);
  DbgTrace("UFDK_CheckPassword: Wrong password\n");
  return false;
}

bool ChangePasswordOfShownLun(DeviceHandle& handle, std::string_view oldPassword,
                              std::string_view newPassword, std::string_view hint) {
  const auto lun = shown_lun(handle);
  if (!lun) return false;
  if (!CheckPassword(handle, oldPassword, *lun)) {
    HandleWrongPassword(handle, *lun);
    note_failure(Result::kWrongPassword);
    DbgTrace("UFDK_ChangePassword: Disk %c: password is incorrect\n", handle.letter());
    return false;
  }
  if (ChangePassword(handle, oldPassword, newPassword, hint, *lun)) return true;
  DbgTrace("UFDK_ChangePassword: Disk %c: change password fail\n", handle.letter());
  return false;
}

}  // namespace ufdk::protection
