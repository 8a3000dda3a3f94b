// AES with the CPU's instructions: AES-NI on 128-bit registers, VAES on 256-
// and 512-bit ones. Only these functions carry the instruction sets (target
// attributes), so the rest of the build stays baseline x86; the engine is
// chosen at run time from CPUID. Eight registers are kept in flight to cover
// the instructions' latency; the pair swap is one byte shuffle on each side.
#include "cipher/aes_kernel.h"

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define UFDK_AES_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif
// 32-bit code has only eight vector registers, too few to gain from VAES;
// and 64-bit MinGW cannot align the stack for spilled 256- and 512-bit
// registers, so the wide engines are left to the other x86-64 builds.
#if defined(UFDK_AES_X86) && defined(__x86_64__) && !defined(_WIN32)
#define UFDK_AES_VAES 1
#endif

#ifdef UFDK_AES_X86

#include "common/secure_wipe.h"

namespace ufdk::aes_detail {
namespace {

constexpr size_t kBlock = 16;
constexpr size_t kInFlight = 8;
constexpr size_t kMaxRoundKeys = 15;

#define UFDK_AESNI __attribute__((target("aes,ssse3")))

UFDK_AESNI __m128i byte_order(bool swapPairs) {
  return swapPairs ? _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14)
                   : _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

// The 128-bit round keys, wiped when the call ends.
struct RoundKeys128 {
  __m128i k[kMaxRoundKeys];
  UFDK_AESNI RoundKeys128(std::span<const uint8_t> bytes, uint32_t rounds) {
    for (size_t i = 0; i <= rounds; ++i) {
      k[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + kBlock * i));
    }
  }
  RoundKeys128(const RoundKeys128&) = delete;
  RoundKeys128& operator=(const RoundKeys128&) = delete;
  ~RoundKeys128() { secure_wipe_object(k); }
};

UFDK_AESNI __m128i load_block(const uint8_t* p, __m128i order) {
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), order);
}

UFDK_AESNI void store_block(uint8_t* p, __m128i block, __m128i order) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_shuffle_epi8(block, order));
}

// One round and the last round of either direction: the only steps in which
// the kernels of the two directions differ.
template <bool Decipher>
UFDK_AESNI __m128i round128(__m128i block, __m128i key) {
  if constexpr (Decipher) return _mm_aesdec_si128(block, key);
  return _mm_aesenc_si128(block, key);
}

template <bool Decipher>
UFDK_AESNI __m128i last_round128(__m128i block, __m128i key) {
  if constexpr (Decipher) return _mm_aesdeclast_si128(block, key);
  return _mm_aesenclast_si128(block, key);
}

template <bool Decipher>
UFDK_AESNI void aesni_blocks(std::span<const uint8_t> roundKeys, uint32_t rounds,
                             std::span<const uint8_t> in, std::span<uint8_t> out, bool swapPairs) {
  const RoundKeys128 rk(roundKeys, rounds);
  const __m128i order = byte_order(swapPairs);
  const uint8_t* p = in.data();
  uint8_t* o = out.data();
  const size_t count = in.size() / kBlock;
  size_t i = 0;
  for (; i + kInFlight <= count; i += kInFlight, p += kInFlight * kBlock, o += kInFlight * kBlock) {
    __m128i b[kInFlight];
#pragma GCC unroll 8
    for (size_t j = 0; j < kInFlight; ++j)
      b[j] = _mm_xor_si128(load_block(p + kBlock * j, order), rk.k[0]);
    for (uint32_t r = 1; r < rounds; ++r) {
#pragma GCC unroll 8
      for (size_t j = 0; j < kInFlight; ++j) b[j] = round128<Decipher>(b[j], rk.k[r]);
    }
#pragma GCC unroll 8
    for (size_t j = 0; j < kInFlight; ++j) {
      store_block(o + kBlock * j, last_round128<Decipher>(b[j], rk.k[rounds]), order);
    }
  }
  for (; i < count; ++i, p += kBlock, o += kBlock) {
    __m128i b = _mm_xor_si128(load_block(p, order), rk.k[0]);
    for (uint32_t r = 1; r < rounds; ++r) b = round128<Decipher>(b, rk.k[r]);
    store_block(o, last_round128<Decipher>(b, rk.k[rounds]), order);
  }
}

// With the word in every column, ShiftRows moves nothing and the last round
// with a zero key is SubBytes alone.
UFDK_AESNI uint32_t aesni_sub_word(uint32_t word) {
  const __m128i all = _mm_set1_epi32(static_cast<int>(word));
  const __m128i sub = _mm_aesenclast_si128(all, _mm_setzero_si128());
  return static_cast<uint32_t>(_mm_cvtsi128_si32(sub));
}

// The big-endian word's bytes go to a column in row order.
UFDK_AESNI uint32_t aesni_inv_mix_column(uint32_t word) {
  const __m128i column = _mm_cvtsi32_si128(static_cast<int>(__builtin_bswap32(word)));
  return __builtin_bswap32(static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_aesimc_si128(column))));
}

constexpr AesKernel kAesNi{AesPath::kAesNi, aesni_blocks<false>, aesni_blocks<true>, aesni_sub_word,
                           aesni_inv_mix_column};

// CPUID and the register state the OS saves (XGETBV), read directly: not
// every compiler here knows the VAES feature name.
struct CpuFeatures {
  bool aesni = false;
  bool vaes256 = false;
  bool vaes512 = false;
};

uint64_t os_saved_state() {
  uint32_t low = 0;
  uint32_t high = 0;
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (uint64_t{high} << 32) | low;
}

bool bit(uint32_t word, int n) {
  return ((word >> n) & 1u) != 0;
}

CpuFeatures read_cpu_features() {
  CpuFeatures features;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return features;
  features.aesni = bit(c, 25) && bit(c, 9);  // AES, SSSE3
  const bool osxsave = bit(c, 27);
  const bool avx = bit(c, 28);
  if (!features.aesni || !osxsave || !avx) return features;
  const uint64_t state = os_saved_state();
  const bool ymm_saved = (state & 0x6) == 0x6;
  const bool zmm_saved = (state & 0xe6) == 0xe6;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return features;
  const bool vaes = bit(c, 9);
  features.vaes256 = ymm_saved && vaes && bit(b, 5);                             // AVX2
  features.vaes512 = features.vaes256 && zmm_saved && bit(b, 16) && bit(b, 30);  // AVX-512 F, BW
  return features;
}

const CpuFeatures& cpu_features() {
  static const CpuFeatures features = read_cpu_features();
  return features;
}

bool cpu_has_aesni() {
  return cpu_features().aesni;
}

#ifdef UFDK_AES_VAES

#define UFDK_VAES256 __attribute__((target("aes,vaes,avx2")))
#define UFDK_VAES512 __attribute__((target("aes,vaes,avx512f,avx512bw")))

// Wide registers hold 2 or 4 blocks; whole registers first, the rest (fewer
// than kInFlight registers' worth) one block at a time with AES-NI.
struct RoundKeys256 {
  __m256i k[kMaxRoundKeys];
  UFDK_VAES256 RoundKeys256(std::span<const uint8_t> bytes, uint32_t rounds) {
    for (size_t i = 0; i <= rounds; ++i) {
      k[i] = _mm256_broadcastsi128_si256(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + kBlock * i)));
    }
  }
  RoundKeys256(const RoundKeys256&) = delete;
  RoundKeys256& operator=(const RoundKeys256&) = delete;
  ~RoundKeys256() { secure_wipe_object(k); }
};

UFDK_VAES256 __m256i byte_order256(bool swapPairs) {
  return _mm256_broadcastsi128_si256(byte_order(swapPairs));
}

UFDK_VAES256 __m256i load256(const uint8_t* p, __m256i order) {
  return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), order);
}

UFDK_VAES256 void store256(uint8_t* p, __m256i v, __m256i order) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_shuffle_epi8(v, order));
}

constexpr size_t kStep256 = kInFlight * 2 * kBlock;

template <bool Decipher>
UFDK_VAES256 __m256i round256(__m256i blocks, __m256i key) {
  if constexpr (Decipher) return _mm256_aesdec_epi128(blocks, key);
  return _mm256_aesenc_epi128(blocks, key);
}

template <bool Decipher>
UFDK_VAES256 __m256i last_round256(__m256i blocks, __m256i key) {
  if constexpr (Decipher) return _mm256_aesdeclast_epi128(blocks, key);
  return _mm256_aesenclast_epi128(blocks, key);
}

template <bool Decipher>
UFDK_VAES256 size_t vaes256_bulk(std::span<const uint8_t> roundKeys, uint32_t rounds,
                                 std::span<const uint8_t> in, std::span<uint8_t> out,
                                 bool swapPairs) {
  const RoundKeys256 rk(roundKeys, rounds);
  const __m256i order = byte_order256(swapPairs);
  size_t at = 0;
  for (; at + kStep256 <= in.size(); at += kStep256) {
    const uint8_t* p = in.data() + at;
    uint8_t* o = out.data() + at;
    __m256i b[kInFlight];
#pragma GCC unroll 8
    for (size_t j = 0; j < kInFlight; ++j)
      b[j] = _mm256_xor_si256(load256(p + 32 * j, order), rk.k[0]);
    for (uint32_t r = 1; r < rounds; ++r) {
#pragma GCC unroll 8
      for (size_t j = 0; j < kInFlight; ++j) b[j] = round256<Decipher>(b[j], rk.k[r]);
    }
#pragma GCC unroll 8
    for (size_t j = 0; j < kInFlight; ++j) {
      store256(o + 32 * j, last_round256<Decipher>(b[j], rk.k[rounds]), order);
    }
  }
  return at;
}

// GCC 12's 512-bit intrinsics pass an undefined vector as the unused merge
// source, which its own -Wuninitialized then reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

UFDK_VAES512 __m512i broadcast512(__m128i v) {
  return _mm512_broadcast_i32x4(v);
}

struct RoundKeys512 {
  __m512i k[kMaxRoundKeys];
  UFDK_VAES512 RoundKeys512(std::span<const uint8_t> bytes, uint32_t rounds) {
    for (size_t i = 0; i <= rounds; ++i) {
      k[i] = broadcast512(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + kBlock * i)));
    }
  }
  RoundKeys512(const RoundKeys512&) = delete;
  RoundKeys512& operator=(const RoundKeys512&) = delete;
  ~RoundKeys512() { secure_wipe_object(k); }
};

UFDK_VAES512 __m512i byte_order512(bool swapPairs) {
  return broadcast512(byte_order(swapPairs));
}

UFDK_VAES512 __m512i load512(const uint8_t* p, __m512i order) {
  return _mm512_shuffle_epi8(_mm512_loadu_si512(p), order);
}

UFDK_VAES512 void store512(uint8_t* p, __m512i v, __m512i order) {
  _mm512_storeu_si512(p, _mm512_shuffle_epi8(v, order));
}

constexpr size_t kStep512 = kInFlight * 4 * kBlock;

template <bool Decipher>
UFDK_VAES512 __m512i round512(__m512i blocks, __m512i key) {
  if constexpr (Decipher) return _mm512_aesdec_epi128(blocks, key);
  return _mm512_aesenc_epi128(blocks, key);
}

template <bool Decipher>
UFDK_VAES512 __m512i last_round512(__m512i blocks, __m512i key) {
  if constexpr (Decipher) return _mm512_aesdeclast_epi128(blocks, key);
  return _mm512_aesenclast_epi128(blocks, key);
}

template <bool Decipher>
UFDK_VAES512 size_t vaes512_bulk(std::span<const uint8_t> roundKeys, uint32_t rounds,
                                 std::span<const uint8_t> in, std::span<uint8_t> out,
                                 bool swapPairs) {
  const RoundKeys512 rk(roundKeys, rounds);
  const __m512i order = byte_order512(swapPairs);
  size_t at = 0;
  for (; at + kStep512 <= in.size(); at += kStep512) {
    const uint8_t* p = in.data() + at;
    uint8_t* o = out.data() + at;
    __m512i b[kInFlight];
#pragma GCC unroll 8
    for (size_t j = 0; j < kInFlight; ++j)
      b[j] = _mm512_xor_si512(load512(p + 64 * j, order), rk.k[0]);
    for (uint32_t r = 1; r < rounds; ++r) {
#pragma GCC unroll 8
      for (size_t j = 0; j < kInFlight; ++j) b[j] = round512<Decipher>(b[j], rk.k[r]);
    }
#pragma GCC unroll 8
    for (size_t j = 0; j < kInFlight; ++j) {
      store512(o + 64 * j, last_round512<Decipher>(b[j], rk.k[rounds]), order);
    }
  }
  return at;
}

#pragma GCC diagnostic pop

using BulkFunction = size_t (*)(std::span<const uint8_t>, uint32_t, std::span<const uint8_t>,
                                std::span<uint8_t>, bool);

// Whole wide registers, then the rest with AES-NI.
template <BulkFunction Wide, BlocksFunction Narrow>
void wide_then_narrow(std::span<const uint8_t> roundKeys, uint32_t rounds,
                      std::span<const uint8_t> in, std::span<uint8_t> out, bool swapPairs) {
  const size_t done = Wide(roundKeys, rounds, in, out, swapPairs);
  if (done < in.size()) Narrow(roundKeys, rounds, in.subspan(done), out.subspan(done), swapPairs);
}

constexpr AesKernel kVaes256{
    AesPath::kVaes256, wide_then_narrow<vaes256_bulk<false>, aesni_blocks<false>>,
    wide_then_narrow<vaes256_bulk<true>, aesni_blocks<true>>, aesni_sub_word, aesni_inv_mix_column};
constexpr AesKernel kVaes512{
    AesPath::kVaes512, wide_then_narrow<vaes512_bulk<false>, aesni_blocks<false>>,
    wide_then_narrow<vaes512_bulk<true>, aesni_blocks<true>>, aesni_sub_word, aesni_inv_mix_column};

bool cpu_has_vaes256() {
  return cpu_features().vaes256;
}

bool cpu_has_vaes512() {
  return cpu_features().vaes512;
}

#endif  // UFDK_AES_VAES

}  // namespace

const AesKernel* aesni_kernel() {
  return cpu_has_aesni() ? &kAesNi : nullptr;
}

#ifdef UFDK_AES_VAES
const AesKernel* vaes256_kernel() {
  return cpu_has_vaes256() ? &kVaes256 : nullptr;
}
const AesKernel* vaes512_kernel() {
  return cpu_has_vaes512() ? &kVaes512 : nullptr;
}
#else
const AesKernel* vaes256_kernel() {
  return nullptr;
}
const AesKernel* vaes512_kernel() {
  return nullptr;
}
#endif

}  // namespace ufdk::aes_detail

#else  // no x86 instructions in this build

namespace ufdk::aes_detail {
const AesKernel* aesni_kernel() {
  return nullptr;
}
const AesKernel* vaes256_kernel() {
  return nullptr;
}
const AesKernel* vaes512_kernel() {
  return nullptr;
}
}  // namespace ufdk::aes_detail

#endif
