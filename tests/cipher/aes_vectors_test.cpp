// The FIPS-197 examples on every AES engine, with nothing else to compare
// against: this file also runs in the 32-bit Windows build.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>

#include "cipher/aes_helpers.h"
#include "cipher/forced_path.h"
#include "protection/aes.h"

namespace ufdk {
namespace {

using testing::Bytes;
using testing::decipher_all;
using testing::encipher_all;
using testing::from_hex;

struct KnownAnswer {
  const char* name;
  const char* key;
  const char* ciphertext;
};

// FIPS-197 appendix C: plaintext 00112233..ff, key 000102.. of each length,
// on every engine, one block at a time and as a run of blocks.
class FipsAppendixC : public ::testing::TestWithParam<std::tuple<AesPath, KnownAnswer>> {};

TEST_P(FipsAppendixC, EnciphersAndDeciphersTheExampleBlock) {
  const auto& [path, vector] = GetParam();
  UFDK_FORCE_AES_PATH(path);
  const Bytes key = from_hex(vector.key);
  const Bytes plaintext = from_hex("00112233445566778899aabbccddeeff");
  const Bytes ciphertext = from_hex(vector.ciphertext);

  EXPECT_EQ(encipher_all(key, plaintext), ciphertext);
  EXPECT_EQ(decipher_all(key, ciphertext), plaintext);

  // 37 copies cover every engine's wide registers and its one-block tail.
  const auto bits = static_cast<uint32_t>(key.size() * 8);
  Bytes run;
  for (int i = 0; i < 37; ++i) run.insert(run.end(), plaintext.begin(), plaintext.end());
  AesKeySchedule enc;
  AesKeySchedule dec;
  const uint32_t rounds = AesSetupEncryptKey(enc.words, key, bits);
  ASSERT_EQ(AesSetupDecryptKey(dec.words, key, bits), rounds);
  ASSERT_TRUE(AesEncipherBlocks(enc.words, rounds, run, false));
  for (size_t at = 0; at < run.size(); at += kAesBlockSize) {
    ASSERT_TRUE(std::equal(ciphertext.begin(), ciphertext.end(), run.begin() + at)) << at;
  }
  ASSERT_TRUE(AesDecipherBlocks(dec.words, rounds, run, false));
  for (size_t at = 0; at < run.size(); at += kAesBlockSize) {
    ASSERT_TRUE(std::equal(plaintext.begin(), plaintext.end(), run.begin() + at)) << at;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Aes, FipsAppendixC,
    ::testing::Combine(
        ::testing::ValuesIn(testing::kAllAesPaths),
        ::testing::Values(KnownAnswer{"Aes128", "000102030405060708090a0b0c0d0e0f",
                                      "69c4e0d86a7b0430d8cdb78070b4c55a"},
                          KnownAnswer{"Aes192", "000102030405060708090a0b0c0d0e0f1011121314151617",
                                      "dda97ca4864cdfe06eaf70a0ec0d7191"},
                          KnownAnswer{
                              "Aes256",
                              "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
                              "8ea2b7ca516745bfeafc49904b496089"})),
    [](const auto& test) {
      return testing::path_label(std::get<0>(test.param)) + std::get<1>(test.param).name;
    });

}  // namespace
}  // namespace ufdk
