// Secrets of the protection code: the self-wiping buffers of the ground floor,
// and the comparison that takes as long wherever two secrets differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/secret_bytes.h"

namespace ufdk::protection {

using ufdk::SecretBytes;

// Equal when every byte is; the time taken does not depend on where (or
// whether) the two differ. Spans of different sizes are unequal.
inline bool constant_time_equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  uint8_t difference = 0;
  for (size_t i = 0; i < a.size(); ++i)
    difference = static_cast<uint8_t>(difference | (a[i] ^ b[i]));
  return difference == 0;
}

}  // namespace ufdk::protection
