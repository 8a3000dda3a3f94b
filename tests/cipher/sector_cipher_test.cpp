/*
 * Checks the in-place private-sector cipher and the byte swap it is built on. The stored form is
 * rebuilt from pair_swap and OpenSSL on each engine the CPU has, then compared with the library in
 * both directions. Round trips and refused lengths are tested on whichever engine is active. Fixed
 * seeds keep keys and data the same between runs.
 */
#include "protection/sector_cipher.h"

#include <gtest/gtest.h>

#include <random>

#include "cipher/forced_path.h"
#include "cipher/reference.h"

namespace ufdk {
namespace {

using testing::Bytes;

// Sets buffer sizes for the tests; one sector is 32 AES blocks.
constexpr size_t kSector = 512;

std::array<uint8_t, kPrivateAreaKeySize> random_key(std::mt19937& rng) {
  std::array<uint8_t, kPrivateAreaKeySize> key{};
  for (auto& b : key) b = static_cast<uint8_t>(rng() & 0xff);
  return key;
}

TEST(PairSwap, ExchangesEachTwoByteUnitAndLeavesAnOddLastByte) {
  const std::pair<Bytes, Bytes> cases[] = {
      {{}, {}},
      {{1}, {1}},
      {{1, 2}, {2, 1}},
      {{1, 2, 3}, {2, 1, 3}},
      {{1, 2, 3, 4, 5, 6}, {2, 1, 4, 3, 6, 5}},
  };
  // Binds by value, so pair_swap changes a copy and the const table stays intact.
  for (auto [bytes, expected] : cases) {
    pair_swap(bytes);
    EXPECT_EQ(bytes, expected);
  }
}

TEST(SectorCipher, RoundTripRestoresThePlainData) {
  std::mt19937 rng(0x7122);
  for (size_t sectors : {1u, 3u, 128u}) {
    const auto key = random_key(rng);
    const Bytes plain = testing::random_bytes(rng, sectors * kSector);
    Bytes buffer = plain;
    ASSERT_TRUE(encipher_private_sectors(buffer, key));
    // Guards against a pair of calls that do nothing, which would pass the round trip as well.
    EXPECT_NE(buffer, plain);
    ASSERT_TRUE(decipher_private_sectors(buffer, key));
    EXPECT_EQ(buffer, plain) << sectors;
  }
}

// The stored form computed independently on every engine: pair-swap,
// OpenSSL AES-256-ECB, pair-swap. Two equal plain blocks give two equal
// stored blocks (no chaining). 2 and 129 sectors reach every engine's tail.
class StoredForm : public ::testing::TestWithParam<AesPath> {};

TEST_P(StoredForm, IsPairSwappedAes256EcbOfPairSwappedData) {
  UFDK_FORCE_AES_PATH(GetParam());
  std::mt19937 rng(0x8010);
  for (size_t sectors : {2u, 129u}) {
    const auto key = random_key(rng);
    Bytes plain = testing::random_bytes(rng, sectors * kSector);
    // Makes the second 16-byte block equal to the first, for the check on repeated blocks below.
    std::copy_n(plain.begin(), 16, plain.begin() + 16);

    Bytes expected = plain;
    pair_swap(expected);
    // The swap before and after belongs to the stored format, so OpenSSL sees swapped data. Its
    // cipher is picked by the key's length, which therefore must be 32 bytes for AES-256.
    expected = testing::openssl_aes_ecb(Bytes(key.begin(), key.end()), expected, true);
    pair_swap(expected);

    Bytes stored = plain;
    ASSERT_TRUE(encipher_private_sectors(stored, key));
    EXPECT_EQ(stored, expected) << sectors;
    // Equal ciphertext blocks show that neither the position nor the previous block enters the
    // result.
    EXPECT_TRUE(std::equal(stored.begin(), stored.begin() + 16, stored.begin() + 16));

    // And the stored form OpenSSL made deciphers to the plain data.
    ASSERT_TRUE(decipher_private_sectors(expected, key));
    EXPECT_EQ(expected, plain) << sectors;
  }
}

INSTANTIATE_TEST_SUITE_P(SectorCipher, StoredForm, ::testing::ValuesIn(testing::kAllAesPaths),
                         [](const auto& test) { return testing::path_label(test.param); });

TEST(SectorCipher, RefusesPartialBlocksAndLeavesThemUntouched) {
  std::mt19937 rng(3);
  const auto key = random_key(rng);
  // None of these is a multiple of 16: 100 is six blocks and 4 bytes, 511 one byte short of a
  // sector. The refusal must come before any swap, or the buffer would differ.
  for (size_t length : {1u, 15u, 17u, 100u, 511u}) {
    const Bytes original = testing::random_bytes(rng, length);
    Bytes buffer = original;
    EXPECT_FALSE(encipher_private_sectors(buffer, key)) << length;
    EXPECT_FALSE(decipher_private_sectors(buffer, key)) << length;
    EXPECT_EQ(buffer, original) << length;
  }
  // Zero bytes contain no partial block, so both calls succeed.
  Bytes empty;
  EXPECT_TRUE(encipher_private_sectors(empty, key));
  EXPECT_TRUE(decipher_private_sectors(empty, key));
}

}  // namespace
}  // namespace ufdk
