/*
 * Enciphers or deciphers whole buffers of private-area data with a key schedule built once per
 * object for one direction. The free functions build such an object for a single call.
 */
#include "protection/sector_cipher.h"

#include <utility>

namespace ufdk {
namespace {

constexpr uint32_t kPrivateAreaKeyBits = 256;

bool whole_blocks(std::span<const uint8_t> buffer) {
  return buffer.size() % kAesBlockSize == 0;
}

}  // namespace

void pair_swap(std::span<uint8_t> bytes) {
  // Testing k + 1 rather than size() - 1 keeps an empty span from wrapping around.
  for (size_t k = 0; k + 1 < bytes.size(); k += 2) std::swap(bytes[k], bytes[k + 1]);
}

PrivateSectorCipher::PrivateSectorCipher(PrivateAreaKey key, Direction direction)
    : direction_(direction) {
  // Each direction needs its own schedule, so an object cannot serve the other one.
  rounds_ = direction == Direction::Encipher
                ? AesSetupEncryptKey(schedule_.words, key, kPrivateAreaKeyBits)
                : AesSetupDecryptKey(schedule_.words, key, kPrivateAreaKeyBits);
}

bool PrivateSectorCipher::apply(std::span<uint8_t> buffer) const {
  // In place, swap and cipher in one pass: no work buffer of plain data to wipe.
  return apply(buffer, buffer);
}

bool PrivateSectorCipher::apply(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  // Refused before any byte of out is written; an empty buffer counts as whole blocks.
  if (!whole_blocks(in)) return false;
  return direction_ == Direction::Encipher
             ? AesEncipherBlocks(schedule_.words, rounds_, in, out, true)
             : AesDecipherBlocks(schedule_.words, rounds_, in, out, true);
}

bool encipher_private_sectors(std::span<uint8_t> buffer, PrivateAreaKey key) {
  return PrivateSectorCipher(key, PrivateSectorCipher::Direction::Encipher).apply(buffer);
}

bool decipher_private_sectors(std::span<uint8_t> buffer, PrivateAreaKey key) {
  return PrivateSectorCipher(key, PrivateSectorCipher::Direction::Decipher).apply(buffer);
}

}  // namespace ufdk
