#include "protection/sector_cipher.h"

#include <utility>

#include "protection/aes.h"

namespace ufdk {
namespace {

constexpr uint32_t kPrivateAreaKeyBits = 256;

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
  // In place, swap and cipher in one pass: no work buffer of plain data to wipe.
  return AesEncipherBlocks(schedule.words, rounds, buffer, true);
}

bool decipher_private_sectors(std::span<uint8_t> buffer, PrivateAreaKey key) {
  if (!whole_blocks(buffer)) return false;
  AesKeySchedule schedule;
  const uint32_t rounds = AesSetupDecryptKey(schedule.words, key, kPrivateAreaKeyBits);
  return AesDecipherBlocks(schedule.words, rounds, buffer, true);
}

}  // namespace ufdk
