// Portable AES without tables: four blocks at a time in bit-sliced form, so
// that no memory address and no branch depends on key or data. Plane j holds
// bit j of all 64 bytes, byte n at bit n: the byte in row r, column c of
// block b sits at bit 16b + 4c + r, so ShiftRows rotates within each block's
// 16 bits and MixColumns within each column's 4. SubBytes is the standard's
// own definition: inversion in GF(2^8) (as x^254) followed by the affine map.
#include <algorithm>
#include <array>

#include "common/byte_order.h"
#include "common/secure_wipe.h"
#include "protection/aes_kernel.h"

namespace ufdk::aes_detail {
namespace {

constexpr size_t kBlockBytes = 16;
constexpr size_t kLanes = 4;
constexpr size_t kLaneBytes = kLanes * kBlockBytes;

using Planes = std::array<uint64_t, 8>;

// Bits of every 16-bit (block) or 4-bit (column) group below position n.
constexpr uint64_t low_bits(unsigned group, unsigned n) {
  uint64_t mask = 0;
  for (unsigned at = 0; at < 64; at += group) mask |= ((uint64_t{1} << n) - 1) << at;
  return mask;
}

// Rotates every group of `group` bits right by n.
template <unsigned group, unsigned n>
uint64_t rotate_groups(uint64_t x) {
  constexpr uint64_t low = low_bits(group, group - n);
  return ((x >> n) & low) | ((x << (group - n)) & ~low);
}

// 8 x 8 bit matrix transpose: bit i of byte j <-> bit j of byte i.
constexpr uint64_t transpose8(uint64_t x) {
  uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
  x ^= t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
  x ^= t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
  x ^= t ^ (t << 28);
  return x;
}

constexpr uint64_t swap_byte_pairs(uint64_t x) {
  return ((x & 0x00FF00FF00FF00FFull) << 8) | ((x >> 8) & 0x00FF00FF00FF00FFull);
}

uint64_t load_le64(std::span<const uint8_t> b, size_t at) {
  return uint64_t{load_le32(b, at)} | (uint64_t{load_le32(b, at + 4)} << 32);
}

void store_le64(std::span<uint8_t> b, size_t at, uint64_t v) {
  store_le32(b, at, static_cast<uint32_t>(v));
  store_le32(b, at + 4, static_cast<uint32_t>(v >> 32));
}

// Eight bytes at a time: their bits transposed, byte j of each to plane j.
void pack(std::span<const uint8_t, kLaneBytes> bytes, bool swapPairs, Planes& q) {
  q.fill(0);
  for (size_t k = 0; k < 8; ++k) {
    uint64_t word = load_le64(bytes, 8 * k);
    if (swapPairs) word = swap_byte_pairs(word);
    const uint64_t bits = transpose8(word);
    for (size_t j = 0; j < 8; ++j) q[j] |= ((bits >> (8 * j)) & 0xFF) << (8 * k);
  }
}

void unpack(const Planes& q, bool swapPairs, std::span<uint8_t, kLaneBytes> bytes) {
  for (size_t k = 0; k < 8; ++k) {
    uint64_t bits = 0;
    for (size_t j = 0; j < 8; ++j) bits |= ((q[j] >> (8 * k)) & 0xFF) << (8 * j);
    uint64_t word = transpose8(bits);
    if (swapPairs) word = swap_byte_pairs(word);
    store_le64(bytes, 8 * k, word);
  }
}

// Product modulo x^8 + x^4 + x^3 + x + 1 of eight lanes of bytes at once.
Planes reduce(std::array<uint64_t, 15>& t) {
#pragma GCC unroll 7
  for (size_t k = 14; k >= 8; --k) {
    t[k - 8] ^= t[k];
    t[k - 7] ^= t[k];
    t[k - 5] ^= t[k];
    t[k - 4] ^= t[k];
  }
  Planes out;
  std::copy_n(t.begin(), 8, out.begin());
  return out;
}

Planes gf_mul(const Planes& a, const Planes& b) {
  std::array<uint64_t, 15> t{};
#pragma GCC unroll 8
  for (size_t i = 0; i < 8; ++i) {
#pragma GCC unroll 8
    for (size_t j = 0; j < 8; ++j) t[i + j] ^= a[i] & b[j];
  }
  return reduce(t);
}

Planes gf_square(const Planes& a, int times = 1) {
  Planes out = a;
  for (int n = 0; n < times; ++n) {
    std::array<uint64_t, 15> t{};
    for (size_t i = 0; i < 8; ++i) t[2 * i] = out[i];
    out = reduce(t);
  }
  return out;
}

// x^254 = x^-1 (and 0 for 0), by the chain x^3, x^12, x^15, x^240, x^252.
Planes gf_invert(const Planes& x) {
  const Planes x2 = gf_square(x);
  const Planes x3 = gf_mul(x2, x);
  const Planes x12 = gf_square(x3, 2);
  const Planes x15 = gf_mul(x12, x3);
  const Planes x240 = gf_square(x15, 4);
  const Planes x252 = gf_mul(x240, x12);
  return gf_mul(x252, x2);
}

// The affine constants 0x63 and 0x05 set bits 0, 1, 5, 6 and bits 0, 2.
constexpr uint8_t kAffine = 0x63;
constexpr uint8_t kInverseAffine = 0x05;

void add_constant(Planes& q, uint8_t constant) {
  for (size_t j = 0; j < 8; ++j) {
    if (((constant >> j) & 1) != 0) q[j] = ~q[j];
  }
}

void sub_bytes(Planes& q) {
  const Planes b = gf_invert(q);
  for (size_t i = 0; i < 8; ++i) {
    q[i] = b[i] ^ b[(i + 4) % 8] ^ b[(i + 5) % 8] ^ b[(i + 6) % 8] ^ b[(i + 7) % 8];
  }
  add_constant(q, kAffine);
}

void inv_sub_bytes(Planes& q) {
  Planes b;
  for (size_t i = 0; i < 8; ++i) b[i] = q[(i + 2) % 8] ^ q[(i + 5) % 8] ^ q[(i + 7) % 8];
  add_constant(b, kInverseAffine);
  q = gf_invert(b);
}

// Row r of each block moves by `columns[r]` columns towards column 0.
template <unsigned row1, unsigned row2, unsigned row3>
uint64_t rotate_rows(uint64_t x) {
  constexpr uint64_t row0 = low_bits(4, 1);
  return (x & row0) | rotate_groups<16, 4 * row1>(x & (row0 << 1)) |
         rotate_groups<16, 4 * row2>(x & (row0 << 2)) |
         rotate_groups<16, 4 * row3>(x & (row0 << 3));
}

void shift_rows(Planes& q) {
  for (auto& plane : q) plane = rotate_rows<1, 2, 3>(plane);
}

void inv_shift_rows(Planes& q) {
  for (auto& plane : q) plane = rotate_rows<3, 2, 1>(plane);
}

// Multiplication by x of every byte.
Planes xtime(const Planes& d) {
  return {d[7], d[0] ^ d[7], d[1], d[2] ^ d[7], d[3] ^ d[7], d[4], d[5], d[6]};
}

// The row `k` below each row, in each column.
template <unsigned k>
uint64_t row_below(uint64_t x) {
  return rotate_groups<4, k>(x);
}

// s'_r = 2(s_r + s_r+1) + s_r+1 + s_r+2 + s_r+3.
void mix_columns(Planes& q) {
  Planes d;
  for (size_t j = 0; j < 8; ++j) d[j] = q[j] ^ row_below<1>(q[j]);
  const Planes doubled = xtime(d);
  for (size_t j = 0; j < 8; ++j) {
    q[j] = doubled[j] ^ row_below<1>(q[j]) ^ row_below<2>(q[j]) ^ row_below<3>(q[j]);
  }
}

// InvMixColumns = MixColumns after s_r += 4(s_r + s_r+2).
void inv_mix_columns(Planes& q) {
  Planes d;
  for (size_t j = 0; j < 8; ++j) d[j] = q[j] ^ row_below<2>(q[j]);
  const Planes quadrupled = xtime(xtime(d));
  for (size_t j = 0; j < 8; ++j) q[j] ^= quadrupled[j];
  mix_columns(q);
}

void add_round_key(Planes& q, const Planes& key) {
  for (size_t j = 0; j < 8; ++j) q[j] ^= key[j];
}

// The round keys, each repeated in all four lanes.
struct SlicedKeys {
  std::array<Planes, 15> rounds{};
  SlicedKeys(std::span<const uint8_t> roundKeys, uint32_t rounds_) {
    std::array<uint8_t, kLaneBytes> lanes{};
    for (size_t k = 0; k <= rounds_; ++k) {
      for (size_t lane = 0; lane < kLanes; ++lane) {
        std::copy_n(roundKeys.begin() + static_cast<ptrdiff_t>(kBlockBytes * k), kBlockBytes,
                    lanes.begin() + static_cast<ptrdiff_t>(kBlockBytes * lane));
      }
      pack(lanes, false, rounds[k]);
    }
    secure_wipe(lanes);
  }
  SlicedKeys(const SlicedKeys&) = delete;
  SlicedKeys& operator=(const SlicedKeys&) = delete;
  ~SlicedKeys() { secure_wipe_object(rounds); }
};

void encipher_planes(Planes& q, const SlicedKeys& keys, uint32_t rounds) {
  add_round_key(q, keys.rounds[0]);
  for (uint32_t round = 1; round < rounds; ++round) {
    sub_bytes(q);
    shift_rows(q);
    mix_columns(q);
    add_round_key(q, keys.rounds[round]);
  }
  sub_bytes(q);
  shift_rows(q);
  add_round_key(q, keys.rounds[rounds]);
}

// The equivalent inverse cipher: its round keys already carry InvMixColumns.
void decipher_planes(Planes& q, const SlicedKeys& keys, uint32_t rounds) {
  add_round_key(q, keys.rounds[0]);
  for (uint32_t round = 1; round < rounds; ++round) {
    inv_sub_bytes(q);
    inv_shift_rows(q);
    inv_mix_columns(q);
    add_round_key(q, keys.rounds[round]);
  }
  inv_sub_bytes(q);
  inv_shift_rows(q);
  add_round_key(q, keys.rounds[rounds]);
}

template <typename Cipher>
void for_each_lane_group(std::span<const uint8_t> roundKeys, uint32_t rounds,
                         std::span<const uint8_t> in, std::span<uint8_t> out, bool swapPairs,
                         Cipher cipher) {
  const SlicedKeys keys(roundKeys, rounds);
  Planes q;
  std::array<uint8_t, kLaneBytes> lanes{};  // a last group of fewer blocks, zero-padded
  for (size_t at = 0; at < in.size(); at += kLaneBytes) {
    const size_t n = std::min(kLaneBytes, in.size() - at);
    if (n == kLaneBytes) {
      pack(in.subspan(at).first<kLaneBytes>(), swapPairs, q);
      cipher(q, keys, rounds);
      unpack(q, swapPairs, out.subspan(at).first<kLaneBytes>());
      continue;
    }
    lanes.fill(0);
    std::copy_n(in.begin() + static_cast<ptrdiff_t>(at), n, lanes.begin());
    pack(lanes, swapPairs, q);
    cipher(q, keys, rounds);
    unpack(q, swapPairs, lanes);
    std::copy_n(lanes.begin(), n, out.begin() + static_cast<ptrdiff_t>(at));
  }
  secure_wipe_object(q);
  secure_wipe(lanes);
}

void encipher_blocks(std::span<const uint8_t> roundKeys, uint32_t rounds,
                     std::span<const uint8_t> in, std::span<uint8_t> out, bool swapPairs) {
  for_each_lane_group(roundKeys, rounds, in, out, swapPairs, encipher_planes);
}

void decipher_blocks(std::span<const uint8_t> roundKeys, uint32_t rounds,
                     std::span<const uint8_t> in, std::span<uint8_t> out, bool swapPairs) {
  for_each_lane_group(roundKeys, rounds, in, out, swapPairs, decipher_planes);
}

uint32_t sub_word(uint32_t word) {
  std::array<uint8_t, kLaneBytes> bytes{};
  store_be32(bytes, 0, word);
  Planes q;
  pack(bytes, false, q);
  sub_bytes(q);
  unpack(q, false, bytes);
  const uint32_t out = load_be32(bytes, 0);
  secure_wipe_object(q);
  secure_wipe(bytes);
  return out;
}

uint8_t ct_xtime(uint8_t b) {
  return static_cast<uint8_t>((b << 1) ^ (0x1b & (0u - (b >> 7))));
}

// Multiplication by a public constant: the loop follows the constant's bits only.
uint8_t mul_by(uint8_t b, uint8_t constant) {
  uint8_t product = 0;
  for (; constant != 0; constant = static_cast<uint8_t>(constant >> 1), b = ct_xtime(b)) {
    product ^= static_cast<uint8_t>(b & (0u - (constant & 1u)));
  }
  return product;
}

uint32_t inv_mix_column(uint32_t word) {
  std::array<uint8_t, 4> in{};
  std::array<uint8_t, 4> out{};
  store_be32(in, 0, word);
  for (size_t r = 0; r < 4; ++r) {
    out[r] = mul_by(in[r], 0x0e) ^ mul_by(in[(r + 1) % 4], 0x0b) ^ mul_by(in[(r + 2) % 4], 0x0d) ^
             mul_by(in[(r + 3) % 4], 0x09);
  }
  const uint32_t mixed = load_be32(out, 0);
  secure_wipe(in);
  secure_wipe(out);
  return mixed;
}

constexpr AesKernel kPortable{AesPath::kPortable, encipher_blocks, decipher_blocks, sub_word,
                              inv_mix_column};

}  // namespace

const AesKernel& portable_kernel() {
  return kPortable;
}

}  // namespace ufdk::aes_detail
