// AES block cipher (FIPS-197) for 128-, 192- and 256-bit keys on 16-byte
// blocks each on its own: no chaining, no IV, no padding. No path looks up a
// table by key or data (see aes_kernel.h for the engines). Key and block bytes are
// taken as big-endian 32-bit words, so the byte arrays here are exactly those
// of FIPS-197 and its test vectors.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ufdk {

inline constexpr size_t kAesBlockSize = 16;
// Room for the longest schedule: 4 x (14 + 1) words for a 256-bit key.
inline constexpr size_t kAesScheduleWords = 60;

using AesBlockIn = std::span<const uint8_t, kAesBlockSize>;
using AesBlockOut = std::span<uint8_t, kAesBlockSize>;
using AesScheduleOut = std::span<uint32_t, kAesScheduleWords>;
using AesScheduleIn = std::span<const uint32_t, kAesScheduleWords>;

// The key-schedule record: 4 x (rounds + 1) round-key words, the rest zero.
// A schedule is built for one direction only. It is key material, so it is
// zeroed when the record goes away; wipe() zeroes it earlier.
struct AesKeySchedule {
  std::array<uint32_t, kAesScheduleWords> words{};

  AesKeySchedule() = default;
  AesKeySchedule(const AesKeySchedule&) = delete;
  AesKeySchedule& operator=(const AesKeySchedule&) = delete;
  ~AesKeySchedule() { wipe(); }

  void wipe();
};

// Builds the encryption schedule. keyBits is 128, 192 or 256 and key must hold
// at least keyBits / 8 bytes. Returns the round count (10, 12 or 14), or 0 for
// any other keyBits or a key too short, with the schedule left all zero.
uint32_t AesSetupEncryptKey(AesScheduleOut schedule, std::span<const uint8_t> key,
                            uint32_t keyBits);

// Builds the schedule of the equivalent inverse cipher (FIPS-197 5.3.5): the
// encryption round keys in reverse order, InvMixColumns applied to all but the
// first and last. Same result and failure rule as AesSetupEncryptKey.
uint32_t AesSetupDecryptKey(AesScheduleOut schedule, std::span<const uint8_t> key,
                            uint32_t keyBits);

// Enciphers one block with an encryption schedule and its round count. All of
// `in` is read before `out` is written, so both may be the same 16 bytes.
// A round count other than 10, 12 or 14 (a failed setup passed on) yields an
// all-zero block, never the input.
void AesEncipherBlock(AesScheduleIn schedule, uint32_t rounds, AesBlockIn in, AesBlockOut out);

// Deciphers one block with a decryption schedule; same aliasing and round rule.
void AesDecipherBlock(AesScheduleIn schedule, uint32_t rounds, AesBlockIn in, AesBlockOut out);

// Many blocks at once, each on its own (no chaining), as the block
// operations would give them one by one, from `in` to `out` (the same bytes,
// or apart) or in place. With swapPairs the bytes of every 16-bit unit are
// exchanged before and after the cipher. Partial blocks, buffers of unequal
// size or a bad round count are refused (false) and nothing is written.
bool AesEncipherBlocks(AesScheduleIn schedule, uint32_t rounds, std::span<const uint8_t> in,
                       std::span<uint8_t> out, bool swapPairs);
bool AesDecipherBlocks(AesScheduleIn schedule, uint32_t rounds, std::span<const uint8_t> in,
                       std::span<uint8_t> out, bool swapPairs);
bool AesEncipherBlocks(AesScheduleIn schedule, uint32_t rounds, std::span<uint8_t> blocks,
                       bool swapPairs);
bool AesDecipherBlocks(AesScheduleIn schedule, uint32_t rounds, std::span<uint8_t> blocks,
                       bool swapPairs);

}  // namespace ufdk
