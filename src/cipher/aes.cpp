// The AES operations over the engines of aes_kernel.h: the schedule stays the
// standard's words, handed to the engine as round-key bytes for each call.
#include "cipher/aes.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <string_view>

#include "cipher/aes_kernel.h"
#include "common/byte_order.h"
#include "common/secure_wipe.h"
#include "common/trace.h"

namespace ufdk {
namespace {

// Round constants of the key expansion, x^(i-1) in GF(2^8), high byte of Rcon[i].
constexpr std::array<uint8_t, 10> kRcon = {0x01, 0x02, 0x04, 0x08, 0x10,
                                           0x20, 0x40, 0x80, 0x1b, 0x36};

uint32_t rot_word(uint32_t w) {
  return std::rotl(w, 8);
}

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
uint32_t expand_key(AesScheduleOut w, std::span<const uint8_t> key, uint32_t keyBits,
                    aes_detail::WordFunction sub_word) {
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

// The schedule's words as the engines take them, wiped when the call ends.
struct RoundKeyBytes {
  std::array<uint8_t, 4 * kAesScheduleWords> bytes{};
  explicit RoundKeyBytes(AesScheduleIn schedule) {
    for (size_t i = 0; i < kAesScheduleWords; ++i) store_be32(bytes, 4 * i, schedule[i]);
  }
  RoundKeyBytes(const RoundKeyBytes&) = delete;
  RoundKeyBytes& operator=(const RoundKeyBytes&) = delete;
  ~RoundKeyBytes() { secure_wipe(bytes); }
};

using aes_detail::AesKernel;

const AesKernel* kernel_for(AesPath path) {
  switch (path) {
    case AesPath::kPortable:
      return &aes_detail::portable_kernel();
    case AesPath::kAesNi:
      return aes_detail::aesni_kernel();
    case AesPath::kVaes256:
      return aes_detail::vaes256_kernel();
    case AesPath::kVaes512:
      return aes_detail::vaes512_kernel();
  }
  return nullptr;
}

const AesKernel* best_kernel() {
  for (AesPath path : {AesPath::kVaes512, AesPath::kVaes256, AesPath::kAesNi}) {
    if (const AesKernel* kernel = kernel_for(path)) return kernel;
  }
  return &aes_detail::portable_kernel();
}

std::atomic<const AesKernel*> g_active{nullptr};

constexpr std::pair<std::string_view, AesPath> kEngineNames[] = {
    {"portable", AesPath::kPortable},
    {"aesni", AesPath::kAesNi},
    {"vaes256", AesPath::kVaes256},
    {"vaes512", AesPath::kVaes512},
};

// The engine a setting names; nullptr, with a line naming the engine that
// stays, when there is no such engine here.
const AesKernel* kernel_for_setting(std::string_view value, const AesKernel& stays) {
  for (const auto& [name, path] : kEngineNames) {
    if (name != value) continue;
    if (const AesKernel* kernel = kernel_for(path)) return kernel;
    DbgTrace("%s: %s is not available on this machine, %s stays\n", kCipherEngineVariable,
             aes_path_name(path), aes_path_name(stays.path));
    return nullptr;
  }
  DbgTrace("%s: unknown engine \"%.*s\" (portable, aesni, vaes256, vaes512), %s stays\n",
           kCipherEngineVariable, static_cast<int>(value.size()), value.data(),
           aes_path_name(stays.path));
  return nullptr;
}

// Read on the first cipher operation, never at load.
const AesKernel* first_kernel() {
  const AesKernel* best = best_kernel();
  const char* value = std::getenv(kCipherEngineVariable);
  if (value == nullptr || *value == '\0') return best;
  const AesKernel* named = kernel_for_setting(value, *best);
  return named != nullptr ? named : best;
}

// Every engine reads a group of blocks whole before it writes it, so `in`
// and `out` may be the same bytes.
void run_blocks(bool encipher, AesScheduleIn schedule, uint32_t rounds, std::span<const uint8_t> in,
                std::span<uint8_t> out, bool swapPairs) {
  const RoundKeyBytes keys(schedule);
  const AesKernel& kernel = aes_detail::active_kernel();
  (encipher ? kernel.encipher : kernel.decipher)(keys.bytes, rounds, in, out, swapPairs);
}

void run_block(bool encipher, AesScheduleIn schedule, uint32_t rounds, AesBlockIn in,
               AesBlockOut out) {
  if (!valid_rounds(rounds)) return zero_block(out);
  run_blocks(encipher, schedule, rounds, in, out, false);
}

bool blocks_usable(uint32_t rounds, std::span<const uint8_t> in, std::span<uint8_t> out) {
  return valid_rounds(rounds) && in.size() % kAesBlockSize == 0 && in.size() == out.size();
}

}  // namespace

void AesKeySchedule::wipe() {
  secure_wipe_object(words);
}

uint32_t AesSetupEncryptKey(AesScheduleOut schedule, std::span<const uint8_t> key,
                            uint32_t keyBits) {
  return expand_key(schedule, key, keyBits, aes_detail::active_kernel().sub_word);
}

uint32_t AesSetupDecryptKey(AesScheduleOut schedule, std::span<const uint8_t> key,
                            uint32_t keyBits) {
  const AesKernel& kernel = aes_detail::active_kernel();
  const uint32_t rounds = expand_key(schedule, key, keyBits, kernel.sub_word);
  if (rounds == 0) return 0;

  // Reverse the order of the round keys.
  for (size_t i = 0, j = 4 * size_t{rounds}; i < j; i += 4, j -= 4) {
    for (size_t k = 0; k < 4; ++k) std::swap(schedule[i + k], schedule[j + k]);
  }
  // InvMixColumns on every round key but the first and the last.
  for (size_t i = 4; i < 4 * size_t{rounds}; ++i) schedule[i] = kernel.inv_mix_column(schedule[i]);
  return rounds;
}

void AesEncipherBlock(AesScheduleIn schedule, uint32_t rounds, AesBlockIn in, AesBlockOut out) {
  run_block(true, schedule, rounds, in, out);
}

void AesDecipherBlock(AesScheduleIn schedule, uint32_t rounds, AesBlockIn in, AesBlockOut out) {
  run_block(false, schedule, rounds, in, out);
}

bool AesEncipherBlocks(AesScheduleIn schedule, uint32_t rounds, std::span<const uint8_t> in,
                       std::span<uint8_t> out, bool swapPairs) {
  if (!blocks_usable(rounds, in, out)) return false;
  run_blocks(true, schedule, rounds, in, out, swapPairs);
  return true;
}

bool AesDecipherBlocks(AesScheduleIn schedule, uint32_t rounds, std::span<const uint8_t> in,
                       std::span<uint8_t> out, bool swapPairs) {
  if (!blocks_usable(rounds, in, out)) return false;
  run_blocks(false, schedule, rounds, in, out, swapPairs);
  return true;
}

bool AesEncipherBlocks(AesScheduleIn schedule, uint32_t rounds, std::span<uint8_t> blocks,
                       bool swapPairs) {
  return AesEncipherBlocks(schedule, rounds, blocks, blocks, swapPairs);
}

bool AesDecipherBlocks(AesScheduleIn schedule, uint32_t rounds, std::span<uint8_t> blocks,
                       bool swapPairs) {
  return AesDecipherBlocks(schedule, rounds, blocks, blocks, swapPairs);
}

const aes_detail::AesKernel& aes_detail::active_kernel() {
  const AesKernel* kernel = g_active.load(std::memory_order_acquire);
  if (kernel == nullptr) {
    kernel = first_kernel();
    g_active.store(kernel, std::memory_order_release);
  }
  return *kernel;
}

bool aes_path_available(AesPath path) {
  return kernel_for(path) != nullptr;
}

AesPath aes_active_path() {
  return aes_detail::active_kernel().path;
}

bool aes_force_path(AesPath path) {
  const AesKernel* kernel = kernel_for(path);
  if (kernel == nullptr) return false;
  g_active.store(kernel, std::memory_order_release);
  return true;
}

void aes_use_best_path() {
  g_active.store(best_kernel(), std::memory_order_release);
}

AesPath aes_apply_engine_setting(std::string_view value) {
  const AesKernel& current = aes_detail::active_kernel();
  const AesKernel* named = kernel_for_setting(value, current);
  if (named == nullptr) return current.path;
  g_active.store(named, std::memory_order_release);
  return named->path;
}

const char* aes_path_name(AesPath path) {
  switch (path) {
    case AesPath::kPortable:
      return "portable";
    case AesPath::kAesNi:
      return "AES-NI";
    case AesPath::kVaes256:
      return "VAES-256";
    case AesPath::kVaes512:
      return "VAES-512";
  }
  return "?";
}

}  // namespace ufdk
