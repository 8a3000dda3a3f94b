// Portable AES without tables: four blocks at a time in bit-sliced form, so
// that no memory address and no branch depends on key or data. Plane j holds
// bit j of all 64 bytes; the byte in row r, column c of block b sits at bit
// 16r + 4c + b, so ShiftRows rotates within a row's 16 bits and MixColumns
// rotates whole rows. SubBytes is the standard's own definition: inversion in
// GF(2^8) (as x^254) followed by the affine map.
#include <algorithm>
#include <array>
#include <bit>

#include "common/byte_order.h"
#include "common/secure_wipe.h"
#include "protection/aes_kernel.h"

namespace ufdk::aes_detail {
namespace {

constexpr size_t kBlockBytes = 16;
constexpr size_t kLanes = 4;
constexpr size_t kLaneBytes = kLanes * kBlockBytes;

using Planes = std::array<uint64_t, 8>;

constexpr unsigned bit_position(size_t byteInBlock, size_t lane) {
  const size_t row = byteInBlock % 4;
  const size_t column = byteInBlock / 4;
  return static_cast<unsigned>(16 * row + 4 * column + lane);
}

// bytes holds up to four blocks; missing lanes stay zero.
void pack(std::span<const uint8_t> bytes, bool swapPairs, Planes& q) {
  q.fill(0);
  for (size_t at = 0; at < bytes.size(); ++at) {
    const size_t from = swapPairs ? at ^ 1 : at;
    const uint64_t byte = bytes[from];
    const unsigned pos = bit_position(at % kBlockBytes, at / kBlockBytes);
    for (size_t j = 0; j < 8; ++j) q[j] |= ((byte >> j) & 1) << pos;
  }
}

void unpack(const Planes& q, bool swapPairs, std::span<uint8_t> bytes) {
  for (size_t at = 0; at < bytes.size(); ++at) {
    const unsigned pos = bit_position(at % kBlockBytes, at / kBlockBytes);
    uint64_t byte = 0;
    for (size_t j = 0; j < 8; ++j) byte |= ((q[j] >> pos) & 1) << j;
    bytes[swapPairs ? at ^ 1 : at] = static_cast<uint8_t>(byte);
  }
}

// Product modulo x^8 + x^4 + x^3 + x + 1 of eight lanes of bytes at once.
Planes reduce(std::array<uint64_t, 15>& t) {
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
  for (size_t i = 0; i < 8; ++i) {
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

// Row r moves by `columns(r)` columns towards column 0.
template <typename Columns>
uint64_t rotate_rows(uint64_t x, Columns columns) {
  uint64_t out = x & 0xffff;
  for (unsigned row = 1; row < 4; ++row) {
    const auto segment = static_cast<uint16_t>(x >> (16 * row));
    const uint64_t moved = std::rotr(segment, static_cast<int>(4 * columns(row)));
    out |= moved << (16 * row);
  }
  return out;
}

void shift_rows(Planes& q) {
  for (auto& plane : q) plane = rotate_rows(plane, [](unsigned row) { return row; });
}

void inv_shift_rows(Planes& q) {
  for (auto& plane : q) plane = rotate_rows(plane, [](unsigned row) { return 4 - row; });
}

// Multiplication by x of every byte.
Planes xtime(const Planes& d) {
  return {d[7], d[0] ^ d[7], d[1], d[2] ^ d[7], d[3] ^ d[7], d[4], d[5], d[6]};
}

// The row `k` below each row, in each column.
uint64_t row_below(uint64_t x, int k) {
  return std::rotr(x, 16 * k);
}

// s'_r = 2(s_r + s_r+1) + s_r+1 + s_r+2 + s_r+3.
void mix_columns(Planes& q) {
  Planes d;
  for (size_t j = 0; j < 8; ++j) d[j] = q[j] ^ row_below(q[j], 1);
  const Planes doubled = xtime(d);
  for (size_t j = 0; j < 8; ++j) {
    q[j] = doubled[j] ^ row_below(q[j], 1) ^ row_below(q[j], 2) ^ row_below(q[j], 3);
  }
}

// InvMixColumns = MixColumns after s_r += 4(s_r + s_r+2).
void inv_mix_columns(Planes& q) {
  Planes d;
  for (size_t j = 0; j < 8; ++j) d[j] = q[j] ^ row_below(q[j], 2);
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
                         std::span<uint8_t> blocks, bool swapPairs, Cipher cipher) {
  const SlicedKeys keys(roundKeys, rounds);
  Planes q;
  for (size_t at = 0; at < blocks.size(); at += kLaneBytes) {
    const std::span<uint8_t> group = blocks.subspan(at, std::min(kLaneBytes, blocks.size() - at));
    pack(group, swapPairs, q);
    cipher(q, keys, rounds);
    unpack(q, swapPairs, group);
  }
  secure_wipe_object(q);
}

void encipher_blocks(std::span<const uint8_t> roundKeys, uint32_t rounds, std::span<uint8_t> blocks,
                     bool swapPairs) {
  for_each_lane_group(roundKeys, rounds, blocks, swapPairs, encipher_planes);
}

void decipher_blocks(std::span<const uint8_t> roundKeys, uint32_t rounds, std::span<uint8_t> blocks,
                     bool swapPairs) {
  for_each_lane_group(roundKeys, rounds, blocks, swapPairs, decipher_planes);
}

uint32_t sub_word(uint32_t word) {
  std::array<uint8_t, 4> bytes{};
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
