// Named accessors for multi-byte fields of commands, the configuration block,
// controller memory and the image header. The emulator stands apart from the
// core library, so it keeps its own copy of these few helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ufdk::emu {

// Reads the bytes at `at` and `at + 1`, high byte first, so 0x12 0x34 gives 0x1234. As in the
// other helpers here, nothing checks the range: the caller must make sure the whole field lies
// inside the span.
inline uint16_t load_be16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}
inline uint32_t load_be32(std::span<const uint8_t> b, size_t at) {
  // Each byte is widened to uint32_t before the shift; left as a promoted int, a top byte of 0x80
  // or more would be shifted into the sign bit.
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
         uint32_t{b[at + 3]};
}
inline void store_be16(std::span<uint8_t> b, size_t at, uint16_t v) {
  // The casts keep only the low 8 bits, so no masking is needed.
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
inline void store_be32(std::span<uint8_t> b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 24);
  b[at + 1] = static_cast<uint8_t>(v >> 16);
  b[at + 2] = static_cast<uint8_t>(v >> 8);
  b[at + 3] = static_cast<uint8_t>(v);
}
inline void store_be64(std::span<uint8_t> b, size_t at, uint64_t v) {
  // High half first, which keeps all eight bytes in big-endian order.
  store_be32(b, at, static_cast<uint32_t>(v >> 32));
  store_be32(b, at + 4, static_cast<uint32_t>(v));
}

inline uint16_t load_le16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
inline uint32_t load_le32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) |
         (uint32_t{b[at + 3]} << 24);
}
inline uint64_t load_le64(std::span<const uint8_t> b, size_t at) {
  // The high half must be 64 bits wide before the shift, since shifting a 32-bit value by 32 is
  // undefined.
  return uint64_t{load_le32(b, at)} | (uint64_t{load_le32(b, at + 4)} << 32);
}
inline void store_le16(std::span<uint8_t> b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void store_le32(std::span<uint8_t> b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
  b[at + 2] = static_cast<uint8_t>(v >> 16);
  b[at + 3] = static_cast<uint8_t>(v >> 24);
}
inline void store_le64(std::span<uint8_t> b, size_t at, uint64_t v) {
  // Low half first: the value 1 is stored as 01 followed by seven zero bytes.
  store_le32(b, at, static_cast<uint32_t>(v));
  store_le32(b, at + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace ufdk::emu
