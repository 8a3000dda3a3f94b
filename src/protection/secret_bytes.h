// Fixed-size bytes that hold a secret (a password key, an unwrapped key half,
// a block with plain-text passwords): zeroed when they go away, never copied.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/secure_wipe.h"

namespace ufdk::protection {

template <size_t N>
class SecretBytes {
 public:
  SecretBytes() = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(); }

  std::span<uint8_t, N> span() { return bytes_; }
  std::span<const uint8_t, N> span() const { return bytes_; }
  uint8_t* data() { return bytes_.data(); }
  uint8_t& operator[](size_t i) { return bytes_[i]; }
  uint8_t operator[](size_t i) const { return bytes_[i]; }
  void wipe() { secure_wipe(bytes_); }

 private:
  std::array<uint8_t, N> bytes_{};
};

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
