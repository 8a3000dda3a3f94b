// The private area's data encoding on drives with the cipher engine: every
// 16-byte block on its own (no chaining) under the 32-byte AES-256 key, with
// the bytes of each 16-bit unit exchanged on both sides of the cipher:
//   stored = pair_swap(encipher(pair_swap(plain)))
//   plain  = pair_swap(decipher(pair_swap(stored)))
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "protection/aes.h"

namespace ufdk {

inline constexpr size_t kPrivateAreaKeySize = 32;

using PrivateAreaKey = std::span<const uint8_t, kPrivateAreaKeySize>;

// Exchanges bytes 2k and 2k + 1 for every k; an odd last byte stays put.
void pair_swap(std::span<uint8_t> bytes);

// Turn the whole buffer, in place, from plain into stored form and back. The
// buffer must be whole 16-byte blocks (sectors always are); otherwise nothing
// is changed and false is returned. The key schedule is wiped before return;
// the key itself belongs to the caller.
bool encipher_private_sectors(std::span<uint8_t> buffer, PrivateAreaKey key);
bool decipher_private_sectors(std::span<uint8_t> buffer, PrivateAreaKey key);

// One key's schedule for one direction, kept across the pieces of one call
// and wiped with the object; apply() works like the functions above.
class PrivateSectorCipher {
 public:
  enum class Direction { Encipher, Decipher };
  PrivateSectorCipher(PrivateAreaKey key, Direction direction);
  bool apply(std::span<uint8_t> buffer) const;
  // From `in` to a separate `out` of the same size, plain to stored or back.
  bool apply(std::span<const uint8_t> in, std::span<uint8_t> out) const;

 private:
  Direction direction_;
  AesKeySchedule schedule_;
  uint32_t rounds_ = 0;
};

}  // namespace ufdk
