// Buffers for bytes that may hold a secret: configuration sectors (plain-text
// passwords on most families), password keys, unwrapped key halves. They are
// zeroed when they go away; they are never copied, and a move leaves the
// source zeroed, so the secret lives in one place only.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/secure_wipe.h"

namespace ufdk {

template <size_t N>
class SecretBytes {
 public:
  SecretBytes() = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.wipe();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  std::span<uint8_t, N> span() { return bytes_; }
  std::span<const uint8_t, N> span() const { return bytes_; }
  // Passed where a sector of N bytes is taken.
  operator std::span<uint8_t, N>() { return bytes_; }
  operator std::span<const uint8_t, N>() const { return bytes_; }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr size_t size() { return N; }
  uint8_t* begin() { return bytes_.data(); }
  uint8_t* end() { return bytes_.data() + N; }
  const uint8_t* begin() const { return bytes_.data(); }
  const uint8_t* end() const { return bytes_.data() + N; }
  uint8_t& operator[](size_t i) { return bytes_[i]; }
  uint8_t operator[](size_t i) const { return bytes_[i]; }
  void fill(uint8_t value) { bytes_.fill(value); }
  void wipe() { secure_wipe(bytes_); }

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) {
    return a.bytes_ == b.bytes_;
  }

 private:
  std::array<uint8_t, N> bytes_{};
};

// The same for a size known only at run time (a flash page of the
// configuration block, a transfer's bounce buffer).
class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(size_t size, uint8_t fill = 0) : bytes_(size, fill) {}
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer() { secure_wipe(bytes_); }
  // Takes a new size and fill; the old bytes are wiped first, so a move to
  // larger storage leaves no copy behind.
  void assign(size_t size, uint8_t fill) {
    secure_wipe(bytes_);
    bytes_.assign(size, fill);
  }

  std::span<uint8_t> span() { return bytes_; }
  std::span<const uint8_t> span() const { return bytes_; }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  uint8_t* begin() { return bytes_.data(); }
  uint8_t* end() { return bytes_.data() + bytes_.size(); }
  const uint8_t* begin() const { return bytes_.data(); }
  const uint8_t* end() const { return bytes_.data() + bytes_.size(); }
  uint8_t& operator[](size_t i) { return bytes_[i]; }
  uint8_t operator[](size_t i) const { return bytes_[i]; }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace ufdk
