// Table-driven AES: one 32-bit round table per direction, built at compile
// time from the FIPS-197 S-box; the other three column tables are rotations.
#include "protection/aes.h"

#include <algorithm>
#include <bit>

#include "common/byte_order.h"
#include "common/secure_wipe.h"

namespace ufdk {
namespace {

// FIPS-197 figure 7.
constexpr std::array<uint8_t, 256> kSBox = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

// Round constants of the key expansion, x^(i-1) in GF(2^8), high byte of Rcon[i].
constexpr std::array<uint8_t, 10> kRcon = {0x01, 0x02, 0x04, 0x08, 0x10,
                                           0x20, 0x40, 0x80, 0x1b, 0x36};

constexpr std::array<uint8_t, 256> make_inverse_sbox() {
  std::array<uint8_t, 256> inverse{};
  for (size_t i = 0; i < 256; ++i) inverse[kSBox[i]] = static_cast<uint8_t>(i);
  return inverse;
}
constexpr std::array<uint8_t, 256> kInvSBox = make_inverse_sbox();

constexpr uint8_t xtime(uint8_t b) {
  return static_cast<uint8_t>((b << 1) ^ ((b & 0x80) != 0 ? 0x1b : 0x00));
}

// Multiplication in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
constexpr uint8_t gf_mul(uint8_t a, uint8_t b) {
  uint8_t product = 0;
  for (; b != 0; b = static_cast<uint8_t>(b >> 1), a = xtime(a)) {
    if ((b & 1) != 0) product ^= a;
  }
  return product;
}

constexpr uint32_t column(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
  return (uint32_t{b0} << 24) | (uint32_t{b1} << 16) | (uint32_t{b2} << 8) | uint32_t{b3};
}

// SubBytes and MixColumns of one byte in row 0: the column {2s, s, s, 3s}.
constexpr std::array<uint32_t, 256> make_encipher_table() {
  std::array<uint32_t, 256> table{};
  for (size_t i = 0; i < 256; ++i) {
    const uint8_t s = kSBox[i];
    table[i] = column(gf_mul(s, 2), s, s, gf_mul(s, 3));
  }
  return table;
}

// InvSubBytes and InvMixColumns of one byte in row 0: {e s, 9 s, d s, b s}.
constexpr std::array<uint32_t, 256> make_decipher_table() {
  std::array<uint32_t, 256> table{};
  for (size_t i = 0; i < 256; ++i) {
    const uint8_t s = kInvSBox[i];
    table[i] = column(gf_mul(s, 0x0e), gf_mul(s, 0x09), gf_mul(s, 0x0d), gf_mul(s, 0x0b));
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTe = make_encipher_table();
constexpr std::array<uint32_t, 256> kTd = make_decipher_table();

constexpr uint8_t byte_of(uint32_t word, int index) {
  return static_cast<uint8_t>(word >> (24 - 8 * index));
}

// Column tables for rows 1..3 are the row-0 table rotated by a byte per row.
inline uint32_t te(uint32_t word, int row) {
  return std::rotr(kTe[byte_of(word, row)], 8 * row);
}
inline uint32_t td(uint32_t word, int row) {
  return std::rotr(kTd[byte_of(word, row)], 8 * row);
}

uint32_t sub_word(uint32_t w) {
  return column(kSBox[byte_of(w, 0)], kSBox[byte_of(w, 1)], kSBox[byte_of(w, 2)],
                kSBox[byte_of(w, 3)]);
}
uint32_t rot_word(uint32_t w) {
  return std::rotl(w, 8);
}

// InvMixColumns of a round-key word: Td applied to S(b) cancels the InvSubBytes.
uint32_t inv_mix_column(uint32_t w) {
  return kTd[kSBox[byte_of(w, 0)]] ^ std::rotr(kTd[kSBox[byte_of(w, 1)]], 8) ^
         std::rotr(kTd[kSBox[byte_of(w, 2)]], 16) ^ std::rotr(kTd[kSBox[byte_of(w, 3)]], 24);
}

// The count is the key's 32-bit words plus six, so 4, 6 and 8 words give 10, 12 and 14. Zero marks
// an unsupported size and doubles as the failure result of key setup.
constexpr uint32_t rounds_for_key_bits(uint32_t keyBits) {
  switch (keyBits) {
    case 128:
      return 10;
    case 192:
      return 12;
    case 256:
      return 14;
    default:
      return 0;
  }
}

constexpr bool valid_rounds(uint32_t rounds) {
  return rounds == 10 || rounds == 12 || rounds == 14;
}

// FIPS-197 5.2 KeyExpansion.
uint32_t expand_key(AesScheduleOut w, std::span<const uint8_t> key, uint32_t keyBits) {
  // Unused words stay zero; a refused key leaves no trace of itself.
  std::fill(w.begin(), w.end(), 0u);
  const uint32_t rounds = rounds_for_key_bits(keyBits);
  const size_t nk = keyBits / 32;
  if (rounds == 0 || key.size() < nk * 4) return 0;

  for (size_t i = 0; i < nk; ++i) w[i] = load_be32(key, 4 * i);
  const size_t total = 4 * (size_t{rounds} + 1);
  for (size_t i = nk; i < total; ++i) {
    uint32_t temp = w[i - 1];
    if (i % nk == 0) {
      temp = sub_word(rot_word(temp)) ^ (uint32_t{kRcon[i / nk - 1]} << 24);
    } else if (nk > 6 && i % nk == 4) {
      temp = sub_word(temp);
    }
    w[i] = w[i - nk] ^ temp;
  }
  return rounds;
}

void zero_block(AesBlockOut out) {
  for (auto& b : out) b = 0;
}

}  // namespace

void AesKeySchedule::wipe() {
  secure_wipe_object(words);
}

uint32_t AesSetupEncryptKey(AesScheduleOut schedule, std::span<const uint8_t> key,
                            uint32_t keyBits) {
  return expand_key(schedule, key, keyBits);
}

uint32_t AesSetupDecryptKey(AesScheduleOut schedule, std::span<const uint8_t> key,
                            uint32_t keyBits) {
  const uint32_t rounds = expand_key(schedule, key, keyBits);
  if (rounds == 0) return 0;

  // Reverse the order of the round keys.
  for (size_t i = 0, j = 4 * size_t{rounds}; i < j; i += 4, j -= 4) {
    for (size_t k = 0; k < 4; ++k) std::swap(schedule[i + k], schedule[j + k]);
  }
  // InvMixColumns on every round key but the first and the last.
  for (size_t i = 4; i < 4 * size_t{rounds}; ++i) schedule[i] = inv_mix_column(schedule[i]);
  return rounds;
}

void AesEncipherBlock(AesScheduleIn rk, uint32_t rounds, AesBlockIn in, AesBlockOut out) {
  if (!valid_rounds(rounds)) return zero_block(out);

  uint32_t s0 = load_be32(in, 0) ^ rk[0];
  uint32_t s1 = load_be32(in, 4) ^ rk[1];
  uint32_t s2 = load_be32(in, 8) ^ rk[2];
  uint32_t s3 = load_be32(in, 12) ^ rk[3];

  // SubBytes, ShiftRows and MixColumns fused: output column c takes row r from
  // input column c + r.
  size_t k = 4;
  for (uint32_t round = 1; round < rounds; ++round, k += 4) {
    const uint32_t t0 = te(s0, 0) ^ te(s1, 1) ^ te(s2, 2) ^ te(s3, 3) ^ rk[k];
    const uint32_t t1 = te(s1, 0) ^ te(s2, 1) ^ te(s3, 2) ^ te(s0, 3) ^ rk[k + 1];
    const uint32_t t2 = te(s2, 0) ^ te(s3, 1) ^ te(s0, 2) ^ te(s1, 3) ^ rk[k + 2];
    const uint32_t t3 = te(s3, 0) ^ te(s0, 1) ^ te(s1, 2) ^ te(s2, 3) ^ rk[k + 3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }

  // Last round: no MixColumns.
  auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return column(kSBox[byte_of(a, 0)], kSBox[byte_of(b, 1)], kSBox[byte_of(c, 2)],
                  kSBox[byte_of(d, 3)]);
  };
  store_be32(out, 0, last(s0, s1, s2, s3) ^ rk[k]);
  store_be32(out, 4, last(s1, s2, s3, s0) ^ rk[k + 1]);
  store_be32(out, 8, last(s2, s3, s0, s1) ^ rk[k + 2]);
  store_be32(out, 12, last(s3, s0, s1, s2) ^ rk[k + 3]);
}

void AesDecipherBlock(AesScheduleIn rk, uint32_t rounds, AesBlockIn in, AesBlockOut out) {
  if (!valid_rounds(rounds)) return zero_block(out);

  uint32_t s0 = load_be32(in, 0) ^ rk[0];
  uint32_t s1 = load_be32(in, 4) ^ rk[1];
  uint32_t s2 = load_be32(in, 8) ^ rk[2];
  uint32_t s3 = load_be32(in, 12) ^ rk[3];

  // InvShiftRows moves row r right: output column c takes row r from column c - r.
  size_t k = 4;
  for (uint32_t round = 1; round < rounds; ++round, k += 4) {
    const uint32_t t0 = td(s0, 0) ^ td(s3, 1) ^ td(s2, 2) ^ td(s1, 3) ^ rk[k];
    const uint32_t t1 = td(s1, 0) ^ td(s0, 1) ^ td(s3, 2) ^ td(s2, 3) ^ rk[k + 1];
    const uint32_t t2 = td(s2, 0) ^ td(s1, 1) ^ td(s0, 2) ^ td(s3, 3) ^ rk[k + 2];
    const uint32_t t3 = td(s3, 0) ^ td(s2, 1) ^ td(s1, 2) ^ td(s0, 3) ^ rk[k + 3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }

  auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return column(kInvSBox[byte_of(a, 0)], kInvSBox[byte_of(b, 1)], kInvSBox[byte_of(c, 2)],
                  kInvSBox[byte_of(d, 3)]);
  };
  store_be32(out, 0, last(s0, s3, s2, s1) ^ rk[k]);
  store_be32(out, 4, last(s1, s0, s3, s2) ^ rk[k + 1]);
  store_be32(out, 8, last(s2, s1, s0, s3) ^ rk[k + 2]);
  store_be32(out, 12, last(s3, s2, s1, s0) ^ rk[k + 3]);
}

}  // namespace ufdk
