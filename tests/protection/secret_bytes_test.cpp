// The self-wiping buffers: the bytes are zero once the buffer has gone, a
// move leaves the source zero, and every configuration-sector reader takes one.
#include "common/secret_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <type_traits>

#include "controller/ublock_layout.h"

namespace ufdk {
namespace {

bool all_zero(const uint8_t* bytes, size_t size) {
  return std::all_of(bytes, bytes + size, [](uint8_t b) { return b == 0; });
}

// The buffer lives in storage of the test's own, so its bytes can be looked
// at after the destructor has run.
TEST(SecretBytes, TheBytesAreZeroOnceTheBufferHasGone) {
  alignas(SecretBytes<512>) uint8_t storage[sizeof(SecretBytes<512>)];
  auto* secret = new (storage) SecretBytes<512>();
  secret->fill(0xA5);
  ASSERT_FALSE(all_zero(storage, sizeof storage));
  secret->~SecretBytes();
  EXPECT_TRUE(all_zero(storage, sizeof storage));
}

TEST(SecretBytes, AMoveLeavesTheSourceZero) {
  SecretBytes<16> source;
  source.fill(0x3C);
  SecretBytes<16> target(std::move(source));
  EXPECT_TRUE(all_zero(source.data(), source.size()));
  EXPECT_EQ(target[15], 0x3C);
  SecretBytes<16> assigned;
  assigned = std::move(target);
  EXPECT_TRUE(all_zero(target.data(), target.size()));
  EXPECT_EQ(assigned[0], 0x3C);
}

// Sector 0 holds plain-text passwords: the readers' buffer is the wiping one.
static_assert(std::is_same_v<controller::UBlockBuffer, SecretBytes<controller::kUBlockSectorSize>>);
static_assert(!std::is_copy_constructible_v<controller::UBlockBuffer>);

}  // namespace
}  // namespace ufdk
