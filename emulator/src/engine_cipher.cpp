/*
 * Carries out AES on one 16-byte block at a time, in place, and computes MD5 over a whole message
 * in one call. The constructor expands the key into round keys; encipher walks them from first to
 * last and decipher from last to first, undoing each step. Both take their substitution tables
 * from one shared object built on first use. The MD5 part keeps no state between calls: it pads a
 * copy of the message and folds it into four words, 64 bytes at a time.
 */
#include "engine_cipher.h"

#include <atomic>
#include <vector>

namespace ufdk::emu {

namespace {

using Block = std::span<uint8_t, 16>;

uint8_t rotl8(uint8_t x, int n) {
  return static_cast<uint8_t>((x << n) | (x >> (8 - n)));
}

// Doubles x in the AES field: a bit shifted out at the top is folded back as 0x1B, so 0x40 gives
// 0x80 and 0x80 gives 0x1B.
uint8_t xtime(uint8_t x) {
  return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0x00));
}

uint8_t gmul(uint8_t a, uint8_t b) {
  uint8_t product = 0;
  for (; b != 0; b = static_cast<uint8_t>(b >> 1), a = xtime(a))
    if (b & 1) product ^= a;
  return product;
}

struct SBoxes {
  std::array<uint8_t, 256> forward{};
  std::array<uint8_t, 256> inverse{};
  // Walks the multiplicative group with generator 3 and its inverse.
  SBoxes() {
    uint8_t p = 1;
    uint8_t q = 1;
    do {
      p = static_cast<uint8_t>(p ^ xtime(p));
      // Divides q by 3 while p is multiplied by 3, so q stays the inverse of p; the first pass
      // gives p = 3 and q = 0xF6.
      q = static_cast<uint8_t>(q ^ (q << 1));
      q = static_cast<uint8_t>(q ^ (q << 2));
      q = static_cast<uint8_t>(q ^ (q << 4));
      if (q & 0x80) q ^= 0x09;
      const uint8_t x =
          static_cast<uint8_t>(q ^ rotl8(q, 1) ^ rotl8(q, 2) ^ rotl8(q, 3) ^ rotl8(q, 4));
      forward[p] = static_cast<uint8_t>(x ^ 0x63);
    } while (p != 1);
    // Zero has no inverse and p never reaches it, so its entry is set by hand, before the inverse
    // table is filled from the complete forward one.
    forward[0] = 0x63;
    for (size_t i = 0; i < 256; ++i) inverse[forward[i]] = static_cast<uint8_t>(i);
  }
};

const SBoxes& sboxes() {
  static const SBoxes boxes;
  return boxes;
}

void add_round_key(Block s, const uint8_t* key) {
  for (size_t i = 0; i < 16; ++i) s[i] ^= key[i];
}

void sub_bytes(Block s, const std::array<uint8_t, 256>& box) {
  for (auto& b : s) b = box[b];
}

// Byte r + 4c is row r, column c.
void shift_rows(Block s, bool inverse) {
  std::array<uint8_t, 16> t;
  for (size_t c = 0; c < 4; ++c)
    for (size_t r = 0; r < 4; ++r) {
      // Row r rotates by r columns: for r = 1, c = 3 moved is 1, so the forward direction fills
      // byte 13 from byte 1 and the inverse puts it back.
      const size_t moved = r + 4 * ((c + r) % 4);
      if (inverse)
        t[moved] = s[r + 4 * c];
      else
        t[r + 4 * c] = s[moved];
    }
  std::copy(t.begin(), t.end(), s.begin());
}

// m is the first row of the matrix; each further row is the one above rotated right by one, so row
// 1 of kMix reads 1, 2, 3, 1.
void mix_columns(Block s, const std::array<uint8_t, 4>& m) {
  for (size_t c = 0; c < 4; ++c) {
    const std::array<uint8_t, 4> a{s[4 * c], s[4 * c + 1], s[4 * c + 2], s[4 * c + 3]};
    for (size_t r = 0; r < 4; ++r) {
      s[4 * c + r] = static_cast<uint8_t>(gmul(a[0], m[(4 - r) % 4]) ^ gmul(a[1], m[(5 - r) % 4]) ^
                                          gmul(a[2], m[(6 - r) % 4]) ^ gmul(a[3], m[(7 - r) % 4]));
    }
  }
}

constexpr std::array<uint8_t, 4> kMix{2, 3, 1, 1};
constexpr std::array<uint8_t, 4> kInverseMix{14, 11, 13, 9};

}  // namespace

EngineAes::EngineAes(std::span<const uint8_t> key) {
  if (key.size() != 16 && key.size() != 32) return;
  const size_t nk = key.size() / 4;
  rounds_ = static_cast<int>(nk) + 6;
  // A 16-byte key gives 10 rounds and 44 words, a 32-byte key 14 rounds and 60 words, which fill
  // the 240 bytes of roundKeys_ exactly.
  const size_t words = 4 * (static_cast<size_t>(rounds_) + 1);
  const auto& box = sboxes().forward;
  std::copy(key.begin(), key.end(), roundKeys_.begin());
  uint8_t rcon = 1;
  for (size_t i = nk; i < words; ++i) {
    std::array<uint8_t, 4> t{roundKeys_[4 * i - 4], roundKeys_[4 * i - 3], roundKeys_[4 * i - 2],
                             roundKeys_[4 * i - 1]};
    if (i % nk == 0) {
      t = {static_cast<uint8_t>(box[t[1]] ^ rcon), box[t[2]], box[t[3]], box[t[0]]};
      rcon = xtime(rcon);
    } else if (nk > 6 && i % nk == 4) {
      // Reached only with a 32-byte key, halfway between two rcon steps, as at i = 12.
      for (auto& b : t) b = box[b];
    }
    for (size_t j = 0; j < 4; ++j)
      roundKeys_[4 * i + j] = static_cast<uint8_t>(roundKeys_[4 * (i - nk) + j] ^ t[j]);
  }
}

EngineAes::~EngineAes() {
  // Writing through a volatile pointer keeps the compiler from dropping the wipe as stores to a
  // dying object.
  volatile uint8_t* p = roundKeys_.data();
  for (size_t i = 0; i < roundKeys_.size(); ++i) p[i] = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void EngineAes::encipher(Block s) const {
  if (rounds_ == 0) return;
  const auto& box = sboxes().forward;
  add_round_key(s, roundKeys_.data());
  for (int r = 1; r < rounds_; ++r) {
    sub_bytes(s, box);
    shift_rows(s, false);
    mix_columns(s, kMix);
    add_round_key(s, roundKeys_.data() + 16 * r);
  }
  sub_bytes(s, box);
  shift_rows(s, false);
  add_round_key(s, roundKeys_.data() + 16 * rounds_);
}

void EngineAes::decipher(Block s) const {
  if (rounds_ == 0) return;
  const auto& box = sboxes().inverse;
  add_round_key(s, roundKeys_.data() + 16 * rounds_);
  for (int r = rounds_ - 1; r >= 1; --r) {
    shift_rows(s, true);
    sub_bytes(s, box);
    // encipher mixes before adding the key, so the key must come off before the columns are
    // unmixed.
    add_round_key(s, roundKeys_.data() + 16 * r);
    mix_columns(s, kInverseMix);
  }
  shift_rows(s, true);
  sub_bytes(s, box);
  add_round_key(s, roundKeys_.data());
}

namespace {

constexpr std::array<uint32_t, 64> kMd5Sines = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr std::array<int, 16> kMd5Shifts = {7, 12, 17, 22, 5, 9,  14, 20,
                                            4, 11, 16, 23, 6, 10, 15, 21};

uint32_t rotl32(uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

void md5_block(std::array<uint32_t, 4>& h, const uint8_t* block) {
  std::array<uint32_t, 16> m;
  for (size_t i = 0; i < 16; ++i)
    m[i] = uint32_t{block[4 * i]} | (uint32_t{block[4 * i + 1]} << 8) |
           (uint32_t{block[4 * i + 2]} << 16) | (uint32_t{block[4 * i + 3]} << 24);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
  for (size_t i = 0; i < 64; ++i) {
    uint32_t f = 0;
    size_t g = 0;
    const size_t round = i / 16;
    if (round == 0) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (round == 1) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (round == 2) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    // Each round cycles through its own four shifts: i = 17 takes entry 1 * 4 + 1, a rotation by
    // 9.
    const uint32_t next = b + rotl32(a + f + kMd5Sines[i] + m[g], kMd5Shifts[round * 4 + i % 4]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
}

}  // namespace

std::array<uint8_t, 16> engine_md5(std::span<const uint8_t> message) {
  std::array<uint32_t, 4> h{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  std::vector<uint8_t> padded(message.begin(), message.end());
  // The marker byte is added whatever the length: a 56-byte message grows to 120 bytes before the
  // length field and 128 after it, two blocks.
  padded.push_back(0x80);
  while (padded.size() % 64 != 56) padded.push_back(0);
  const uint64_t bits = uint64_t{message.size()} * 8;
  for (int i = 0; i < 8; ++i) padded.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  for (size_t at = 0; at < padded.size(); at += 64) md5_block(h, padded.data() + at);
  std::array<uint8_t, 16> digest{};
  for (size_t i = 0; i < 16; ++i) digest[i] = static_cast<uint8_t>(h[i / 4] >> (8 * (i % 4)));
  return digest;
}

}  // namespace ufdk::emu
