// The key records of a cipher-engine drive. The password is never stored: its
// first 16 characters (zero-padded) are an AES-128 key under which each LUN's
// record holds the two halves of the private area's data key and a check
// block, the encipherment of the MD5 digest of the drive's serial text.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "cipher/md5.h"
#include "controller/ublock_layout.h"
#include "protection/secret_bytes.h"

namespace ufdk::protection {

inline constexpr size_t kPasswordKeySize = 16;
inline constexpr size_t kKeyHalfSize = 16;
// The data key in controller memory is 2 x 16 bytes.
inline constexpr size_t kDataKeySize = 2 * kKeyHalfSize;

using PasswordKey = SecretBytes<kPasswordKeySize>;
using SerialDigest = std::array<uint8_t, kMd5DigestSize>;

struct DataKeyHalves {
  SecretBytes<kKeyHalfSize> a;
  SecretBytes<kKeyHalfSize> b;
};

// The first 16 characters of the password, zero-padded (empty: 16 zero bytes).
void form_password_key(std::string_view password, PasswordKey& key);

// MD5 of the serial text: the field's bytes up to the first zero byte, or all
// of them when none is zero.
SerialDigest serial_digest(std::span<const uint8_t> serialField);

// Whether the record's check block deciphers to the digest under the key.
bool password_opens_record(const controller::ConstKeyRecord& record, const PasswordKey& key,
                           const SerialDigest& digest);

// Deciphers both wrapped halves under the key; no check is made.
void unwrap_data_key(const controller::ConstKeyRecord& record, const PasswordKey& key,
                     DataKeyHalves& halves);

// Stores both halves and the check block enciphered under the key.
void wrap_data_key(const controller::KeyRecord& record, const PasswordKey& key,
                   const DataKeyHalves& halves, const SerialDigest& digest);

}  // namespace ufdk::protection
