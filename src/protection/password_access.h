// The password features as the exports offer them, on the LUN a drive letter
// shows: whether a password is set, the hint, a check that counts wrong
// attempts, and a change that needs the old password. Each returns false
// when the LUN shown cannot be told.
#pragma once

#include <cstdint>
#include <string_view>

#include "transport/device_handle.h"

namespace ufdk::protection {

bool PasswordExistsOnShownLun(transport::DeviceHandle& handle);

// Copies at most maxLength bytes of the hint text to `hint`, no terminator
// added. Closes the handle once the hint is read.
bool CopyHintOfShownLun(transport::DeviceHandle& handle, char* hint, int32_t maxLength);

// A refused password counts as a wrong attempt; no password set refuses all.
bool CheckPasswordOfShownLun(transport::DeviceHandle& handle, std::string_view password);

// The old password is checked first (a refusal counts as a wrong attempt).
bool ChangePasswordOfShownLun(transport::DeviceHandle& handle, std::string_view oldPassword,
                              std::string_view newPassword, std::string_view hint);

}  // namespace ufdk::protection
