/*
 * A controller word is matched against a fixed table from top to bottom, and the first row whose
 * test and mask bits both pass gives the family and its configuration unit. The other questions
 * reuse that walk with every mask bit set, so the order of the rows settles them too.
 */
#include "transport/families.h"

#include <array>

namespace ufdk {
namespace {

struct FamilyRow {
  ChipFamily family;
  bool (*test)(uint32_t);
  uint8_t maskBits;  // 0: accepted whatever the mask holds
  uint8_t ublockUnit;
};

constexpr std::array<FamilyRow, 5> kFamilyTable = {{
    {ChipFamily::TV7140AA, is_tv7140aa, 0x02, 16},
    {ChipFamily::TV7140AB, is_tv7140ab, 0x04, 16},
    {ChipFamily::TV7122, is_tv7122, 0x08 | 0x10, 1},
    {ChipFamily::TV7126, is_tv7126, 0x00, 1},
    {ChipFamily::TV7101, is_tv7101, 0x01, 1},
}};

}  // namespace

std::optional<FamilyMatch> identify_family(uint32_t fw, uint8_t chipFamilyMask) {
  for (const FamilyRow& row : kFamilyTable) {
    if (!row.test(fw)) continue;
    // A masked row passes the word on: 0x28060801 with mask 0x08 skips TV7140AA and matches
    // TV7122.
    if (row.maskBits != 0 && (chipFamilyMask & row.maskBits) == 0) continue;
    return FamilyMatch{row.family, row.ublockUnit};
  }
  return std::nullopt;
}

std::optional<ChipFamily> family_of(uint32_t fw) {
  auto match = identify_family(fw, 0xFF);
  if (!match) return std::nullopt;
  return match->family;
}

bool is_known_family(uint32_t fw) {
  return family_of(fw).has_value();
}

bool has_lun_records(uint32_t fw) {
  return has_lun_records(family_of(fw));
}

}  // namespace ufdk
