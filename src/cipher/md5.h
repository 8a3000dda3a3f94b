// MD5 message digest (RFC 1321), fed in pieces of any length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ufdk {

inline constexpr size_t kMd5DigestSize = 16;

// One digest in progress; 104 bytes, laid out as the callers expect.
struct MD5Context {
  std::array<uint32_t, 2> count;               // message bits so far, low word first
  std::array<uint32_t, 4> state;               // chaining words A, B, C, D
  std::array<uint8_t, 64> input;               // the current, not yet complete block
  std::array<uint8_t, kMd5DigestSize> digest;  // valid after MD5Final
};
static_assert(sizeof(MD5Context) == 104);
static_assert(offsetof(MD5Context, state) == 8);
static_assert(offsetof(MD5Context, input) == 24);
static_assert(offsetof(MD5Context, digest) == 88);

void MD5Init(MD5Context& context);
void MD5Update(MD5Context& context, std::span<const uint8_t> bytes);
// Pads, stores the digest in context.digest and zeroes everything else, so no
// message bytes stay behind in the context.
void MD5Final(MD5Context& context);

}  // namespace ufdk
