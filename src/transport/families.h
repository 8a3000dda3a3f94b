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

// The family table in its order, with its ChipFamilyMask bits; nullopt when refused.
std::optional<FamilyMatch> identify_family(uint32_t fw, uint8_t chipFamilyMask);

// The family of a word, without the mask (for branches inside operations).
std::optional<ChipFamily> family_of(uint32_t fw);

// The word belongs to one of the five families.
bool is_known_family(uint32_t fw);

// TV7140AB, TV7122 and TV7126 keep LUN records in the configuration block
// and report each LUN's status; the TV7140AA and TV7101 have one data LUN.
constexpr bool has_lun_records(std::optional<ChipFamily> family) {
  return family == ChipFamily::TV7140AB || family == ChipFamily::TV7122 ||
         family == ChipFamily::TV7126;
}
bool has_lun_records(uint32_t fw);

}  // namespace ufdk
