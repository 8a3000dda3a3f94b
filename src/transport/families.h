// Controller families, told from the identification word FWVersion.
#pragma once

#include <cstdint>
#include <optional>

namespace ufdk {

enum class ChipFamily : uint8_t { TV7140AA, TV7140AB, TV7122, TV7126, TV7101 };

inline constexpr uint16_t high_word(uint32_t fw) {
  return static_cast<uint16_t>(fw >> 16);
}
inline constexpr uint16_t low_word(uint32_t fw) {
  return static_cast<uint16_t>(fw);
}

inline constexpr bool is_tv7140aa(uint32_t fw) {
  return low_word(fw) == 0x0801;
}
inline constexpr bool is_tv7140ab(uint32_t fw) {
  return low_word(fw) == 0x1109;
}
inline constexpr bool is_tv7122(uint32_t fw) {
  return high_word(fw) == 0x2806;
}
inline constexpr bool is_tv7126(uint32_t fw) {
  return high_word(fw) == 0x2807;
}
inline constexpr bool is_tv7101(uint32_t fw) {
  return high_word(fw) == 0x0201 || high_word(fw) == 0x0502;
}
// The TV7140 chips as they report themselves (high word 0x1603).
inline constexpr bool is_chip_aa(uint32_t fw) {
  return high_word(fw) == 0x1603 && low_word(fw) != 0x1109;
}
inline constexpr bool is_chip_ab(uint32_t fw) {
  return high_word(fw) == 0x1603 && low_word(fw) == 0x1109;
}

// Firmware words that keep their own allocation-unit bytes or need the
// reload routine.
inline constexpr uint32_t kFirmwareTv7122v0200 = 0x28060200;
inline constexpr uint32_t kFirmwareTv7122v0300 = 0x28060300;
inline constexpr uint32_t kFirmwareTv7126v0200 = 0x28070200;
// A TV7140 chip as it reports itself, of either family.
inline constexpr bool is_tv7140_chip(uint32_t fw) {
  return high_word(fw) == 0x1603 && (low_word(fw) == 0x0801 || low_word(fw) == 0x1109);
}

struct FamilyMatch {
  ChipFamily family;
  uint8_t ublockUnit;
};

// The family table in its order (a word may pass more than one test), with
// its ChipFamilyMask bits (0: accepted whatever the mask holds); nullopt when
// refused. Inline, as plain tests: every open and many operations ask it.
constexpr std::optional<FamilyMatch> identify_family(uint32_t fw, uint8_t chipFamilyMask) {
  const auto accepted = [chipFamilyMask](uint8_t maskBits) {
    return maskBits == 0 || (chipFamilyMask & maskBits) != 0;
  };
  if (is_tv7140aa(fw) && accepted(0x02)) return FamilyMatch{ChipFamily::TV7140AA, 16};
  if (is_tv7140ab(fw) && accepted(0x04)) return FamilyMatch{ChipFamily::TV7140AB, 16};
  if (is_tv7122(fw) && accepted(0x08 | 0x10)) return FamilyMatch{ChipFamily::TV7122, 1};
  if (is_tv7126(fw) && accepted(0x00)) return FamilyMatch{ChipFamily::TV7126, 1};
  if (is_tv7101(fw) && accepted(0x01)) return FamilyMatch{ChipFamily::TV7101, 1};
  return std::nullopt;
}

// The family of a word, without the mask (for branches inside operations).
constexpr std::optional<ChipFamily> family_of(uint32_t fw) {
  const auto match = identify_family(fw, 0xFF);
  if (!match) return std::nullopt;
  return match->family;
}

// The word belongs to one of the five families.
constexpr bool is_known_family(uint32_t fw) {
  return family_of(fw).has_value();
}

// TV7140AB, TV7122 and TV7126 keep LUN records in the configuration block
// and report each LUN's status; the TV7140AA and TV7101 have one data LUN.
constexpr bool has_lun_records(std::optional<ChipFamily> family) {
  return family == ChipFamily::TV7140AB || family == ChipFamily::TV7122 ||
         family == ChipFamily::TV7126;
}
constexpr bool has_lun_records(uint32_t fw) {
  return has_lun_records(family_of(fw));
}

}  // namespace ufdk
