// The password and hint of each data LUN: checked, changed, cleared and read
// where each controller family keeps them. On a cipher-engine drive the
// password is the key that unwraps the private area's data key instead, and a
// successful check loads that key into controller memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "protection/key_wrap.h"
#include "protection/secret_bytes.h"
#include "transport/device_handle.h"

namespace ufdk::protection {

// The longest password and hint a LUN keeps (the families with a short
// password field keep fewer characters of it).
inline constexpr size_t kLongestPassword = 16;
inline constexpr size_t kLongestHint = 32;
// Room ReadHint needs: the longest hint and its terminator.
inline constexpr size_t kHintBufferSize = kLongestHint + 1;

// The longest password the family's field keeps (8 or 16); nullopt for a
// controller of no family. A check refuses anything longer, so a change does too.
std::optional<size_t> LongestPassword(uint32_t fwVersion);
// The longest hint it keeps (8 or 32); longer hints are cut.
std::optional<size_t> LongestHint(uint32_t fwVersion);

// True when the password is the one stored for the LUN (an empty password
// matches an empty field). Counts nothing.
bool CheckPassword(transport::DeviceHandle& handle, std::string_view password, uint8_t lunIndex);

// Stores the new password and the hint (cut to the family's longest). A new
// password longer than the family keeps is refused with nothing written. The
// old password is not checked here; on a cipher-engine drive it unwraps the key.
bool ChangePassword(transport::DeviceHandle& handle, std::string_view oldPassword,
                    std::string_view newPassword, std::string_view hint, uint8_t lunIndex);

// Whether a password is set for the LUN: on a cipher-engine TV7122 the
// sector's marker is one for all LUNs, so a LUN whose key record opens with
// the empty password has none.
bool PasswordSetForLun(transport::DeviceHandle& handle, uint8_t lunIndex);

// Zeroes the password and hint fields ChangePassword would write; on a TV7126
// with the engine bit its key record is wrapped under the empty password again,
// so that the old password opens nothing.
bool ClearPassword(transport::DeviceHandle& handle, uint8_t lunIndex);

// The hint, terminated; 0, or TARVEX_ERROR_UNKNOWN_CHIP / TARVEX_ERROR_UBLOCK_READ.
uint32_t ReadHint(transport::DeviceHandle& handle, std::span<uint8_t, kHintBufferSize> hint,
                  uint8_t lunIndex);

// The password and hint a LUN keeps as text, read before a new layout clears
// them so that the LUN's successor can keep them.
struct StoredPassword {
  SecretBytes<kLongestPassword> password;
  size_t passwordLength = 0;
  std::array<char, kLongestHint> hint{};
  size_t hintLength = 0;

  std::string_view password_text() const {
    return {reinterpret_cast<const char*>(password.data()), passwordLength};
  }
  std::string_view hint_text() const { return {hint.data(), hintLength}; }
};
// False when sector 0 cannot be read or the family keeps no text for the LUN
// (the cipher-engine TV7122 keeps wrapped keys instead).
bool ReadStoredPassword(transport::DeviceHandle& handle, uint8_t lunIndex, StoredPassword& out);

// A private part of a new division on a cipher-engine drive: the LUN whose
// key record it takes, its password and hint, and its own data key.
struct NewKeyRecord {
  uint8_t lunIndex = 0;
  std::string_view password;
  std::string_view hint;
  const DataKeyHalves* key = nullptr;
};
// Wraps each part's key under that part's password alone into its LUN's key
// record, the hint beside it, and writes sector 2 back once; the other
// records keep what they hold. False when the sector could not be read or
// written (nothing written) or a LUN has no record.
bool WriteNewKeyRecords(transport::DeviceHandle& handle, std::span<const NewKeyRecord> parts);

// Key record `to` takes record `from` (wrapped key, check block and hint), so
// that the password that opened `from` opens `to` and unwraps the same key;
// `from` is left holding a new data key under the empty password, as a
// record nobody protects. False when no new key could be made or sector 2
// could not be read or written (nothing written).
bool MoveKeyRecord(transport::DeviceHandle& handle, uint8_t from, uint8_t to);

// The retry limit on the cipher engine: LUN lunIndex's record gets a new data
// key under the empty password, so its private area stays enciphered under a
// key nobody holds and its password opens nothing; the loaded key is cleared.
// False when no new key could be made or sector 2 could not be written.
bool ForgetDataKey(transport::DeviceHandle& handle, uint8_t lunIndex);

}  // namespace ufdk::protection
