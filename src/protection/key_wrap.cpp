/*
 * Turns a password into an AES-128 key that guards both halves of the data key in a key record.
 * The record also holds the MD5 digest of the serial, enciphered under the same key; deciphering
 * it and comparing shows whether a password fits. Callers form the key and the digest first, then
 * check, unwrap or wrap.
 */
#include "protection/key_wrap.h"

#include <algorithm>

#include "cipher/aes.h"

namespace ufdk::protection {
namespace {

constexpr uint32_t kPasswordKeyBits = 128;

AesBlockIn block_in(std::span<const uint8_t, kAesBlockSize> bytes) {
  return bytes;
}

}  // namespace

void form_password_key(std::string_view password, PasswordKey& key) {
  // Wiping first keeps the tail of an earlier, longer password out of the new key.
  key.wipe();
  const size_t n = std::min(password.size(), kPasswordKeySize);
  std::copy_n(password.begin(), n, key.data());
}

SerialDigest serial_digest(std::span<const uint8_t> serialField) {
  // Only the bytes before the first zero are hashed, or the whole field if it has none.
  const auto end = std::find(serialField.begin(), serialField.end(), uint8_t{0});
  MD5Context context;
  MD5Init(context);
  MD5Update(context, serialField.first(static_cast<size_t>(end - serialField.begin())));
  MD5Final(context);
  return context.digest;
}

bool password_opens_record(const controller::ConstKeyRecord& record, const PasswordKey& key,
                           const SerialDigest& digest) {
  AesKeySchedule schedule;
  const uint32_t rounds = AesSetupDecryptKey(schedule.words, key.span(), kPasswordKeyBits);
  SecretBytes<kAesBlockSize> check;
  AesDecipherBlock(schedule.words, rounds, block_in(record.password_check()), check.span());
  return constant_time_equal(check.span(), digest);
}

// Does not test the password: a wrong key still yields halves, only meaningless ones, so
// password_opens_record has to be asked first.
void unwrap_data_key(const controller::ConstKeyRecord& record, const PasswordKey& key,
                     DataKeyHalves& halves) {
  AesKeySchedule schedule;
  const uint32_t rounds = AesSetupDecryptKey(schedule.words, key.span(), kPasswordKeyBits);
  AesDecipherBlock(schedule.words, rounds, block_in(record.wrapped_key_a()), halves.a.span());
  AesDecipherBlock(schedule.words, rounds, block_in(record.wrapped_key_b()), halves.b.span());
}

void wrap_data_key(const controller::KeyRecord& record, const PasswordKey& key,
                   const DataKeyHalves& halves, const SerialDigest& digest) {
  AesKeySchedule schedule;
  const uint32_t rounds = AesSetupEncryptKey(schedule.words, key.span(), kPasswordKeyBits);
  AesEncipherBlock(schedule.words, rounds, halves.a.span(), record.wrapped_key_a());
  AesEncipherBlock(schedule.words, rounds, halves.b.span(), record.wrapped_key_b());
  // This is the block password_opens_record later deciphers and compares.
  AesEncipherBlock(schedule.words, rounds, digest, record.password_check());
}

}  // namespace ufdk::protection
