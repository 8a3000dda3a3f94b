#include "protection/sector_cipher.h"

#include <utility>

#include "protection/aes.h"

namespace ufdk {
namespace {

constexpr uint32_t kPrivateAreaKeyBits = 256;

// Each block is swapped, ciphered and swapped back on its own, in place, so
// no work buffer of plain data is left to wipe.
template <typename BlockOperation>
void for_each_block(std::span<uint8_t> buffer, BlockOperation cipher_block) {
  for (size_t at = 0; at < buffer.size(); at += kAesBlockSize) {
    const std::span<uint8_t, kAesBlockSize> block = buffer.subspan(at).first<kAesBlockSize>();
    pair_swap(block);
    cipher_block(block);
    pair_swap(block);
  }
}

bool whole_blocks(std::span<const uint8_t> buffer) {
  return buffer.size() % kAesBlockSize == 0;
}

}  // namespace

void pair_swap(std::span<uint8_t> bytes) {
  for (size_t k = 0; k + 1 < bytes.size(); k += 2) std::swap(bytes[k], bytes[k + 1]);
}

bool encipher_private_sectors(std::span<uint8_t> buffer, PrivateAreaKey key) {
  if (!whole_blocks(buffer)) return false;
  AesKeySchedule schedule;
  const uint32_t rounds = AesSetupEncryptKey(schedule.words, key, kPrivateAreaKeyBits);
  for_each_block(buffer, [&](std::span<uint8_t, kAesBlockSize> block) {
    AesEncipherBlock(schedule.words, rounds, block, block);
  });
  return true;
}

bool decipher_private_sectors(std::span<uint8_t> buffer, PrivateAreaKey key) {
  if (!whole_blocks(buffer)) return false;
  AesKeySchedule schedule;
  const uint32_t rounds = AesSetupDecryptKey(schedule.words, key, kPrivateAreaKeyBits);
  for_each_block(buffer, [&](std::span<uint8_t, kAesBlockSize> block) {
    AesDecipherBlock(schedule.words, rounds, block, block);
  });
  return true;
}

}  // namespace ufdk
