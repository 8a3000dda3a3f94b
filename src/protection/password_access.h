// The password features as the exports offer them, on the LUN a drive letter
// shows: whether a password is set, the hint, a check that counts wrong
// attempts, and a change that needs the old password. Each returns false
// when the LUN shown cannot be told, and for a CD-ROM's letter: a CD-ROM
// keeps no password, and its letter must not reach a data LUN's record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "transport/device_handle.h"

namespace ufdk::protection {

// The data LUN a letter shows, whose password its calls act on; nullopt for
// a CD-ROM (traced as "<caller>: Disk X: a CD-ROM keeps no password") and
// when the LUN or its record cannot be told.
std::optional<uint8_t> PasswordLun(transport::DeviceHandle& handle, const char* caller);

// CheckPassword, with a refusal counted toward the retry limit: every way of
// trying a password counts, or the limit holds for none.
bool CheckPasswordCounted(transport::DeviceHandle& handle, std::string_view password,
                          uint8_t lunIndex);

bool PasswordExistsOnShownLun(transport::DeviceHandle& handle);

// The wrong attempts still allowed (0: no limit) and whether running out
// wipes the private area too (its data is plain).
struct TriesLeft {
  uint8_t count = 0;
  bool wipesPrivateArea = false;
};
std::optional<TriesLeft> TriesLeftOfShownLun(transport::DeviceHandle& handle);

// What guards the private area of the LUN shown.
enum class ProtectionKind : uint8_t { None, PlainText, Enciphered };
struct Protection {
  ProtectionKind kind = ProtectionKind::None;
  size_t longestPassword = 0;
  size_t longestHint = 0;
};
std::optional<Protection> ProtectionOfShownLun(transport::DeviceHandle& handle);

// Copies at most maxLength bytes of the hint text to `hint`, no terminator
// added. Closes the handle once the hint is read.
bool CopyHintOfShownLun(transport::DeviceHandle& handle, char* hint, int32_t maxLength);

// A refused password counts as a wrong attempt; no password set refuses all.
bool CheckPasswordOfShownLun(transport::DeviceHandle& handle, std::string_view password);

// The old password is checked first (a refusal counts as a wrong attempt).
bool ChangePasswordOfShownLun(transport::DeviceHandle& handle, std::string_view oldPassword,
                              std::string_view newPassword, std::string_view hint);

}  // namespace ufdk::protection
