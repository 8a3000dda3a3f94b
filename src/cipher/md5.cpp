/*
 * Digests a message by folding each 64-byte block into four chaining words. MD5Init must run
 * first; MD5Update may then be called repeatedly, keeping an unfinished tail in context.input,
 * whose fill level is derived from the bit count rather than stored. MD5Final pads through
 * MD5Update itself, writes the digest and clears the working fields, so a context needs MD5Init
 * again before reuse.
 */
#include "cipher/md5.h"

#include <algorithm>
#include <bit>

#include "common/byte_order.h"
#include "common/secure_wipe.h"

namespace ufdk {
namespace {

constexpr size_t kBlockSize = 64;

// RFC 1321 3.4: T[i] = floor(2^32 * |sin(i + 1)|).
constexpr std::array<uint32_t, 64> kT = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Left-rotation amounts, four per round.
constexpr std::array<int, 16> kShift = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

// The compression function on one 64-byte block of sixteen little-endian words.
void transform(std::array<uint32_t, 4>& state, std::span<const uint8_t> block) {
  std::array<uint32_t, 16> x{};
  for (size_t i = 0; i < 16; ++i) x[i] = load_le32(block, 4 * i);

  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (size_t i = 0; i < 64; ++i) {
    const size_t round = i / 16;
    uint32_t f = 0;
    size_t g = 0;
    switch (round) {
      case 0:
        f = (b & c) | (~b & d);
        g = i;
        break;
      case 1:
        f = (b & d) | (c & ~d);
        g = (5 * i + 1) % 16;
        break;
      case 2:
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
        break;
      default:
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
        break;
    }
    // Step i = 21 is in round 1: it takes word (5 * 21 + 1) % 16 = 10 and rotates by kShift[5] =
    // 9.
    const uint32_t rotated = std::rotl(a + f + x[g] + kT[i], kShift[4 * round + i % 4]);
    a = d;
    d = c;
    c = b;
    b = b + rotated;
  }
  // Adding to the incoming state, not replacing it, chains this block to those before it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  secure_wipe_object(x);
}

size_t buffered_bytes(const MD5Context& context) {
  // The low word is enough: it wraps at 2^29 bytes, a multiple of 64, so the remainder survives.
  return (context.count[0] >> 3) % kBlockSize;
}

void add_to_bit_count(MD5Context& context, size_t length) {
  const auto low_bits = static_cast<uint32_t>(static_cast<uint64_t>(length) << 3);
  context.count[0] += low_bits;
  // A sum below its addend has wrapped: 0xFFFFFFF8 + 8 gives 0, which carries one into the high
  // word.
  if (context.count[0] < low_bits) ++context.count[1];
  context.count[1] += static_cast<uint32_t>(static_cast<uint64_t>(length) >> 29);
}

}  // namespace

void MD5Init(MD5Context& context) {
  context.count = {0, 0};
  context.state = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  context.input.fill(0);
  context.digest.fill(0);
}

void MD5Update(MD5Context& context, std::span<const uint8_t> bytes) {
  // Read before the count advances, because the fill level comes from that count.
  size_t held = buffered_bytes(context);
  add_to_bit_count(context, bytes.size());

  const std::span<uint8_t> input(context.input);
  if (held != 0) {
    const size_t take = std::min(kBlockSize - held, bytes.size());
    std::copy_n(bytes.begin(), take, input.begin() + static_cast<ptrdiff_t>(held));
    bytes = bytes.subspan(take);
    held += take;
    // Still no full block; the count already covers these bytes, so the next call appends after
    // them.
    if (held < kBlockSize) return;
    transform(context.state, input);
  }
  for (; bytes.size() >= kBlockSize; bytes = bytes.subspan(kBlockSize)) {
    transform(context.state, bytes.first(kBlockSize));
  }
  // Fewer than 64 bytes are left. With 60 held and 10 passed in, 4 complete the block and 6 land
  // here.
  std::copy(bytes.begin(), bytes.end(), input.begin());
}

void MD5Final(MD5Context& context) {
  // The length is taken before padding changes the count.
  std::array<uint8_t, 8> length{};
  store_le32(length, 0, context.count[0]);
  store_le32(length, 4, context.count[1]);

  // 0x80, then zeros up to 56 bytes modulo 64.
  std::array<uint8_t, kBlockSize> padding{};
  padding[0] = 0x80;
  const size_t held = buffered_bytes(context);
  // With 10 held, 46 bytes reach 56; with 60 held, 60 bytes reach 120, spilling into another
  // block. The result is 1 to 64, so the 0x80 byte always fits.
  const size_t pad_length = held < 56 ? 56 - held : 120 - held;
  MD5Update(context, std::span<const uint8_t>(padding).first(pad_length));
  // These 8 bytes complete the last block, so its transform runs before the state is read below.
  MD5Update(context, length);

  for (size_t i = 0; i < 4; ++i) store_le32(context.digest, 4 * i, context.state[i]);
  secure_wipe_object(context.count);
  secure_wipe_object(context.state);
  secure_wipe_object(context.input);
}

}  // namespace ufdk
