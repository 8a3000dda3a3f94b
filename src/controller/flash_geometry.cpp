/*
 * Decodes the block numbers and page exponents from two memory pages and does the arithmetic on
 * them. Decoding checks nothing, so plausible() should pass before the shifts and products are
 * relied on.
 */
#include "controller/flash_geometry.h"

#include <array>

#include "common/byte_order.h"
#include "transport/commands.h"

namespace ufdk::controller {

uint8_t FlashGeometry::page_select(uint8_t resolvedIndex) const {
  // Exponents adding up to 3 with bit 5 set give a shift of 2, so index 13 selects 3.
  const int64_t shift = int64_t{page_exponent()} - ((g31 & 0x20) != 0 ? 1 : 0);
  if (shift < 0) return static_cast<uint8_t>(uint32_t{resolvedIndex} << 1);
  if (shift >= 32) return 0;
  return static_cast<uint8_t>(uint32_t{resolvedIndex} >> shift);
}

bool FlashGeometry::plausible() const {
  if (page_exponent() > kMaxPageExponent) return false;
  // Keeps the shift in sectors_per_block() below 32.
  if (page_exponent() + g24 > 31) return false;
  if (g24 > kMaxPagesPerBlockExponent) return false;
  // Rounds up to steps of four sectors: 1 sector is one step, 8 are two.
  const uint64_t eraseSteps = (uint64_t{sectors_per_page()} + 3) / 4;
  if (erase_units() > kMaxEraseUnits || erase_units() * eraseSteps > kMaxEraseCommands)
    return false;
  const uint64_t highest = uint64_t{u0 > alternateBlock ? u0 : alternateBlock} + 1;
  // Equality is allowed because the last sector is then UINT32_MAX.
  return highest * sectors_per_block() <= uint64_t{UINT32_MAX} + 1;
}

FlashGeometry decode_flash_geometry(std::span<const uint8_t, 512> blockNumbers,
                                    std::span<const uint8_t, 512> geometry) {
  FlashGeometry g;
  g.u0 = load_be16(blockNumbers, 0);
  g.alternateBlock = load_be16(blockNumbers, 2);
  g.g18 = geometry[18];
  g.g19 = geometry[19];
  g.g20 = geometry[20];
  g.g21 = geometry[21];
  g.g24 = geometry[24];
  g.g31 = geometry[31];
  return g;
}

std::optional<FlashGeometry> ReadFlashGeometry(transport::DeviceHandle& handle) {
  std::array<uint8_t, 512> blockNumbers{};
  std::array<uint8_t, 512> geometry{};
  if (!transport::ReadMemory(handle, memory_map::kBlockNumbers, blockNumbers)) return std::nullopt;
  if (!transport::ReadMemory(handle, memory_map::kFlashGeometry, geometry)) return std::nullopt;
  return decode_flash_geometry(blockNumbers, geometry);
}

}  // namespace ufdk::controller
