/*
 * Checks the MD5 implementation against the RFC 1321 suite and OpenSSL, both in one call and in
 * pieces. The contexts go through MD5Init, then zero or more MD5Update calls, then MD5Final, after
 * which the digest is read from the context itself. Other tests look into the context's fields to
 * pin down the bit counter and what remains after the final step.
 */
#include "cipher/md5.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "cipher/reference.h"

namespace ufdk {
namespace {

using testing::Bytes;
using testing::from_hex;
using testing::from_text;

// Valid after MD5Final, which puts the result in the context.
Bytes digest_of(const MD5Context& context) {
  return Bytes(context.digest.begin(), context.digest.end());
}

// Calls MD5Update even for an empty message, while md5_in_pieces makes no update call then.
Bytes md5_in_one_call(const Bytes& message) {
  MD5Context context;
  MD5Init(context);
  MD5Update(context, message);
  MD5Final(context);
  return digest_of(context);
}

// Feeds the message in pieces whose lengths come from `next_piece`.
template <typename NextPiece>
Bytes md5_in_pieces(const Bytes& message, NextPiece next_piece) {
  MD5Context context;
  MD5Init(context);
  std::span<const uint8_t> rest(message);
  while (!rest.empty()) {
    // Capping at what is left lets next_piece return any length. A zero makes an empty update and
    // leaves rest unchanged, so next_piece must sooner or later return more than zero or the loop
    // never ends.
    const size_t n = std::min(next_piece(), rest.size());
    MD5Update(context, rest.first(n));
    rest = rest.subspan(n);
  }
  MD5Final(context);
  return digest_of(context);
}

// RFC 1321 appendix A.5.
TEST(Md5, Rfc1321TestSuite) {
  const std::pair<const char*, const char*> suite[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
       "0",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, hex] : suite) {
    EXPECT_EQ(md5_in_one_call(from_text(text)), from_hex(hex)) << '"' << text << '"';
  }
}

TEST(Md5, InitThenFinalIsTheEmptyMessageDigest) {
  MD5Context context;
  MD5Init(context);
  MD5Final(context);
  EXPECT_EQ(digest_of(context), from_hex("d41d8cd98f00b204e9800998ecf8427e"));
}

TEST(Md5, AbcInThreeCallsEqualsOneCall) {
  const Bytes one_byte_at_a_time = md5_in_pieces(from_text("abc"), [] { return size_t{1}; });
  EXPECT_EQ(one_byte_at_a_time, from_hex("900150983cd24fb0d6963f7d28e17f72"));
}

// Lengths around the padding boundaries: 56 bytes modulo 64 needs a second block.
TEST(Md5, PaddingBoundariesMatchOpenSsl) {
  std::mt19937 rng(56);
  // Padding adds one marker byte and an 8-byte length: 55 + 9 = 64 still fits one block, 56 spills
  // into a second. 119 and 120 repeat this one block later.
  for (size_t length : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 121u, 127u, 128u}) {
    const Bytes message = testing::random_bytes(rng, length);
    EXPECT_EQ(md5_in_one_call(message), testing::openssl_md5(message)) << length;
  }
}

TEST(Md5, PiecesSplitAtOddBoundariesMatchOpenSslOneShot) {
  std::mt19937 rng(1321);
  for (int trial = 0; trial < 300; ++trial) {
    // The first 250 trials stay below 600 bytes; the last 50 may reach 8999, many blocks long.
    const size_t length = rng() % (trial < 250 ? 600 : 9000);
    const Bytes message = testing::random_bytes(rng, length);
    // Odd piece sizes up to past a whole block, now and then an empty one.
    auto odd_or_empty = [&]() -> size_t { return rng() % 8 == 0 ? 0 : (rng() % 150) | 1; };
    const Bytes pieces = md5_in_pieces(message, odd_or_empty);
    ASSERT_EQ(pieces, testing::openssl_md5(message)) << "trial " << trial << " length " << length;
  }
}

TEST(Md5, BitCountIsLowWordFirstAndCarriesIntoTheHighWord) {
  MD5Context context;
  MD5Init(context);
  MD5Update(context, Bytes(100, 0x61));
  // 100 bytes are 800 bits: the counter holds bits, not bytes.
  EXPECT_EQ(context.count[0], 800u);
  EXPECT_EQ(context.count[1], 0u);

  // A count just short of 2^32 bits: the next block must carry.
  MD5Init(context);
  // Setting the counter by hand avoids hashing half a gigabyte. Adding 512 bits to 0xffffff00
  // gives 0x100000100, so the low word becomes 0x100 and the high word 1.
  context.count = {0xffffff00u, 0};
  MD5Update(context, Bytes(64, 0x61));
  EXPECT_EQ(context.count[0], 0x100u);
  EXPECT_EQ(context.count[1], 1u);
}

TEST(Md5, FinalLeavesOnlyTheDigest) {
  MD5Context context;
  MD5Init(context);
  MD5Update(context, from_text("secret serial text"));
  MD5Final(context);
  // The count, chaining state and buffered input must all be zero, as they could reveal something
  // of the message.
  EXPECT_EQ(context.count, (std::array<uint32_t, 2>{}));
  EXPECT_EQ(context.state, (std::array<uint32_t, 4>{}));
  EXPECT_EQ(context.input, (std::array<uint8_t, 64>{}));
  EXPECT_EQ(digest_of(context), testing::openssl_md5(from_text("secret serial text")));
}

}  // namespace
}  // namespace ufdk
