/*
 * Checks two pieces of logic that need no device: turning a pass-through request plus a 32-bit
 * buffer address into a block of raw bytes, and recognising a chip family from a firmware word and
 * a mask. The block tests build a request with a named constructor and read the result back at
 * fixed little-endian offsets. The family tests feed table rows, then single mask values, to the
 * same lookup.
 */
#include <gtest/gtest.h>

#include "common/byte_order.h"
#include "platform/windows/sptd_request.h"
#include "transport/families.h"

namespace ufdk::platform {
namespace {

TEST(RequestBlock, LaysOutTheDirectPassThroughFields) {
  std::array<uint8_t, 512> data{};
  // Nine command bytes are given, yet CdbLength must still read 10. The command starts at offset
  // 28, so its byte 5, the value 9, lands at 28 + 5 = 33.
  const auto request = PassThroughRequest::from_device({0xD8, 0x07, 0, 0, 0, 9, 0, 0, 1}, data, 5);
  const auto block = build_sptd_request(request, 0x00402000);
  EXPECT_EQ(load_le16(block, 0), 44);
  EXPECT_EQ(block[4], 1);   // TargetId
  EXPECT_EQ(block[6], 10);  // CdbLength
  EXPECT_EQ(block[7], 24);  // SenseInfoLength
  EXPECT_EQ(block[8], 1);   // DataIn
  EXPECT_EQ(load_le32(block, 12), 512u);
  EXPECT_EQ(load_le32(block, 16), 5u);
  EXPECT_EQ(load_le32(block, 20), 0x00402000u);
  EXPECT_EQ(load_le32(block, 24), 48u);
  EXPECT_EQ(block[28], 0xD8);
  EXPECT_EQ(block[33], 9);
  // The 16-byte command area ends at 28 + 16 = 44. Everything after it must be zero: the gap up to
  // 48, the 24 sense bytes from 48 to 71, and the tail up to 80.
  for (size_t i = 44; i < 80; ++i) EXPECT_EQ(block[i], 0) << i;
}

TEST(RequestBlock, CommandsWithoutDataSendToDeviceWithNoBuffer) {
  const auto request = PassThroughRequest::no_data({0xD8, 0x04}, 2);
  // The address is deliberately not zero: without data the builder must drop it and write 0.
  const auto block = build_sptd_request(request, 0x1234);
  EXPECT_EQ(block[8], 0);
  EXPECT_EQ(load_le32(block, 12), 0u);
  EXPECT_EQ(load_le32(block, 20), 0u);
}

struct FamilyCase {
  uint32_t fw;
  std::optional<ChipFamily> family;
  uint8_t unit;
};

class FamilyGate : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(FamilyGate, AcceptsTheTableRowsInOrder) {
  const auto match = identify_family(GetParam().fw, 0xFF);
  ASSERT_EQ(match.has_value(), GetParam().family.has_value());
  // Both sides are empty here, so there is nothing to dereference; the unit of a row without a
  // family is never compared.
  if (!match) return;
  EXPECT_EQ(match->family, *GetParam().family);
  EXPECT_EQ(match->ublockUnit, GetParam().unit);
}

INSTANTIATE_TEST_SUITE_P(Words, FamilyGate,
                         ::testing::Values(FamilyCase{0x16030801, ChipFamily::TV7140AA, 16},
                                           FamilyCase{0xABCD0801, ChipFamily::TV7140AA,
                                                      16},  // any high word
                                           FamilyCase{0x16031109, ChipFamily::TV7140AB, 16},
                                           FamilyCase{0x28060300, ChipFamily::TV7122, 1},
                                           FamilyCase{0x28070200, ChipFamily::TV7126, 1},
                                           FamilyCase{0x05020000, ChipFamily::TV7101, 1},
                                           FamilyCase{0x02010007, ChipFamily::TV7101, 1},
                                           FamilyCase{0x16030000, std::nullopt, 0},
                                           FamilyCase{0x00000000, std::nullopt, 0}));

TEST(FamilyGate, MaskBitsGateEveryFamilyButTV7126) {
  EXPECT_FALSE(identify_family(0x16030801, 0x00).has_value());
  // The same word is refused with mask 0x07 and accepted with 0x10, so that bit alone makes the
  // difference.
  EXPECT_FALSE(identify_family(0x28060300, 0x07).has_value());
  EXPECT_TRUE(identify_family(0x28060300, 0x10).has_value());
  EXPECT_TRUE(identify_family(0x28070200, 0x00).has_value());
}

}  // namespace
}  // namespace ufdk::platform
