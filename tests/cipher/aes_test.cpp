/*
 * Checks the AES key expansion, the one-block calls and the multi-block calls against FIPS-197
 * values and OpenSSL, along with what they do on refused input. A typical test expands a key into
 * an AesKeySchedule, keeps the returned round count and passes both to the cipher calls. The
 * parameterised OpenSSL tests first force one engine, a process-wide choice that a scope guard
 * undoes, so forcing has to come before the expansion. Random input comes from fixed seeds, which
 * makes a failing trial repeatable.
 */
#include "protection/aes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <tuple>

#include "cipher/forced_path.h"
#include "cipher/reference.h"
#include "common/byte_order.h"
#include "common/secure_wipe.h"

namespace ufdk {
namespace {

using testing::Bytes;
using testing::decipher_all;
using testing::encipher_all;
using testing::from_hex;

using Block = std::array<uint8_t, kAesBlockSize>;

// Copies exactly one block, so the argument must hold at least kAesBlockSize bytes; longer input
// is cut.
Block to_block(const Bytes& bytes) {
  Block block{};
  std::copy_n(bytes.begin(), kAesBlockSize, block.begin());
  return block;
}

// FIPS-197 appendix A: the schedule holds the key as big-endian words and ends
// in the standard's last word; unused words stay zero.
struct ExpansionExample {
  // Hex digits in the form from_hex accepts; their count sets the key size, 32 digits being 128
  // bits.
  const char* key;
  uint32_t rounds;
  uint32_t first_derived;  // w[Nk]
  uint32_t last;           // w[4 * rounds + 3]
};

class FipsAppendixA : public ::testing::TestWithParam<ExpansionExample> {};

TEST_P(FipsAppendixA, ExpandsTheKeyAsTheStandardShows) {
  const Bytes key = from_hex(GetParam().key);
  // The key length in words: 4, 6 or 8 for the three examples. The expansion copies that many
  // words and derives the rest, so words[nk] is the first computed one.
  const size_t nk = key.size() / 4;
  AesKeySchedule schedule;
  ASSERT_EQ(AesSetupEncryptKey(schedule.words, key, static_cast<uint32_t>(key.size() * 8)),
            GetParam().rounds);

  EXPECT_EQ(schedule.words[0], load_be32(key, 0));
  EXPECT_EQ(schedule.words[nk - 1], load_be32(key, 4 * (nk - 1)));
  EXPECT_EQ(schedule.words[nk], GetParam().first_derived);
  // One round key of four words per round plus the initial one: 10 rounds use 44 words, so the
  // last is words[43]; 14 rounds use 60.
  const size_t used = 4 * (size_t{GetParam().rounds} + 1);
  EXPECT_EQ(schedule.words[used - 1], GetParam().last);
  for (size_t i = used; i < kAesScheduleWords; ++i) EXPECT_EQ(schedule.words[i], 0u) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Aes, FipsAppendixA,
    ::testing::Values(
        ExpansionExample{"2b7e151628aed2a6abf7158809cf4f3c", 10, 0xa0fafe17, 0xb6630ca6},
        ExpansionExample{"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", 12, 0xfe0c91f7,
                         0x01002202},
        ExpansionExample{"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 14,
                         0x9ba35411, 0x706c631e}));

TEST(AesDecryptSchedule, IsTheEncryptionRoundKeysReversedWithOuterKeysUnmixed) {
  const Bytes key = from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  AesKeySchedule enc;
  AesKeySchedule dec;
  ASSERT_EQ(AesSetupEncryptKey(enc.words, key, 256), 14u);
  ASSERT_EQ(AesSetupDecryptKey(dec.words, key, 256), 14u);
  // With 14 rounds there are 15 round keys, and the last starts at word 4 * 14 = 56. The outer
  // keys swap places as whole groups, keeping the word order inside each group.
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(dec.words[k], enc.words[56 + k]);
    EXPECT_EQ(dec.words[56 + k], enc.words[k]);
  }
  // Inner round keys are mixed, so they differ from the plain reversed ones.
  EXPECT_NE(dec.words[4], enc.words[52]);
}

TEST(AesSetup, ReturnsTheRoundCountOrZeroForOtherKeySizes) {
  const Bytes key(32, 0x5a);
  // The 32-byte key is long enough for 128, 192 and 256 bits, so the bit count alone decides
  // there. 129 and 255 show that a size next to a valid one is refused and not rounded.
  const std::array<std::pair<uint32_t, uint32_t>, 8> cases = {
      {{128, 10}, {192, 12}, {256, 14}, {64, 0}, {0, 0}, {129, 0}, {255, 0}, {512, 0}}};
  for (const auto& [bits, rounds] : cases) {
    AesKeySchedule schedule;
    EXPECT_EQ(AesSetupEncryptKey(schedule.words, key, bits), rounds) << bits;
    EXPECT_EQ(AesSetupDecryptKey(schedule.words, key, bits), rounds) << bits;
  }
}

TEST(AesSetup, RefusedKeyLeavesAZeroSchedule) {
  const Bytes key(32, 0x5a);
  const Bytes short_key(16, 0x5a);  // too short for the 256 bits asked for
  struct Case {
    const Bytes& key;
    uint32_t bits;
  };
  // The first two cases fail on the bit count, the last two on a key shorter than the bits asked
  // for. Case holds references, which is fine because both keys outlive the loop.
  for (const Case& c :
       {Case{key, 64}, Case{key, 100}, Case{short_key, 256}, Case{short_key, 192}}) {
    for (bool decrypt : {false, true}) {
      AesKeySchedule schedule;
      // A nonzero pattern goes in first, so zeros afterwards prove that the refused call cleared
      // the schedule and did not merely leave it alone.
      schedule.words.fill(0xdeadbeef);
      const uint32_t rounds = decrypt ? AesSetupDecryptKey(schedule.words, c.key, c.bits)
                                      : AesSetupEncryptKey(schedule.words, c.key, c.bits);
      EXPECT_EQ(rounds, 0u);
      EXPECT_TRUE(std::all_of(schedule.words.begin(), schedule.words.end(),
                              [](uint32_t w) { return w == 0; }))
          << c.bits << (decrypt ? " decrypt" : " encrypt");
    }
  }
}

TEST(AesBlock, BadRoundCountGivesAZeroBlockNotTheInput) {
  const Bytes key(16, 0x11);
  AesKeySchedule enc;
  AesKeySchedule dec;
  ASSERT_EQ(AesSetupEncryptKey(enc.words, key, 128), 10u);
  ASSERT_EQ(AesSetupDecryptKey(dec.words, key, 128), 10u);
  // The schedules are made for 10 rounds, so 9 and 11 are the nearest misses. 12 and 14 are left
  // out because they are real AES counts for longer keys.
  for (uint32_t rounds : {0u, 1u, 9u, 11u, 15u, 100u}) {
    Block block;
    block.fill(0x42);
    AesEncipherBlock(enc.words, rounds, block, block);
    EXPECT_EQ(block, Block{}) << rounds;
    // The encipher call worked in place and left zeros, so the block is filled again; otherwise
    // the decipher check would pass without any write.
    block.fill(0x42);
    AesDecipherBlock(dec.words, rounds, block, block);
    EXPECT_EQ(block, Block{}) << rounds;
  }
}

TEST(AesBlock, InPlaceEqualsSeparateBuffers) {
  std::mt19937 rng(7);
  for (size_t key_bytes : {16u, 24u, 32u}) {
    const Bytes key = testing::random_bytes(rng, key_bytes);
    const Block plain = to_block(testing::random_bytes(rng, kAesBlockSize));
    const auto bits = static_cast<uint32_t>(key_bytes * 8);
    AesKeySchedule enc;
    AesKeySchedule dec;
    const uint32_t rounds = AesSetupEncryptKey(enc.words, key, bits);
    ASSERT_EQ(AesSetupDecryptKey(dec.words, key, bits), rounds);

    // The separate-buffer result comes first and serves as the expected value for the in-place
    // call, where input and output are the same block.
    Block separate{};
    AesEncipherBlock(enc.words, rounds, plain, separate);
    Block in_place = plain;
    AesEncipherBlock(enc.words, rounds, in_place, in_place);
    EXPECT_EQ(in_place, separate);

    // Both ciphertexts are equal by now, so the two decryptions differ just in whether source and
    // target overlap. Comparing with the plaintext as well rules out both being wrong alike.
    Block back{};
    AesDecipherBlock(dec.words, rounds, separate, back);
    AesDecipherBlock(dec.words, rounds, in_place, in_place);
    EXPECT_EQ(in_place, back);
    EXPECT_EQ(back, plain);
  }
}

// Against OpenSSL's AES-ECB without padding, on every engine: a few hundred
// random keys per key size, several blocks each, in both directions
// independently; then runs of every length around the engines' widths.
class AgainstOpenSsl : public ::testing::TestWithParam<std::tuple<AesPath, size_t>> {};

TEST_P(AgainstOpenSsl, RandomKeysAndBlocksMatchInBothDirections) {
  const auto [path, key_bytes] = GetParam();
  // Declares a guard that lives to the end of the test and skips when the CPU lacks the engine. It
  // stands before the key setup because the expansion runs on the engine too.
  UFDK_FORCE_AES_PATH(path);
  // The seed depends on the key size but not on the engine, so all engines get the same keys and
  // data for one size.
  std::mt19937 rng(static_cast<uint32_t>(0x5eed0000 + key_bytes));
  for (int trial = 0; trial < 300; ++trial) {
    const Bytes key = testing::random_bytes(rng, key_bytes);
    const Bytes data = testing::random_bytes(rng, 4 * kAesBlockSize);
    ASSERT_EQ(encipher_all(key, data), testing::openssl_aes_ecb(key, data, true)) << trial;
    // Deciphers the random data itself, not the ciphertext from the line above, so an error shared
    // by both directions cannot cancel out.
    ASSERT_EQ(decipher_all(key, data), testing::openssl_aes_ecb(key, data, false)) << trial;
  }
}

TEST_P(AgainstOpenSsl, RunsOfBlocksMatchAtEveryLength) {
  const auto [path, key_bytes] = GetParam();
  UFDK_FORCE_AES_PATH(path);
  std::mt19937 rng(static_cast<uint32_t>(0xb10c0000 + key_bytes));
  const auto bits = static_cast<uint32_t>(key_bytes * 8);
  // Zero blocks is a case of its own: the calls must return true on an empty buffer. The top
  // length, 70 blocks, is 1120 bytes.
  for (size_t blocks = 0; blocks <= 70; ++blocks) {
    const Bytes key = testing::random_bytes(rng, key_bytes);
    const Bytes data = testing::random_bytes(rng, blocks * kAesBlockSize);
    AesKeySchedule enc;
    AesKeySchedule dec;
    const uint32_t rounds = AesSetupEncryptKey(enc.words, key, bits);
    ASSERT_EQ(AesSetupDecryptKey(dec.words, key, bits), rounds);
    // The call works in place, so it gets a copy and data stays available as OpenSSL's input.
    Bytes enciphered = data;
    ASSERT_TRUE(AesEncipherBlocks(enc.words, rounds, enciphered, false));
    ASSERT_EQ(enciphered, testing::openssl_aes_ecb(key, data, true)) << blocks;
    Bytes deciphered = data;
    ASSERT_TRUE(AesDecipherBlocks(dec.words, rounds, deciphered, false));
    ASSERT_EQ(deciphered, testing::openssl_aes_ecb(key, data, false)) << blocks;
    // Into a separate buffer, the source left as it was.
    Bytes apart(data.size());
    ASSERT_TRUE(
        AesDecipherBlocks(dec.words, rounds, std::span<const uint8_t>(enciphered), apart, false));
    ASSERT_EQ(apart, data) << blocks;
  }
}

// The key expansion runs SubWord and InvMixColumns on the engine too.
TEST_P(AgainstOpenSsl, EveryEngineBuildsThePortableSchedules) {
  const auto [path, key_bytes] = GetParam();
  const auto bits = static_cast<uint32_t>(key_bytes * 8);
  std::mt19937 rng(static_cast<uint32_t>(0x5c4e0000 + key_bytes));
  for (int trial = 0; trial < 50; ++trial) {
    const Bytes key = testing::random_bytes(rng, key_bytes);
    AesKeySchedule portable_enc;
    AesKeySchedule portable_dec;
    {
      // The inner scope ends this guard before the next one starts. The macro declares a variable
      // of a fixed name, so two uses in one scope would not compile, and the guard's destructor
      // must run before the tested engine is forced.
      UFDK_FORCE_AES_PATH(AesPath::kPortable);
      AesSetupEncryptKey(portable_enc.words, key, bits);
      AesSetupDecryptKey(portable_dec.words, key, bits);
    }
    UFDK_FORCE_AES_PATH(path);
    AesKeySchedule enc;
    AesKeySchedule dec;
    AesSetupEncryptKey(enc.words, key, bits);
    AesSetupDecryptKey(dec.words, key, bits);
    // Compares the whole arrays, so words beyond the last round key must agree as well.
    ASSERT_EQ(enc.words, portable_enc.words) << trial;
    ASSERT_EQ(dec.words, portable_dec.words) << trial;
  }
}

INSTANTIATE_TEST_SUITE_P(Aes, AgainstOpenSsl,
                         ::testing::Combine(::testing::ValuesIn(testing::kAllAesPaths),
                                            ::testing::Values(16, 24, 32)),
                         [](const auto& test) {
                           // GoogleTest wants names of letters and digits, which is why path_label
                           // drops the hyphens. A 16-byte key adds "Key128".
                           return testing::path_label(std::get<0>(test.param)) + "Key" +
                                  std::to_string(std::get<1>(test.param) * 8);
                         });

TEST(AesBlocks, RefusesPartialBlocksAndBadRoundCountsUntouched) {
  const Bytes key(16, 0x11);
  AesKeySchedule enc;
  const uint32_t rounds = AesSetupEncryptKey(enc.words, key, 128);
  // 15 and 17 miss one block by a byte on either side with a valid round count; 32 bytes are two
  // whole blocks, so there the count of 0 or 11 is the reason for refusal.
  for (const auto& [length, count] :
       {std::pair<size_t, uint32_t>{15, rounds}, {17, rounds}, {32, 0u}, {32, 11u}}) {
    Bytes buffer(length, 0x42);
    EXPECT_FALSE(AesEncipherBlocks(enc.words, count, buffer, false)) << length;
    EXPECT_FALSE(AesDecipherBlocks(enc.words, count, buffer, true)) << length;
    EXPECT_EQ(buffer, Bytes(length, 0x42)) << length;
  }
  // Here length and round count are valid, but the 16-byte target cannot hold the 32-byte source.
  // The call must refuse before writing a first block.
  const Bytes in(32, 0x42);
  Bytes shorter(16, 0x17);
  EXPECT_FALSE(AesEncipherBlocks(enc.words, rounds, in, shorter, false));
  EXPECT_EQ(shorter, Bytes(16, 0x17));
}

TEST(AesPaths, TheBestAvailableEngineIsChosenAndPortableIsAlwaysThere) {
  // Sets a known starting engine, so the result does not depend on tests that ran earlier in the
  // process.
  aes_use_best_path();
  const AesPath best = aes_active_path();
  EXPECT_TRUE(aes_path_available(AesPath::kPortable));
  EXPECT_TRUE(aes_path_available(best));
  // Nothing faster than the chosen one is available.
  for (AesPath path : testing::kAllAesPaths) {
    // Takes a larger AesPath value to mean a faster engine, so a new engine has to be placed in
    // the enumeration by speed for this check to hold.
    if (static_cast<int>(path) > static_cast<int>(best)) {
      EXPECT_FALSE(aes_path_available(path));
    }
  }
  for (AesPath path : testing::kAllAesPaths) {
    if (!aes_path_available(path)) {
      // A refused force must report false and leave the active engine as it was. ForcedAesPath
      // turns that false into a skip.
      EXPECT_FALSE(aes_force_path(path));
      EXPECT_EQ(aes_active_path(), best);
    }
  }
}

TEST(AesKeySchedule, WipeZeroesEveryWord) {
  AesKeySchedule schedule;
  // A 256-bit key gives the longest expansion, 60 words, so the wipe has the most to clear.
  ASSERT_EQ(AesSetupEncryptKey(schedule.words, Bytes(32, 0xff), 256), 14u);
  schedule.wipe();
  EXPECT_TRUE(
      std::all_of(schedule.words.begin(), schedule.words.end(), [](uint32_t w) { return w == 0; }));
}

TEST(SecureWipe, ZeroesExactlyTheGivenBytes) {
  std::array<uint8_t, 8> bytes;
  bytes.fill(0xa5);
  // Covers indexes 2 to 5. The two bytes on each side show a wipe that starts early or runs past
  // the end.
  secure_wipe(std::span(bytes).subspan(2, 4));
  EXPECT_EQ(bytes, (std::array<uint8_t, 8>{0xa5, 0xa5, 0, 0, 0, 0, 0xa5, 0xa5}));
}

}  // namespace
}  // namespace ufdk
