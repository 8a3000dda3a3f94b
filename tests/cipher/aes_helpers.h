// Byte helpers for the cipher tests (hex vectors, seeded random bytes) and
// the block operations run over whole buffers, one block at a time.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "protection/aes.h"

namespace ufdk::testing {

using Bytes = std::vector<uint8_t>;

// Turns pairs of digits into bytes, high nibble first, so "2b" gives 0x2b. Capital digits and
// other characters throw std::invalid_argument, and an empty string gives an empty vector.
inline Bytes from_hex(std::string_view hex) {
  auto nibble = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    throw std::invalid_argument("bad hex digit");
  };
  Bytes out;
  // Comparing i + 1 with the size, not i with size - 1, keeps an empty string from wrapping the
  // unsigned bound.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>((nibble(hex[i]) << 4) | nibble(hex[i + 1])));
  }
  return out;
}

inline Bytes from_text(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

inline Bytes random_bytes(std::mt19937& rng, size_t n) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng() & 0xff);
  return out;
}

// Expands the key once, then passes the returned round count to the one-block call. The data must
// be whole blocks, since first<kAesBlockSize>() on a shorter tail is undefined; empty data gives
// empty output.
inline Bytes encipher_all(const Bytes& key, const Bytes& data) {
  AesKeySchedule schedule;
  const uint32_t rounds =
      AesSetupEncryptKey(schedule.words, key, static_cast<uint32_t>(key.size() * 8));
  Bytes out(data.size());
  for (size_t at = 0; at < data.size(); at += kAesBlockSize) {
    AesEncipherBlock(schedule.words, rounds, std::span(data).subspan(at).first<kAesBlockSize>(),
                     std::span(out).subspan(at).first<kAesBlockSize>());
  }
  return out;
}

// Mirrors encipher_all, but needs the decryption schedule, whose round keys are stored in another
// order.
inline Bytes decipher_all(const Bytes& key, const Bytes& data) {
  AesKeySchedule schedule;
  const uint32_t rounds =
      AesSetupDecryptKey(schedule.words, key, static_cast<uint32_t>(key.size() * 8));
  Bytes out(data.size());
  for (size_t at = 0; at < data.size(); at += kAesBlockSize) {
    AesDecipherBlock(schedule.words, rounds, std::span(data).subspan(at).first<kAesBlockSize>(),
                     std::span(out).subspan(at).first<kAesBlockSize>());
  }
  return out;
}

}  // namespace ufdk::testing
