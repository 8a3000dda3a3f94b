/*
 * Turns a drive letter's handle into the data LUN it shows and runs the password operations on
 * that LUN. The functions named for the shown LUN find it first, through PasswordLun or, for the
 * protection report, shown_lun, and stop before any password record is used if that fails.
 * Attempts at a password meet in CheckPasswordCounted, which hands a refusal to
 * HandleWrongPassword, so one call here can end in a wipe. The cause of a failure travels beside
 * the return value, through note_failure and noted_failure.
 */
#include "protection/password_access.h"

#include <algorithm>
#include <optional>

#include "common/process_state.h"
#include "common/failure_cause.h"
#include "common/result_codes.h"
#include "common/secure_wipe.h"
#include "common/trace.h"
#include "controller/status.h"
#include "protection/password.h"
#include "protection/retry_limit.h"
#include "protection/secret_bytes.h"

namespace ufdk::protection {
namespace {

using transport::DeviceHandle;

// Turns the kUnknownLun marker into nullopt, so that it cannot be passed on as a LUN index.
std::optional<uint8_t> shown_lun(DeviceHandle& handle) {
  const uint8_t lun = controller::GetActiveLun(handle);
  if (lun == controller::kUnknownLun) return std::nullopt;
  return lun;
}

}  // namespace

std::optional<uint8_t> PasswordLun(DeviceHandle& handle, const char* caller) {
  const auto lun = shown_lun(handle);
  if (!lun) return std::nullopt;
  // A CD-ROM's LUN maps onto the data LUN's password record on some layouts;
  // a block that cannot be read rules nothing out.
  const auto cdrom = controller::ReadCdromFlag(handle, *lun);
  if (!cdrom) return std::nullopt;
  if (*cdrom) {
    // Only this refusal notes a cause here; the two returns above add none of their own.
    note_failure(Result::kNoPassword);
    DbgTrace("%s: Disk %c: a CD-ROM keeps no password\n", caller, handle.letter());
    return std::nullopt;
  }
  return lun;
}

bool CheckPasswordCounted(DeviceHandle& handle, std::string_view password, uint8_t lunIndex) {
  // Taken before the check, because a refusal and an unanswered command both come back as false:
  // only a change from kOk to a failure tells them apart.
  const Result before = noted_failure();
  if (CheckPassword(handle, password, lunIndex)) return true;
  // A check the drive did not answer is no wrong attempt: counted, a failed
  // command could use up the last try and wipe the hidden area.
  if (before == Result::kOk && noted_failure() != Result::kOk) return false;
  HandleWrongPassword(handle, lunIndex);
  return false;
}

bool PasswordExistsOnShownLun(DeviceHandle& handle) {
  const auto lun = PasswordLun(handle, "UFDK_CheckPasswdExist");
  return lun && PasswordSetForLun(handle, *lun);
}

std::optional<TriesLeft> TriesLeftOfShownLun(DeviceHandle& handle) {
  const auto lun = PasswordLun(handle, "UFDK_GetPasswordTriesLeft");
  if (!lun) return std::nullopt;
  TriesLeft tries;
  if (ReadPasswordTriesLeft(handle, *lun, tries.count) != kOk) return std::nullopt;
  // The same test decides in HandleWrongPassword whether the last failed attempt wipes the private
  // area or forgets its key.
  tries.wipesPrivateArea = !controller::PrivateAreaEnciphered(handle);
  return tries;
}

std::optional<Protection> ProtectionOfShownLun(DeviceHandle& handle) {
  const auto lun = shown_lun(handle);
  if (!lun) return std::nullopt;
  const auto cdrom = controller::ReadCdromFlag(handle, *lun);
  if (!cdrom) return std::nullopt;
  // A CD-ROM gets an answer here, kind None with both lengths 0, and no failure is noted;
  // PasswordLun would have refused it.
  if (*cdrom) return Protection{};
  const auto password = LongestPassword(FWVersion());
  const auto hint = LongestHint(FWVersion());
  if (!password || !hint) return std::nullopt;
  const auto kind = controller::PrivateAreaEnciphered(handle) ? ProtectionKind::Enciphered
                                                              : ProtectionKind::PlainText;
  return Protection{kind, *password, *hint};
}

bool CopyHintOfShownLun(DeviceHandle& handle, char* hint, int32_t maxLength) {
  const auto lun = PasswordLun(handle, "UFDK_GetHints");
  if (!lun) return false;
  SecretBytes<kHintBufferSize> text;
  const uint32_t result = ReadHint(handle, text.span(), *lun);
  // The letter is fetched before the close because the trace below still needs it. Closing ahead
  // of the result test covers both outcomes of the read; when PasswordLun refuses, the handle
  // stays open.
  const char letter = handle.letter();
  handle.close();
  if (result != kOk) {
    DbgTrace("UFDK_GetHints: Disk %c: read hint fail\n", letter);
    return false;
  }
  const auto length = static_cast<size_t>(
      std::find(text.data(), text.data() + kHintBufferSize, uint8_t{0}) - text.data());
  // The sign is tested before the cast, since a negative maxLength would become a huge size_t. A
  // 5-byte hint with maxLength 3 gives 3 bytes, with maxLength 16 it gives 5. With nothing to copy
  // to, the result is still true.
  if (maxLength > 0 && hint != nullptr)
    std::copy_n(text.data(), std::min(length, static_cast<size_t>(maxLength)), hint);
  return true;
}

bool CheckPasswordOfShownLun(DeviceHandle& handle, std::string_view password) {
  // Declared first, so it is destroyed last, after the calls below that handle the password have
  // returned.
  const StackWipe passwordCopies;
  const auto lun = PasswordLun(handle, "UFDK_CheckPassword");
  if (!lun) return false;
  // Tested ahead of the counted check, so trying a LUN without a password uses up no attempt.
  if (!PasswordSetForLun(handle, *lun)) {
    note_failure(Result::kNoPassword);
    DbgTrace("UFDK_CheckPassword: Password not set\n");
    return false;
  }
  if (CheckPasswordCounted(handle, password, *lun)) return true;
  note_failure(Result::kWrongPassword);
  DbgTrace("UFDK_CheckPassword: Wrong password\n");
  return false;
}

bool ChangePasswordOfShownLun(DeviceHandle& handle, std::string_view oldPassword,
                              std::string_view newPassword, std::string_view hint) {
  const StackWipe passwordCopies;
  const auto lun = PasswordLun(handle, "UFDK_ChangePassword");
  if (!lun) return false;
  if (!CheckPasswordCounted(handle, oldPassword, *lun)) {
    note_failure(Result::kWrongPassword);
    DbgTrace("UFDK_ChangePassword: Disk %c: password is incorrect\n", handle.letter());
    return false;
  }
  // Reached only with the old password accepted; a failure from here on costs no attempt.
  if (ChangePassword(handle, oldPassword, newPassword, hint, *lun)) return true;
  DbgTrace("UFDK_ChangePassword: Disk %c: change password fail\n", handle.letter());
  return false;
}

}  // namespace ufdk::protection
